// The trajectory analysis on synthetic poses: 36 frames 10° apart on a circle of radius 700 mm about the
// origin, each camera looking at the origin with its principal point at the image centre. Deviations and
// steps are compared with the analytic values of the trajectory; the summary and the phantom comparison
// with hand-computed values.

#include "ct/gui/calibration/TrajectoryAnalysis.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kTrajectoryAnalysisTestFrames = 36;
	constexpr double kRadius = 700.0;
	constexpr double kFocal = 1000.0;   // pixels
	constexpr double kTrajectoryAnalysisTestPixel = 1.2;      // mm: source-detector distance 1200 mm
	constexpr int kTrajectoryAnalysisTestWidth = 640, kTrajectoryAnalysisTestHeight = 480;

	double angle(int i) { return i * 10.0 * std::numbers::pi / 180.0; }

	/// Poses of cameras at the given source positions, each looking at `target`.
	struct Poses
	{
		Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
	};

	Poses lookingAt(const std::vector<Eigen::Vector3d>& sources, const Eigen::Vector3d& target, const Eigen::Vector3d& up)
	{
		Poses p;
		p.K << kFocal, 0, kTrajectoryAnalysisTestWidth / 2.0, 0, kFocal, kTrajectoryAnalysisTestHeight / 2.0, 0, 0, 1;
		for (const Eigen::Vector3d& c : sources)
		{
			const Eigen::Vector3d z = (target - c).normalized();
			const Eigen::Vector3d x = z.cross(up).normalized();
			const Eigen::Vector3d y = z.cross(x);
			Eigen::Matrix3d r;
			r.row(0) = x.transpose();
			r.row(1) = y.transpose();
			r.row(2) = z.transpose();
			p.R.push_back(r);
			p.t.push_back(-r * c);
		}
		return p;
	}

	/// Sources on the circle, radius kRadius + inPlane·cos(4θ), height outOfPlane·sin(2θ), the whole
	/// trajectory turned by `tilt` about (1, 1, 0): wobbles whose frequencies leave the fitted plane and
	/// circle where they are, so the deviations are exactly the wobbles.
	std::vector<Eigen::Vector3d> trajectory(double inPlane, double outOfPlane, double tilt)
	{
		const Eigen::Matrix3d turn = Eigen::AngleAxisd(tilt, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
		std::vector<Eigen::Vector3d> c;
		for (int i = 0; i < kTrajectoryAnalysisTestFrames; ++i)
		{
			const double a = angle(i), r = kRadius + inPlane * std::cos(4 * a);
			c.push_back(turn * Eigen::Vector3d(r * std::cos(a), r * std::sin(a), outOfPlane * std::sin(2 * a)));
		}
		return c;
	}
}

TEST(TrajectoryAnalysis, PerfectCircleHasNoDeviationAndEqualSteps)
{
	const Poses p = lookingAt(trajectory(0, 0, 0), Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
	const auto sources = TrajectoryAnalysis::sourcePositions(p.R, p.t);
	ASSERT_EQ(sources.size(), size_t(kTrajectoryAnalysisTestFrames));
	EXPECT_LT((sources[3] - Eigen::Vector3d(kRadius * std::cos(angle(3)), kRadius * std::sin(angle(3)), 0)).norm(), 1e-9);
	// The detector centre: 1200 mm from the source towards the origin, 500 mm beyond it.
	const auto detectors = TrajectoryAnalysis::detectorCentres(p.K, p.R, p.t, kTrajectoryAnalysisTestWidth, kTrajectoryAnalysisTestHeight, kTrajectoryAnalysisTestPixel);
	EXPECT_LT((detectors[3] + 500.0 / kRadius * sources[3]).norm(), 1e-9);

	const auto d = TrajectoryAnalysis::analyse(p.K, p.R, p.t, kTrajectoryAnalysisTestWidth, kTrajectoryAnalysisTestHeight, kTrajectoryAnalysisTestPixel);
	ASSERT_TRUE(d.has_value());
	for (const auto* list : {&d->sourceInPlane, &d->sourceOutOfPlane, &d->detectorInPlane, &d->detectorOutOfPlane})
	{
		ASSERT_EQ(list->size(), size_t(kTrajectoryAnalysisTestFrames));
		for (double v : *list)
			EXPECT_NEAR(v, 0.0, 1e-9);
	}
	EXPECT_NEAR(d->sourceRadius, kRadius, 1e-9);
	EXPECT_NEAR(d->detectorRadius, 500.0, 1e-9);
	for (const auto* list : {&d->sourceSteps, &d->detectorSteps})
	{
		ASSERT_EQ(list->size(), size_t(kTrajectoryAnalysisTestFrames - 1));
		for (double v : *list)
			EXPECT_NEAR(v, 10.0, 1e-9);
	}
}

// A tilted trajectory with a vertical wobble of 3 mm and a radial wobble of 2 mm: the out-of-plane
// deviation of the sources is ±3 sin 2θ, the in-plane deviation 2 cos 4θ, per frame.
TEST(TrajectoryAnalysis, TiltAndWobblesGiveTheirAmplitudes)
{
	constexpr double a = 3.0, b = 2.0;
	const double tilt = 12.0 * std::numbers::pi / 180.0;
	const Poses p = lookingAt(trajectory(b, a, tilt), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 1));
	const auto d = TrajectoryAnalysis::analyse(p.K, p.R, p.t, kTrajectoryAnalysisTestWidth, kTrajectoryAnalysisTestHeight, kTrajectoryAnalysisTestPixel);
	ASSERT_TRUE(d.has_value());
	// The normal's orientation decides the sign of the out-of-plane deviation: one sign for all frames.
	const double sign = d->sourceOutOfPlane[1] > 0 ? 1.0 : -1.0;
	double largestOut = 0.0, largestIn = 0.0;
	for (int i = 0; i < kTrajectoryAnalysisTestFrames; ++i)
	{
		const double out = a * std::sin(2 * angle(i)), in = b * std::cos(4 * angle(i));
		EXPECT_NEAR(d->sourceOutOfPlane[size_t(i)], sign * out, 1e-6 * a) << i;
		EXPECT_NEAR(d->sourceInPlane[size_t(i)], in, 1e-6 * b) << i;
		largestOut = std::max(largestOut, std::abs(d->sourceOutOfPlane[size_t(i)]));
		largestIn = std::max(largestIn, std::abs(d->sourceInPlane[size_t(i)]));
	}
	EXPECT_NEAR(largestOut, a * std::sin(2 * angle(4)), 1e-6 * a);  // the largest |sin 2θ| on the 10° grid: sin 80°
	EXPECT_NEAR(largestIn, b, 1e-6 * b);
	EXPECT_NEAR(d->sourceRadius, kRadius, 1e-6 * kRadius);
	EXPECT_LT(d->sourceCentre.norm(), 1e-9);
	for (double v : d->detectorInPlane)
		EXPECT_TRUE(std::isfinite(v));
}

TEST(TrajectoryAnalysis, NothingWithoutPosesOrWithADegenerateTrajectory)
{
	const Poses none;
	EXPECT_FALSE(TrajectoryAnalysis::analyse(none.K, none.R, none.t, kTrajectoryAnalysisTestWidth, kTrajectoryAnalysisTestHeight, kTrajectoryAnalysisTestPixel).has_value());
	// Two poses cannot carry a circle; three sources on a line neither.
	const Poses two = lookingAt({{700, 0, 0}, {0, 700, 0}}, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
	EXPECT_FALSE(TrajectoryAnalysis::analyse(two.K, two.R, two.t, kTrajectoryAnalysisTestWidth, kTrajectoryAnalysisTestHeight, kTrajectoryAnalysisTestPixel).has_value());
	const Poses line = lookingAt({{700, 0, 0}, {700, 10, 0}, {700, 20, 0}}, Eigen::Vector3d(0, 10, 0), Eigen::Vector3d::UnitZ());
	EXPECT_FALSE(TrajectoryAnalysis::analyse(line.K, line.R, line.t, kTrajectoryAnalysisTestWidth, kTrajectoryAnalysisTestHeight, kTrajectoryAnalysisTestPixel).has_value());
}

TEST(TrajectoryAnalysis, DeviceSummaryHasFourteenLabelledLines)
{
	Vision::DeviceParameters p;
	p.sourcePatDistance = 700;
	p.sourceDetDistance = 1200.5;
	p.angleTilt = -0.25;
	p.angleRange = 200;
	p.detOffsetX = 5;
	p.detRotation = 0.125;
	p.detShearX = 2;
	p.detShearY = -3;
	p.angleStart = 1.0 / 3.0;
	p.reconOffsetX = 1;
	p.reconOffsetY = 2;
	p.reconOffsetZ = 3;
	p.reconRotX = 4;
	p.reconRotY = 1234567.0;
	p.numFrames = 99;  // not part of the summary
	EXPECT_EQ(TrajectoryAnalysis::deviceSummary(p),
		"SrcPatDist 700\nSrcDetDist 1200.5\nTilt -0.25\nAngleRange 200\nDetOffsetX 5\nDetRotation 0.125\n"
		"DetShearX 2\nDetShearY -3\nAngleStart 0.333333\nReconOffsetX 1\nReconOffsetY 2\nReconOffsetZ 3\n"
		"ReconRotX 4\nReconRotY 1.23457e+06\n");
}

TEST(TrajectoryAnalysis, PhantomErrorsAbsoluteAndRelative)
{
	// P: three points; X: the first moved by (3, 4, 0), the others exact.
	const std::vector<Eigen::Vector3d> P = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
	const std::vector<Eigen::Vector3d> X = {{3, 4, 0}, {10, 0, 0}, {0, 10, 0}};
	const auto [absolute, relative] = TrajectoryAnalysis::phantomErrors(X, P);
	EXPECT_DOUBLE_EQ(absolute, 5.0 / 3.0);
	// Pairs: |X0X1| = √65 vs 10, |X0X2| = √45 vs 10, |X1X2| = |P1P2|.
	EXPECT_DOUBLE_EQ(relative, ((10 - std::sqrt(65.0)) + (10 - std::sqrt(45.0))) / 3.0);
	// One point: no pairs, the relative error is not a number; the absolute one is still the distance.
	const auto [one, none] = TrajectoryAnalysis::phantomErrors({X[0]}, {P[0]});
	EXPECT_DOUBLE_EQ(one, 5.0);
	EXPECT_TRUE(std::isnan(none));
}
