#pragma once

#include "ct/calibration/ConeBeamCalibration.h"
#include "host/lib/Progress.h"

#include <Eigen/Core>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::CT::detail
{
	/// A diagnostic file of the calibration in folder, emptied; none when it cannot be opened (the
	/// diagnostics are then left out).
	std::unique_ptr<std::ofstream> openDiagnosticFile(const std::string& folder, const char* name);

	/// Settings of the initial pose stage, taken from the calibration's members.
	struct PoseStageSettings
	{
		/// Used unchanged as the shared intrinsic matrix when initialKSet is true.
		Eigen::Matrix3d initialK = Eigen::Matrix3d::Identity();
		bool initialKSet = false;
		/// Fixed ratio K(1,1) / K(0,0) of the averaged intrinsics.
		double aspectRatio = 1.0;
		/// Puts the averaged principal point at the image centre (imageWidth / 2, imageHeight / 2).
		bool fixPrincipalPoint = false;
		int imageWidth = 0;
		int imageHeight = 0;
		/// Below 0 nothing is logged; 0 failures only; 1 the per-frame messages and K; 2 also the linear
		/// reprojection errors and the files "Kinit.txt" and "P_out.txt" in outputFolder.
		int verbosity = 0;
		std::string outputFolder;
	};

	/// The initial pose stage of the calibration: a camera for every frame from its observed markers.
	///
	/// 1. Per frame a linear projection matrix (frames with 5 markers or fewer, a planar marker set or a
	///    failed estimate are skipped), decomposed into intrinsics and pose.
	/// 2. One intrinsic matrix: settings.initialK, or the mean of the accepted frames' intrinsics with
	///    one focal length (fy = aspectRatio·fx), no skew, optionally a centred principal point.
	/// 3. Per frame the calibrated pose candidates from the normalised observations, orthonormalised and
	///    refined (refinePose); of two candidates the one whose viewing axis is closer to the last
	///    accepted frame's; poses that see the phantom origin behind the camera are dropped.
	/// 4. Frames without a pose take their neighbour's pose and refine it: forwards from the preceding
	///    frame, then backwards from the following one.
	///
	/// observations[f] lists frame f's marker centres (pixels) of the markers with visibility(f, k) ≠ 0
	/// in increasing k; visibility is frames × phantomPoints.size(). On success K, R and t (resized to
	/// the frame count) hold the cameras and true is returned; the caller keeps K as its start
	/// intrinsics. Returns false with an error (and R and t unusable) when the inputs do not fit
	/// together, when no frame gives a linear estimate (without settings.initialKSet) or when no frame
	/// receives a pose in step 3. task (may be null) advances one step per frame in steps 1 and 3.
	/// Messages go to "CT.Calibration".
	bool estimateInitialPoses(const ConeBeamCalibration::ObservationLists& observations,
							  const ConeBeamCalibration::VisibilityMatrix& visibility,
							  const std::vector<Eigen::Vector3d>& phantomPoints, const PoseStageSettings& settings,
							  Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& R, std::vector<Eigen::Vector3d>& t,
							  Progress::Task* task = nullptr);

	/// Refines R and t so that K·(R·X_i + t) projects onto x_i (Levenberg–Marquardt over the rotation
	/// vector and the translation, at most 20 iterations). Does nothing unless X and x have the same
	/// size of at least 3.
	void refinePose(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x,
					const Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t);

	/// The 2N residuals of a pose (ω, t) against the data's observations: projection minus observation,
	/// x then y per correspondence. K(1,0) and K's bottom row take no part. With no correspondences the
	/// residual vector is left as it is.
	void computeEpsRefinement(const Eigen::VectorXd& params, const ConeBeamCalibration::RefinementData& data,
							  Eigen::VectorXd& residuals);
	/// The analytic 2N × 6 Jacobian of computeEpsRefinement (columns ω then t).
	void computeJRefinement(const Eigen::VectorXd& params, const ConeBeamCalibration::RefinementData& data,
							Eigen::MatrixXd& J);

	/// R(ω) = cos θ·I + ((1 − cos θ)/θ²)·ω·ωᵀ + (sin θ/θ)·[ω]×, θ = ‖ω‖; the identity for ω = 0.
	Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& omega);
}
