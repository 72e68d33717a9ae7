/*
 * Wraps OpenCV's camera calibration and point projection for callers that work in Eigen types.
 * calibrateCamera and projectAndDistortPoints copy their input into OpenCV containers, let OpenCV
 * do the numerical work and copy the results back in double precision. calibrateCamera takes its
 * options from calibrationFlags and folds the optional turn of the object points into the
 * rotations it returns, so these apply to the caller's own points and fit projectAndDistortPoints
 * as they are.
 */
#include "ct/calibration/ConeBeamCalibrationUtils.h"

#include "host/core/Log.h"
#include "host/lib/Image.h"

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>

#include <limits>

namespace Ostrelan::CT::ConeBeamCalibrationUtils
{
	namespace
	{
		cv::Mat toCv(const Eigen::Matrix3d& m)
		{
			cv::Mat result(3, 3, CV_64F);
			for (int r = 0; r < 3; ++r)
				for (int c = 0; c < 3; ++c)
					result.at<double>(r, c) = m(r, c);
			return result;
		}

		Eigen::Matrix3d toEigen3x3(const cv::Mat& m)
		{
			cv::Mat d;
			// Reading with at<double> is only valid on CV_64F elements, so a matrix of another
			// depth is converted first.
			m.convertTo(d, CV_64F);
			Eigen::Matrix3d result;
			for (int r = 0; r < 3; ++r)
				for (int c = 0; c < 3; ++c)
					result(r, c) = d.at<double>(r, c);
			return result;
		}

		Eigen::Vector3d toEigen3(const cv::Mat& m)
		{
			cv::Mat d;
			// The reshape to one channel and three rows accepts a row, a column or a single
			// three-channel element alike.
			m.reshape(1, 3).convertTo(d, CV_64F);
			return Eigen::Vector3d(d.at<double>(0), d.at<double>(1), d.at<double>(2));
		}
	}

	int calibrationFlags(const CalibrationSettings& settings)
	{
		// Only fy is estimated and fx follows from the ratio in the matrix passed in: with fx 1000
		// and fy 500, fx stays twice fy. K therefore needs meaningful focal lengths even when
		// useInitialIntrinsics is false.
		int flags = cv::CALIB_FIX_ASPECT_RATIO;
		if (!settings.estimateDistortion)
			flags |= cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3;
		if (settings.useInitialIntrinsics)
			flags |= cv::CALIB_USE_INTRINSIC_GUESS;
		if (settings.fixFocalLength)
			flags |= cv::CALIB_FIX_FOCAL_LENGTH;
		return flags;
	}

	double calibrateCamera(const Image& image, const std::vector<std::vector<Eigen::Vector3d>>& objectPoints,
		const std::vector<std::vector<Eigen::Vector2d>>& imagePoints, std::array<double, 5>& distortion,
		Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& R, std::vector<Eigen::Vector3d>& t,
		const CalibrationSettings& settings)
	{
		cv::Mat cameraMatrix = toCv(K);
		// The incoming distortion is not read. With an intrinsic guess OpenCV holds fixed
		// coefficients at the values supplied, so starting from zeros is what keeps them at zero
		// when estimateDistortion is false.
		cv::Mat distCoeffs = cv::Mat::zeros(5, 1, CV_64F);

		// The turn of 90° about x that takes the y axis onto the z axis: (x, y, z) -> (x, -z, y).
		const Eigen::Matrix3d turn = settings.rotateObjectPointsYToZ
			? Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ()).toRotationMatrix()
			: Eigen::Matrix3d::Identity();

		std::vector<std::vector<cv::Point3f>> cvObjectPoints(objectPoints.size());
		for (size_t v = 0; v < objectPoints.size(); ++v)
			for (const Eigen::Vector3d& X : objectPoints[v])
			{
				const Eigen::Vector3d Y = turn * X;
				// OpenCV's calibration takes its points in single precision; the poses and K still
				// come back as doubles.
				cvObjectPoints[v].emplace_back(float(Y.x()), float(Y.y()), float(Y.z()));
			}
		std::vector<std::vector<cv::Point2f>> cvImagePoints(imagePoints.size());
		for (size_t v = 0; v < imagePoints.size(); ++v)
			for (const Eigen::Vector2d& x : imagePoints[v])
				cvImagePoints[v].emplace_back(float(x.x()), float(x.y()));

		std::vector<cv::Mat> rvecs, tvecs;
		const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100000,
			std::numeric_limits<double>::epsilon());
		const double rms = cv::calibrateCamera(cvObjectPoints, cvImagePoints, cv::Size(image.width(), image.height()),
			cameraMatrix, distCoeffs, rvecs, tvecs, calibrationFlags(settings), criteria);
		LOG_DEBUG("CT.Calibration.Utils", "Cone beam calibration error: " << rms);

		K = toEigen3x3(cameraMatrix);
		R.resize(rvecs.size());
		t.resize(rvecs.size());
		for (size_t k = 0; k < rvecs.size(); ++k)
		{
			cv::Mat rotation;
			cv::Rodrigues(rvecs[k], rotation);
			// OpenCV solved for turned points, and Rcv·(turn·X) + t equals (Rcv·turn)·X + t, so
			// multiplying from the right makes the pose valid for the unturned X; t needs no
			// change.
			R[k] = toEigen3x3(rotation) * turn;
			t[k] = toEigen3(tvecs[k]);
		}
		cv::Mat d;
		distCoeffs.reshape(1, int(distCoeffs.total())).convertTo(d, CV_64F);
		for (int i = 0; i < 5; ++i)
			distortion[size_t(i)] = i < int(d.total()) ? d.at<double>(i) : 0.0;
		return rms;
	}

	std::vector<Eigen::Vector2d> projectAndDistortPoints(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R,
		const Eigen::Vector3d& t, const std::vector<Eigen::Vector3d>& points, const std::array<double, 5>& distortion)
	{
		cv::Mat rvec;
		cv::Rodrigues(toCv(R), rvec);
		const cv::Mat tvec = (cv::Mat_<double>(3, 1) << t.x(), t.y(), t.z());
		cv::Mat distCoeffs(5, 1, CV_64F);
		for (int i = 0; i < 5; ++i)
			distCoeffs.at<double>(i) = distortion[size_t(i)];

		std::vector<cv::Point3d> objectPoints;
		objectPoints.reserve(points.size());
		for (const Eigen::Vector3d& X : points)
			objectPoints.emplace_back(X.x(), X.y(), X.z());
		std::vector<Eigen::Vector2d> result;
		// No points give an empty result without calling the projection.
		if (objectPoints.empty())
			return result;
		std::vector<cv::Point2d> projected;
		cv::projectPoints(objectPoints, rvec, tvec, toCv(K), distCoeffs, projected, cv::noArray(), 0.0);
		result.reserve(projected.size());
		for (const cv::Point2d& p : projected)
			result.emplace_back(p.x, p.y);
		return result;
	}
}
