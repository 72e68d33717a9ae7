#include "ct/calibration/ConeBeamCalibrationUtils.h"

#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>

#include <random>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace CamUtils = Ostrelan::CT::ConeBeamCalibrationUtils;

namespace
{
	/// The pinhole camera: K·(R·X + t) divided by its third coordinate.
	Eigen::Vector2d pinhole(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t, const Eigen::Vector3d& X)
	{
		const Eigen::Vector3d p = K * (R * X + t);
		return p.head<2>() / p.z();
	}

	/// The radial-tangential lens model (k1, k2, p1, p2, k3) on the normalised coordinates.
	Eigen::Vector2d distorted(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
		const Eigen::Vector3d& X, const std::array<double, 5>& k)
	{
		const Eigen::Vector3d c = R * X + t;
		const double x = c.x() / c.z(), y = c.y() / c.z(), r2 = x * x + y * y;
		const double radial = 1.0 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
		const double xd = x * radial + 2.0 * k[2] * x * y + k[3] * (r2 + 2.0 * x * x);
		const double yd = y * radial + k[2] * (r2 + 2.0 * y * y) + 2.0 * k[3] * x * y;
		return Eigen::Vector2d(K(0, 0) * xd + K(0, 1) * yd + K(0, 2), K(1, 1) * yd + K(1, 2));
	}

	Eigen::Matrix3d camera(double f, double cx, double cy)
	{
		Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
		K(0, 0) = K(1, 1) = f;
		K(0, 2) = cx;
		K(1, 2) = cy;
		return K;
	}

	Eigen::Matrix3d rotation(double ax, double ay, double az)
	{
		return (Eigen::AngleAxisd(az, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(ay, Eigen::Vector3d::UnitY()) *
			Eigen::AngleAxisd(ax, Eigen::Vector3d::UnitX())).toRotationMatrix();
	}

	/// Six views of 20 points scattered through a 300 mm cube (not coplanar), seen from 700 mm by a
	/// 1000 px camera of a 640 × 480 image with the given lens.
	struct Views
	{
		std::vector<std::vector<Eigen::Vector3d>> objectPoints;
		std::vector<std::vector<Eigen::Vector2d>> imagePoints;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
	};

	Views makeViews(const Eigen::Matrix3d& K, const std::array<double, 5>& lens, bool turnYToZ)
	{
		std::mt19937 random(7);
		std::uniform_real_distribution<double> coordinate(-150.0, 150.0);
		std::vector<Eigen::Vector3d> points(20);
		// One coordinate after the other: draws written as a call's arguments come in the compiler's order.
		for (Eigen::Vector3d& X : points)
			for (int axis = 0; axis < 3; ++axis)
				X[axis] = coordinate(random);
		// The utility turns the points (x, y, z) into (x, -z, y) before OpenCV sees them; the test's views
		// are set up for the turned points so that they face the camera either way.
		Views v;
		for (int k = 0; k < 6; ++k)
		{
			const Eigen::Matrix3d Rk = rotation(0.25 * std::sin(k), 0.5 * (k - 2.5) / 2.5, 0.1 * k);
			const Eigen::Vector3d tk(10.0 * k - 25.0, 5.0 - 4.0 * k, 700.0 + 20.0 * k);
			const Eigen::Matrix3d turn = turnYToZ ? Eigen::Matrix3d(Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitX()))
												  : Eigen::Matrix3d::Identity();
			v.objectPoints.push_back(points);
			v.R.push_back(Rk * turn);
			v.t.push_back(tk);
			std::vector<Eigen::Vector2d> image;
			for (const Eigen::Vector3d& X : points)
				image.push_back(distorted(K, Rk * turn, tk, X, lens));
			v.imagePoints.push_back(image);
		}
		return v;
	}
}

TEST(ConeBeamCalibrationUtils, SettingsGiveOpenCVsFlags)
{
	const CamUtils::CalibrationSettings defaults;
	EXPECT_TRUE(defaults.estimateDistortion);
	EXPECT_FALSE(defaults.useInitialIntrinsics);
	EXPECT_TRUE(defaults.rotateObjectPointsYToZ);
	EXPECT_FALSE(defaults.fixFocalLength);
	EXPECT_EQ(CamUtils::calibrationFlags(defaults), cv::CALIB_FIX_ASPECT_RATIO);

	CamUtils::CalibrationSettings all;
	all.estimateDistortion = false;
	all.useInitialIntrinsics = true;
	all.fixFocalLength = true;
	EXPECT_EQ(CamUtils::calibrationFlags(all), cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K1 |
			cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3 | cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_FOCAL_LENGTH);
}

TEST(ConeBeamCalibrationUtils, ProjectAndDistortFollowsThePinholeAndLensModels)
{
	const Eigen::Matrix3d K = camera(1536.0, 255.5, 250.0);
	const Eigen::Matrix3d R = rotation(0.2, -0.4, 1.1);
	const Eigen::Vector3d t(12.0, -30.0, 650.0);
	const std::vector<Eigen::Vector3d> points{{0, 0, 0}, {80, -20, 45}, {-120, 60, -90}, {35, 140, 10}, {-60, -150, 120}};

	const auto plain = CamUtils::projectAndDistortPoints(K, R, t, points, {0, 0, 0, 0, 0});
	ASSERT_EQ(plain.size(), points.size());
	for (size_t i = 0; i < points.size(); ++i)
		EXPECT_LT((plain[i] - pinhole(K, R, t, points[i])).norm(), 1e-9) << i;

	const std::array<double, 5> lens{-0.9, 0.6, 0.001, -0.002, -0.5};
	const auto bent = CamUtils::projectAndDistortPoints(K, R, t, points, lens);
	ASSERT_EQ(bent.size(), points.size());
	for (size_t i = 0; i < points.size(); ++i)
	{
		EXPECT_LT((bent[i] - distorted(K, R, t, points[i], lens)).norm(), 1e-9) << i;
		if (i > 0)
		{
			EXPECT_GT((bent[i] - plain[i]).norm(), 0.5) << i;
		}
	}
	EXPECT_TRUE(CamUtils::projectAndDistortPoints(K, R, t, {}, lens).empty());
}

TEST(ConeBeamCalibrationUtils, CalibrationRecoversCameraLensAndPoses)
{
	const TypedImage<float> image(640, 480);
	const Eigen::Matrix3d trueK = camera(1000.0, 320.0, 240.0);
	const std::array<double, 5> lens{-0.2, 0, 0, 0, 0};
	const Views views = makeViews(trueK, lens, true);

	Eigen::Matrix3d K = camera(1050.0, 336.0, 228.0);
	std::array<double, 5> distortion{};
	std::vector<Eigen::Matrix3d> R(10, Eigen::Matrix3d::Zero());
	std::vector<Eigen::Vector3d> t(2, Eigen::Vector3d::Zero());
	CamUtils::CalibrationSettings settings;
	settings.useInitialIntrinsics = true;
	const double rms = CamUtils::calibrateCamera(image, views.objectPoints, views.imagePoints, distortion, K, R, t, settings);

	EXPECT_LT(rms, 1e-3);
	EXPECT_NEAR(K(0, 0), 1000.0, 5.0);
	EXPECT_NEAR(K(1, 1), 1000.0, 5.0);
	EXPECT_NEAR(K(0, 2), 320.0, 0.005 * 320.0);
	EXPECT_NEAR(K(1, 2), 240.0, 0.005 * 240.0);
	EXPECT_NEAR(distortion[0], -0.2, 0.01);
	ASSERT_EQ(R.size(), 6u);
	ASSERT_EQ(t.size(), 6u);
	// The returned poses hold the turn: they reproject the given, unturned points.
	for (size_t k = 0; k < 6; ++k)
	{
		EXPECT_TRUE(R[k].isApprox(views.R[k], 1e-3)) << k;
		for (size_t i = 0; i < views.objectPoints[k].size(); ++i)
		{
			const auto p = CamUtils::projectAndDistortPoints(K, R[k], t[k], {views.objectPoints[k][i]}, distortion);
			EXPECT_LT((p[0] - views.imagePoints[k][i]).norm(), 1e-2) << k << ", " << i;
		}
	}
}

TEST(ConeBeamCalibrationUtils, TurnOfTheObjectPointsAndFixedDistortion)
{
	const TypedImage<float> image(640, 480);
	const Eigen::Matrix3d trueK = camera(1000.0, 320.0, 240.0);
	const Views views = makeViews(trueK, {0, 0, 0, 0, 0}, true);
	CamUtils::CalibrationSettings settings;
	settings.useInitialIntrinsics = true;
	settings.estimateDistortion = false;

	// With the turn: R[k]·(x, y, z) is OpenCV's rotation applied to (x, −z, y). Without it, on points the
	// test turns itself, R[k] is exactly the rotation of OpenCV's rotation vector.
	Eigen::Matrix3d K1 = camera(1030.0, 330.0, 235.0), K2 = K1;
	std::array<double, 5> d1{1, 1, 1, 1, 1}, d2{1, 1, 1, 1, 1};
	std::vector<Eigen::Matrix3d> R1, R2;
	std::vector<Eigen::Vector3d> t1, t2;
	CamUtils::calibrateCamera(image, views.objectPoints, views.imagePoints, d1, K1, R1, t1, settings);

	auto turned = views.objectPoints;
	for (auto& view : turned)
		for (Eigen::Vector3d& X : view)
			X = Eigen::Vector3d(X.x(), -X.z(), X.y());
	settings.rotateObjectPointsYToZ = false;
	CamUtils::calibrateCamera(image, turned, views.imagePoints, d2, K2, R2, t2, settings);

	EXPECT_EQ(d1, (std::array<double, 5>{0, 0, 0, 0, 0}));
	EXPECT_EQ(d2, (std::array<double, 5>{0, 0, 0, 0, 0}));
	ASSERT_EQ(R1.size(), 6u);
	ASSERT_EQ(R2.size(), 6u);
	for (size_t k = 0; k < 6; ++k)
	{
		// Without the turn, R is the matrix of the rotation vector: back through cv::Rodrigues it is the same.
		cv::Mat rvec, back;
		cv::Mat r(3, 3, CV_64F);
		for (int a = 0; a < 3; ++a)
			for (int b = 0; b < 3; ++b)
				r.at<double>(a, b) = R2[k](a, b);
		cv::Rodrigues(r, rvec);
		cv::Rodrigues(rvec, back);
		for (int a = 0; a < 3; ++a)
			for (int b = 0; b < 3; ++b)
				EXPECT_NEAR(back.at<double>(a, b), R2[k](a, b), 1e-12);
		for (const Eigen::Vector3d& X : views.objectPoints[k])
			EXPECT_LT((R1[k] * X - R2[k] * Eigen::Vector3d(X.x(), -X.z(), X.y())).norm(), 1e-6 * X.norm()) << k;
		EXPECT_TRUE(t1[k].isApprox(t2[k], 1e-9)) << k;
	}
}

TEST(ConeBeamCalibrationUtils, OpenCVsRefusalPassesThroughAndLeavesTheOutputs)
{
	const TypedImage<float> image(640, 480);
	Views views = makeViews(camera(1000.0, 320.0, 240.0), {0, 0, 0, 0, 0}, true);
	views.imagePoints[2].pop_back(); // one view with fewer image points than object points
	const Eigen::Matrix3d start = camera(1030.0, 330.0, 235.0);
	Eigen::Matrix3d K = start;
	std::array<double, 5> distortion{1, 2, 3, 4, 5};
	std::vector<Eigen::Matrix3d> R(3, Eigen::Matrix3d::Identity());
	std::vector<Eigen::Vector3d> t(3, Eigen::Vector3d::Ones());
	CamUtils::CalibrationSettings settings;
	settings.useInitialIntrinsics = true;
	EXPECT_THROW(CamUtils::calibrateCamera(image, views.objectPoints, views.imagePoints, distortion, K, R, t, settings), cv::Exception);
	EXPECT_EQ(K, start);
	EXPECT_EQ(distortion, (std::array<double, 5>{1, 2, 3, 4, 5}));
	EXPECT_EQ(R.size(), 3u);
	EXPECT_EQ(t.size(), 3u);
}
