#include "ct/calibration/BundleAdjuster.h"

#include "host/core/Log.h"
#include "host/lib/Progress.h"
#include "tests/ct/calibration/CalibrationTestUtils.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::CalibrationTest;

namespace
{
	// The state the adjustment works on.
	struct State
	{
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		std::vector<Eigen::Vector3d> X;
	};

	// 20 frames over a sphere cap, the default ten-marker helix, holes in the visibility.
	struct Scene
	{
		double aspect = 1.0;
		std::vector<Camera> cameras;
		std::vector<Eigen::Vector3d> markers = helixMarkers();
		Visibility visibility;
		Observations observations;

		explicit Scene(double aspectRatio = 1.0)
			: aspect(aspectRatio)
		{
			cameras = sphereCapCameras(intrinsics(1000.0, aspect * 1000.0, 512.0, 384.0), 20, 700.0, 35.0);
			visibility = visibilityWithHoles(20, 10);
			observations = observationLists(projectAll(cameras, markers), visibility);
		}

		State truth() const
		{
			State s{cameras[0].K, {}, {}, markers};
			for (const auto& c : cameras)
			{
				s.R.push_back(c.R);
				s.t.push_back(c.t);
			}
			return s;
		}

		// 3 % off in f, 1° and 5 mm off in every pose, 1 mm off in every marker (fixed directions).
		State start() const
		{
			State s = truth();
			s.K(0, 0) *= 1.03;
			s.K(1, 1) = aspect * s.K(0, 0);
			for (size_t i = 0; i < s.R.size(); ++i)
			{
				const Eigen::Vector3d axis(std::cos(1.3 * i), std::sin(0.7 * i), 0.5);
				s.R[i] = rotation(std::numbers::pi / 180.0, axis) * s.R[i];
				s.t[i] += 5.0 * Eigen::Vector3d(std::sin(2.1 * i), 0.4, std::cos(2.1 * i)).normalized();
			}
			for (size_t k = 0; k < s.X.size(); ++k)
				s.X[k] += Eigen::Vector3d(std::cos(0.9 * k), std::sin(0.9 * k), 0.3).normalized();
			return s;
		}
	};

	// Runs to full precision by default: only a vanishing step ends the adjustment early.
	int run(BundleAdjuster& ba, State& s, const Observations& obs, const Visibility& vis, int iterations = 200,
			double errorThreshold = 0.0)
	{
		return ba.optimize(s.K, s.R, s.t, s.X, obs, vis, iterations, errorThreshold, 0.0, 0.0, 1e-12, nullptr);
	}

	// Plain reference of the residuals: every (frame, point) pair, zero where not visible.
	Eigen::VectorXd residuals(const State& s, const Observations& obs, const Visibility& vis, double aspect)
	{
		const int F = int(s.R.size()), P = int(s.X.size());
		Eigen::VectorXd r = Eigen::VectorXd::Zero(2 * F * P);
		for (int i = 0; i < F; ++i)
		{
			int j = 0;
			for (int k = 0; k < P; ++k)
			{
				if (!vis(i, k))
					continue;
				const Eigen::Vector3d Y = s.R[size_t(i)] * s.X[size_t(k)] + s.t[size_t(i)];
				r(2 * (i * P + k)) = s.K(0, 0) * Y.x() / Y.z() + s.K(0, 2) - obs[size_t(i)][size_t(j)].x();
				r(2 * (i * P + k) + 1) = aspect * s.K(0, 0) * Y.y() / Y.z() + s.K(1, 2) - obs[size_t(i)][size_t(j)].y();
				++j;
			}
		}
		return r;
	}

	double meanReprojectionError(const State& s, const Observations& obs, const Visibility& vis, double aspect)
	{
		const Eigen::VectorXd r = residuals(s, obs, vis, aspect);
		double sum = 0.0;
		int count = 0;
		for (Eigen::Index e = 0; e < r.size(); e += 2)
			if (vis(e / 2 / vis.cols(), (e / 2) % vis.cols()))
			{
				sum += std::hypot(r(e), r(e + 1));
				++count;
			}
		return sum / count;
	}

	// The parameter increments of the adjustment, applied to a state: f, principal point, per frame a
	// left-multiplied rotation vector and a translation, per point a shift.
	State increment(const State& s, const Eigen::VectorXd& d, double aspect)
	{
		State out = s;
		const int F = int(s.R.size());
		out.K(0, 0) += d(0);
		out.K(1, 1) = aspect * out.K(0, 0);
		out.K(0, 2) += d(1);
		out.K(1, 2) += d(2);
		for (int i = 0; i < F; ++i)
		{
			const Eigen::Vector3d w = d.segment<3>(3 + 6 * i);
			if (w.norm() > 0)
				out.R[size_t(i)] = rotation(w.norm(), w) * out.R[size_t(i)];
			out.t[size_t(i)] += d.segment<3>(6 + 6 * i);
		}
		for (size_t k = 0; k < s.X.size(); ++k)
			out.X[k] += d.segment<3>(3 + 6 * F + 3 * Eigen::Index(k));
		return out;
	}

	// The increment that leads from a to b (the inverse of increment).
	Eigen::VectorXd difference(const State& a, const State& b)
	{
		const int F = int(a.R.size()), P = int(a.X.size());
		Eigen::VectorXd d(3 + 6 * F + 3 * P);
		d(0) = b.K(0, 0) - a.K(0, 0);
		d(1) = b.K(0, 2) - a.K(0, 2);
		d(2) = b.K(1, 2) - a.K(1, 2);
		for (int i = 0; i < F; ++i)
		{
			const Eigen::AngleAxisd aa(b.R[size_t(i)] * a.R[size_t(i)].transpose());
			d.segment<3>(3 + 6 * i) = aa.angle() * aa.axis();
			d.segment<3>(6 + 6 * i) = b.t[size_t(i)] - a.t[size_t(i)];
		}
		for (int k = 0; k < P; ++k)
			d.segment<3>(3 + 6 * F + 3 * k) = b.X[size_t(k)] - a.X[size_t(k)];
		return d;
	}

	bool bitwiseEqual(const State& a, const State& b)
	{
		return a.K == b.K && a.R == b.R && a.t == b.t && a.X == b.X;
	}
}

TEST(BundleAdjuster, FixedMarkersRecoverTheTruth)
{
	const Scene scene;
	State s = scene.start();
	const State truth = scene.truth();
	s.X = truth.X; // the markers are known exactly and stay
	BundleAdjuster ba(1.0);
	ba.init(20, 10);
	ASSERT_TRUE(ba.isInitialized());
	EXPECT_EQ(ba.numParameters(), 3 + 6 * 20 + 3 * 10);
	ba.setOptimizePoints(false);
	const int result = run(ba, s, scene.observations, scene.visibility);
	EXPECT_GE(result, 0);
	EXPECT_EQ(s.X, truth.X); // bitwise
	EXPECT_NEAR(s.K(0, 0) / truth.K(0, 0), 1.0, 1e-8);
	EXPECT_NEAR(s.K(1, 1) / truth.K(1, 1), 1.0, 1e-8);
	EXPECT_NEAR(s.K(0, 2) / truth.K(0, 2), 1.0, 1e-8);
	EXPECT_NEAR(s.K(1, 2) / truth.K(1, 2), 1.0, 1e-8);
	for (size_t i = 0; i < 20; ++i)
	{
		EXPECT_LT(rotationDistance(s.R[i], truth.R[i]), 1e-8) << "frame " << i;
		EXPECT_LT((s.t[i] - truth.t[i]).norm() / truth.t[i].norm(), 1e-8) << "frame " << i;
	}
}

TEST(BundleAdjuster, NoisyObservationsEndAtTheLeastSquaresMinimum)
{
	// With 0.3 px of centre noise the adjustment must stop where the plain sum of squares is stationary:
	// its central-difference gradient over the intrinsics and poses vanishes compared with the start's.
	Scene scene;
	addCentreNoise(scene.observations, 0.3, 3);
	const State truth = scene.truth();
	State s = scene.start();
	s.X = truth.X;
	BundleAdjuster ba(1.0);
	ba.init(20, 10);
	ba.setOptimizePoints(false);
	run(ba, s, scene.observations, scene.visibility);

	auto gradient = [&](const State& at) {
		const int n = 3 + 6 * 20;
		Eigen::VectorXd g(n);
		for (int j = 0; j < n; ++j)
		{
			const bool isRotation = j >= 3 && (j - 3) % 6 < 3;
			const double h = isRotation ? 1e-6 : 1e-4;
			Eigen::VectorXd d = Eigen::VectorXd::Zero(3 + 6 * 20 + 3 * 10);
			d(j) = h;
			g(j) = (residuals(increment(at, d, 1.0), scene.observations, scene.visibility, 1.0).squaredNorm() -
					residuals(increment(at, -d, 1.0), scene.observations, scene.visibility, 1.0).squaredNorm()) /
				   (2 * h);
		}
		return g;
	};
	// (Where that minimum lies is the data's matter: the short default helix leaves focal length and
	// distance weakly determined, so 0.3 px of noise moves f by several per cent.)
	EXPECT_LT(gradient(s).norm(), 1e-6 * gradient(scene.start()).norm());
}

TEST(BundleAdjuster, FreeMarkersFitExactlyUpToASimilarity)
{
	const Scene scene;
	State s = scene.start();
	const State truth = scene.truth();
	BundleAdjuster ba(1.0);
	ba.init(20, 10);
	EXPECT_TRUE(ba.optimizePoints());
	run(ba, s, scene.observations, scene.visibility);
	EXPECT_LT(meanReprojectionError(s, scene.observations, scene.visibility, 1.0), 1e-8);

	// The similarity that carries the estimated markers onto the true ones.
	Eigen::Matrix3Xd from(3, 10), to(3, 10);
	for (int k = 0; k < 10; ++k)
	{
		from.col(k) = s.X[size_t(k)];
		to.col(k) = truth.X[size_t(k)];
	}
	const Eigen::Matrix4d T = Eigen::umeyama(from, to, true);
	const double scale = T.topLeftCorner<3, 3>().col(0).norm();
	const Eigen::Matrix3d Q = T.topLeftCorner<3, 3>() / scale;
	for (int k = 0; k < 10; ++k)
		EXPECT_LT((T.topLeftCorner<3, 3>() * s.X[size_t(k)] + T.topRightCorner<3, 1>() - truth.X[size_t(k)]).norm(), 1e-6);
	EXPECT_NEAR(s.K(0, 0), truth.K(0, 0), 1e-6 * truth.K(0, 0));
	EXPECT_NEAR(s.K(0, 2), truth.K(0, 2), 1e-6 * truth.K(0, 0));
	EXPECT_NEAR(s.K(1, 2), truth.K(1, 2), 1e-6 * truth.K(0, 0));
	for (size_t i = 0; i < 20; ++i)
	{
		const Eigen::Vector3d source = -s.R[i].transpose() * s.t[i];
		const Eigen::Vector3d aligned = T.topLeftCorner<3, 3>() * source + T.topRightCorner<3, 1>();
		EXPECT_LT((aligned - scene.cameras[i].source()).norm(), 1e-6 * 700) << "frame " << i;
		EXPECT_LT(rotationDistance(s.R[i] * Q.transpose(), truth.R[i]), 1e-8) << "frame " << i;
	}
}

TEST(BundleAdjuster, FirstStepEqualsADenseDampedSolve)
{
	for (const double aspect : {1.0, 1.05})
	{
		const Scene scene(aspect);
		const State start = scene.start();
		const int F = 20, P = 10, n = 3 + 6 * F + 3 * P;

		// Central-difference Jacobian of the plain projection with respect to the increments.
		const Eigen::VectorXd r0 = residuals(start, scene.observations, scene.visibility, aspect);
		Eigen::MatrixXd J(r0.size(), n);
		for (int j = 0; j < n; ++j)
		{
			const bool isRotation = j >= 3 && j < 3 + 6 * F && (j - 3) % 6 < 3;
			const double h = isRotation ? 1e-6 : 1e-4;
			Eigen::VectorXd d = Eigen::VectorXd::Zero(n);
			d(j) = h;
			const Eigen::VectorXd plus = residuals(increment(start, d, aspect), scene.observations, scene.visibility, aspect);
			const Eigen::VectorXd minus = residuals(increment(start, -d, aspect), scene.observations, scene.visibility, aspect);
			J.col(j) = (plus - minus) / (2 * h);
		}
		const Eigen::MatrixXd A = J.transpose() * J;
		const Eigen::VectorXd b = J.transpose() * r0;
		const double mu = 1e-3 * A.diagonal().maxCoeff();
		Eigen::MatrixXd damped = A;
		for (int j = 0; j < n; ++j)
			damped(j, j) = std::max(1e-15, (1 + mu) * A(j, j));
		const Eigen::VectorXd expected = -damped.ldlt().solve(b);

		State s = start;
		BundleAdjuster ba(aspect);
		ba.init(F, P);
		run(ba, s, scene.observations, scene.visibility, 1);
		ASSERT_FALSE(bitwiseEqual(s, start)) << "the first step was rejected";
		const Eigen::VectorXd step = difference(start, s);
		EXPECT_LT((step - expected).norm(), 1e-6 * expected.norm()) << "aspect " << aspect;

		// The accepted step keeps K(1,1) = a·K(0,0) and leaves the skew and the bottom row.
		EXPECT_DOUBLE_EQ(s.K(1, 1), aspect * s.K(0, 0));
		EXPECT_EQ(s.K(0, 1), start.K(0, 1));
		EXPECT_EQ(s.K(1, 0), start.K(1, 0));
		EXPECT_EQ(s.K.row(2), start.K.row(2));
	}
}

TEST(BundleAdjuster, SkewAndBottomRowAreCarriedThrough)
{
	const Scene scene;
	State s = scene.start();
	s.K(0, 1) = 0.7;
	s.K(1, 0) = -0.2;
	s.K(2, 0) = 0.125;
	const Eigen::Matrix3d before = s.K;
	BundleAdjuster ba(1.0);
	ba.init(20, 10);
	run(ba, s, scene.observations, scene.visibility, 5);
	EXPECT_NE(s.K(0, 0), before(0, 0));
	EXPECT_EQ(s.K(0, 1), before(0, 1));
	EXPECT_EQ(s.K(1, 0), before(1, 0));
	EXPECT_EQ(s.K.row(2), before.row(2));
}

TEST(BundleAdjuster, StopsAndRefusals)
{
	const Scene scene;
	const State start = scene.start();

	// No iterations: 0, nothing changed.
	{
		State s = start;
		BundleAdjuster ba(1.0);
		ba.init(20, 10);
		EXPECT_EQ(run(ba, s, scene.observations, scene.visibility, 0), 0);
		EXPECT_TRUE(bitwiseEqual(s, start));
	}
	// Not initialised (a count of zero): −1, nothing changed.
	{
		State s = start;
		BundleAdjuster ba(1.0);
		ba.init(0, 10);
		EXPECT_FALSE(ba.isInitialized());
		EXPECT_EQ(run(ba, s, scene.observations, scene.visibility), -1);
		EXPECT_TRUE(bitwiseEqual(s, start));
		BundleAdjuster never(1.0);
		EXPECT_EQ(run(never, s, scene.observations, scene.visibility), -1);
	}
	// Inconsistent input: an observation list of the wrong length, a visibility matrix of another size.
	{
		BundleAdjuster ba(1.0);
		ba.init(20, 10);
		LogRecorder recorder;
		State s = start;
		Observations shorter = scene.observations;
		shorter[4].pop_back();
		EXPECT_EQ(run(ba, s, shorter, scene.visibility), -1);
		EXPECT_TRUE(bitwiseEqual(s, start));
		EXPECT_TRUE(recorder.contains(4, "Base.LevenbergMarquardt", "observation list"));
		recorder.clear();
		const Visibility wider = Visibility::Ones(20, 11);
		EXPECT_EQ(run(ba, s, scene.observations, wider), -1);
		EXPECT_TRUE(recorder.contains(4, "Base.LevenbergMarquardt", "visibility"));
		EXPECT_EQ(run(ba, s, Observations(19), scene.visibility), -1);
		EXPECT_TRUE(bitwiseEqual(s, start));
	}
	// A cancelled progress ends the adjustment with 0 after the current iteration, keeping its step.
	{
		State s = start;
		BundleAdjuster ba(1.0);
		ba.init(20, 10);
		ba.setVerbosity(2);
		Progress progress;
		progress.cancel();
		LogRecorder recorder;
		EXPECT_EQ(ba.optimize(s.K, s.R, s.t, s.X, scene.observations, scene.visibility, 50, 0.0, 0.0, 0.0, 0.0, &progress), 0);
		EXPECT_EQ(recorder.count("Base.LevenbergMarquardt"), 1u);
		EXPECT_FALSE(bitwiseEqual(s, start));
	}
	// Already good enough: 0 before any iteration, no iteration line.
	{
		State s = scene.truth();
		BundleAdjuster ba(1.0);
		ba.init(20, 10);
		ba.setVerbosity(2);
		LogRecorder recorder;
		EXPECT_EQ(run(ba, s, scene.observations, scene.visibility, 200, 1e-6), 0);
		EXPECT_TRUE(bitwiseEqual(s, scene.truth()));
		EXPECT_FALSE(recorder.contains("Iteration "));
	}
}

TEST(BundleAdjuster, InvisiblePairsTakeNoPart)
{
	// The observation of a hidden pair never reaches the engine: garbage in its table slot changes
	// nothing, while the same slot made visible does.
	const Scene scene;
	Observations table = projectAll(scene.cameras, scene.markers);
	ASSERT_EQ(scene.visibility(0, 0), 0);
	State a = scene.start(), b = scene.start();
	BundleAdjuster ba(1.0);
	ba.init(20, 10);
	run(ba, a, observationLists(table, scene.visibility), scene.visibility, 3);
	table[0][0] = Eigen::Vector2d(std::numeric_limits<double>::quiet_NaN(), 1e9);
	run(ba, b, observationLists(table, scene.visibility), scene.visibility, 3);
	EXPECT_TRUE(bitwiseEqual(a, b));
}

TEST(BundleAdjuster, LogsEveryIterationAtVerbosityTwo)
{
	const Scene scene;
	State s = scene.start();
	BundleAdjuster ba(1.0);
	ba.init(20, 10);
	ba.setVerbosity(2);
	LogRecorder recorder;
	EXPECT_EQ(run(ba, s, scene.observations, scene.visibility, 3), 0);
	int lines = 0;
	for (const auto& record : recorder.records())
		if (record.category == "Base.LevenbergMarquardt" && record.text.rfind("Iteration ", 0) == 0)
		{
			++lines;
			EXPECT_EQ(record.level, 2);
			EXPECT_NE(record.text.find(" ms, "), std::string::npos) << record.text;
			EXPECT_EQ(record.text.rfind("Iteration " + std::to_string(lines) + ": ", 0), 0u) << record.text;
		}
	EXPECT_EQ(lines, 3);

	// Verbosity 0: no iteration lines.
	recorder.clear();
	ba.setVerbosity(0);
	s = scene.start();
	run(ba, s, scene.observations, scene.visibility, 3);
	EXPECT_FALSE(recorder.contains("Iteration "));
}
