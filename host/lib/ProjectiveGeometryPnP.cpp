/*
 * Estimates camera poses by passing point pairs to OpenCV and turning the returned rotation
 * vectors and translations into 3×4 matrices. The plane fit comes first because it both rejects
 * unusable points and selects the solver. The outputs are written only after the last check, so a
 * failure leaves them untouched.
 */
#include "host/lib/Geometry.h"
#include "host/lib/ProjectiveGeometry.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <vector>

namespace Ostrelan::ProjectiveGeometry
{
	namespace
	{
		// Planarity (Geometry::fitPlane) below which a point set is solved as a plane.
		constexpr double kCoplanarPlanarity = 0.01;

		// Both vectors must hold doubles, because at<double> reads the elements without converting
		// them.
		Matrix3x4d poseMatrix(const cv::Mat& rvec, const cv::Mat& tvec)
		{
			cv::Mat rotation;
			cv::Rodrigues(rvec, rotation);
			Matrix3x4d P;
			for (int r = 0; r < 3; ++r)
			{
				for (int c = 0; c < 3; ++c)
					P(r, c) = rotation.at<double>(r, c);
				P(r, 3) = tvec.at<double>(r);
			}
			return P;
		}
	}

	bool computeProjectionMatrix(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& xNormalized,
								 Matrix3x4d& P1, Matrix3x4d& P2, bool& two)
	{
		if (X.size() != xNormalized.size() || X.size() < 3)
			return false;
		double planarity = 0.0;
		if (Geometry::fitPlane(X, nullptr, &planarity) != 0)
			return false; // non-finite or collinear points
		for (const auto& p : xNormalized)
			if (!p.allFinite())
				return false;
		// Three points always share a plane, but IPPE needs four, so they go to SQPnP.
		const bool coplanar = planarity < kCoplanarPlanarity && X.size() >= 4;

		std::vector<cv::Point3d> objectPoints;
		std::vector<cv::Point2d> imagePoints;
		objectPoints.reserve(X.size());
		imagePoints.reserve(X.size());
		for (size_t i = 0; i < X.size(); ++i)
		{
			objectPoints.emplace_back(X[i].x(), X[i].y(), X[i].z());
			imagePoints.emplace_back(xNormalized[i].x(), xNormalized[i].y());
		}
		std::vector<cv::Mat> rvecs, tvecs;
		try
		{
			// K⁻¹ is already applied to the image points, so the intrinsics must not enter again.
			const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
			cv::solvePnPGeneric(objectPoints, imagePoints, identity, cv::noArray(), rvecs, tvecs, false,
								coplanar ? cv::SOLVEPNP_IPPE : cv::SOLVEPNP_SQPNP);
		}
		catch (const cv::Exception&)
		{
			return false;
		}
		if (rvecs.empty() || rvecs.size() != tvecs.size())
			return false;
		std::vector<Matrix3x4d> candidates;
		for (size_t i = 0; i < rvecs.size() && candidates.size() < 2; ++i)
		{
			cv::Mat r, t;
			rvecs[i].convertTo(r, CV_64F);
			tvecs[i].convertTo(t, CV_64F);
			const Matrix3x4d P = poseMatrix(r, t);
			// A non-finite pose is skipped, so if the first of two fails, the second becomes P1
			// and two is false.
			if (P.allFinite())
				candidates.push_back(P);
		}
		if (candidates.empty())
			return false;
		P1 = candidates[0];
		two = candidates.size() > 1;
		if (two)
			P2 = candidates[1];
		return true;
	}
}
