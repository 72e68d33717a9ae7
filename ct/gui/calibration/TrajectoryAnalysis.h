#pragma once

#include "ct/Legacy/Vision.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan::CT::TrajectoryAnalysis
{
	/// How far the calibrated sources and detector centres stray from circles fitted to them, per frame,
	/// and the angles between consecutive frames as seen from the circles' centres.
	struct Deviations
	{
		/// Distance from the fitted circle within its plane (mm), positive outside.
		std::vector<double> sourceInPlane, detectorInPlane;
		/// Distance from the fitted circle's plane (mm), signed along its normal.
		std::vector<double> sourceOutOfPlane, detectorOutOfPlane;
		/// Angle (degrees) between frame j − 1 and frame j about the circle's centre; n − 1 values.
		std::vector<double> sourceSteps, detectorSteps;
		/// The fitted circles: centre, radius and rotation (rows: the circle's axes and normal).
		Eigen::Vector3d sourceCentre = Eigen::Vector3d::Zero(), detectorCentre = Eigen::Vector3d::Zero();
		double sourceRadius = 0.0, detectorRadius = 0.0;
	};

	/// Source positions C_i = −R_iᵀ t_i of the poses (camera = R · world + t).
	std::vector<Eigen::Vector3d> sourcePositions(const std::vector<Eigen::Matrix3d>& R, const std::vector<Eigen::Vector3d>& t);

	/// Detector centres: each source moved along the ray through the image centre (width / 2, height / 2)
	/// by the source-detector distance K₀₀ · pixelSize (mm).
	std::vector<Eigen::Vector3d> detectorCentres(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R,
		const std::vector<Eigen::Vector3d>& t, int width, int height, double pixelSize);

	/// The deviations of the poses; none when there are no poses, the lists differ in length, or a circle
	/// cannot be fitted to the sources or to the detector centres.
	std::optional<Deviations> analyse(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R,
		const std::vector<Eigen::Vector3d>& t, int width, int height, double pixelSize);

	/// The fourteen lines of the device summary ("SrcPatDist 700\n" …), each ending with a line end.
	std::string deviceSummary(const Vision::DeviceParameters& p);

	/// Comparison of final marker positions X with the nominal ones P over the first m = |X| points: the
	/// mean distance |X_i − P_i|, and the mean over all pairs i < j of the difference of their distances
	/// (not a number for fewer than two points). P must hold at least m points.
	std::pair<double, double> phantomErrors(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector3d>& P);
}
