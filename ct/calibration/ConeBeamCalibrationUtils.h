#pragma once

#include <Eigen/Core>

#include <array>
#include <vector>

namespace Ostrelan
{
	class Image;
}

/// The pinhole camera with lens distortion of the marker calibration, through OpenCV's camera model.
///
/// A camera maps a 3-D point X to the pixel K·(R·X + t) divided by its third coordinate, the lens
/// distortion acting on the normalised coordinates. Distortion coefficients come in OpenCV's order
/// k1, k2, p1, p2, k3: x' = x·(1 + k1·r² + k2·r⁴ + k3·r⁶) + 2·p1·x·y + p2·(r² + 2·x²) and
/// y' = y·(1 + k1·r² + k2·r⁴ + k3·r⁶) + p1·(r² + 2·y²) + 2·p2·x·y with r² = x² + y².
///
/// Both functions are stateless wrappers that call OpenCV once; input that OpenCV rejects raises OpenCV's
/// exception, which passes to the caller unchanged.
namespace Ostrelan::CT::ConeBeamCalibrationUtils
{
	/// How calibrateCamera estimates. The aspect ratio of the given K is always kept.
	struct CalibrationSettings
	{
		/// False keeps all five distortion coefficients at zero.
		bool estimateDistortion = true;
		/// True starts from the given K; false lets OpenCV find its own start (still keeping K's aspect ratio).
		bool useInitialIntrinsics = false;
		/// Turns the object points by the rotation that takes the y axis onto the z axis, (x, y, z) to
		/// (x, −z, y), before calibrating; the returned rotations include that turn.
		bool rotateObjectPointsYToZ = true;
		/// True keeps the focal lengths of the given K.
		bool fixFocalLength = false;
	};

	/// OpenCV's calibration flags for the settings (the fixed aspect ratio always among them).
	int calibrationFlags(const CalibrationSettings& settings);

	/// Estimates one intrinsic matrix, the distortion and a pose per view from 3-D to 2-D correspondences,
	/// one list of each per view with matching lengths. Of `image` only the width and height are used.
	/// K is read as the start and overwritten; distortion, R and t (one entry per view) are outputs, so that
	/// K·(R[k]·X + t[k]) with the distortion reproduces the calibrated projection of the unturned point X.
	/// Returns OpenCV's root-mean-square reprojection error in pixels. On an OpenCV exception the outputs
	/// are left untouched.
	double calibrateCamera(const Image& image, const std::vector<std::vector<Eigen::Vector3d>>& objectPoints,
		const std::vector<std::vector<Eigen::Vector2d>>& imagePoints, std::array<double, 5>& distortion,
		Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& R, std::vector<Eigen::Vector3d>& t,
		const CalibrationSettings& settings = CalibrationSettings());

	/// The distorted pixel position of every point through the camera K, R, t, in the order of `points`.
	std::vector<Eigen::Vector2d> projectAndDistortPoints(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R,
		const Eigen::Vector3d& t, const std::vector<Eigen::Vector3d>& points, const std::array<double, 5>& distortion);
}
