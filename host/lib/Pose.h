#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <numbers>
#include <vector>

/// Rigid and affine poses from parameter vectors and back.
///
/// Euler convention, used by every form: angles (α, β, γ) in degrees, R = Rz(γ)·Ry(β)·Rx(α), rotations
/// right-handed about the fixed axes (so the third angle turns about z: (0, 0, 180) is a half turn
/// about z). matToEuler returns β ∈ [−90, 90] and α, γ ∈ (−180, 180]; at β = ±90 (gimbal lock) it
/// returns α = 0. eulerToMat ∘ matToEuler is the identity on rotations; matToEuler ∘ eulerToMat is the
/// identity on angles inside that canonical range. A 6-vector is (tx, ty, tz, α, β, γ).
namespace Ostrelan::Pose
{
	/// Degrees to radians (degrees · π / 180) and back (radians · 180 / π).
	constexpr double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }
	constexpr double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }
	/// The 4×4 translation by t.
	Eigen::Matrix4d translation(const Eigen::Vector3d& t);
	Eigen::Matrix4d translation(double x, double y, double z);
	/// The 4×4 right-handed rotation by the angle (radians) about the axis, which need not be a unit vector.
	Eigen::Matrix4d rotation(const Eigen::Vector3d& axis, double angleRadians);

	Eigen::Matrix3d eulerToMat(const Eigen::Vector3d& angles);
	/// Rigid 4×4 transform with rotation from the angles and translation column t; zero gives the identity.
	Eigen::Matrix4d eulerToMat(const Eigen::Vector3d& t, const Eigen::Vector3d& angles);
	/// From 6 values: 3 translations, then 3 angles.
	Eigen::Matrix4d eulerToMat(const double* parameters);
	Eigen::Matrix4d eulerToMat(const Eigen::Matrix<double, 6, 1>& parameters);

	Eigen::Vector3d matToEuler(const Eigen::Matrix3d& R);
	void matToEuler(const Eigen::Matrix4d& m, Eigen::Vector3d& t, Eigen::Vector3d& angles);
	/// Writes 6 values: 3 translations, then 3 angles.
	void matToEuler(const Eigen::Matrix4d& m, double* parameters);
	Eigen::Matrix<double, 6, 1> matToEuler(const Eigen::Matrix4d& m);

	/// Affine 4×4 transform [R·Sh·S | a]: a translation, b Euler angles (degrees, or radians with
	/// anglesInRadians), c scale changes (the scale factors are 1 + c, so zero vectors give the identity),
	/// d shears (xy, xz, yz: the upper triangle of the unit shear matrix Sh, applied after the scaling).
	Eigen::Matrix4d affineToMat(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
								const Eigen::Vector3d& d, bool anglesInRadians = false);
	/// Inverse of affineToMat for any affine matrix with an invertible linear part; a mirroring linear
	/// part gets a negative z scale factor. Returns false (outputs unchanged) for a singular linear part.
	bool matToAffine(const Eigen::Matrix4d& m, Eigen::Vector3d& a, Eigen::Vector3d& b, Eigen::Vector3d& c,
					 Eigen::Vector3d& d, bool anglesInRadians = false);

	/// Fraction s of a rigid transform along its screw motion (the matrix power X^s: rotation by s times
	/// the angle about the same axis, with the matching part of the screw's translation), so that
	/// X^a·X^b = X^(a+b) and X^1 = X for rotations below a full turn.
	Eigen::Matrix4d rigidPower(const Eigen::Matrix4d& X, double s);

	/// Spreads the correction X over the list of relative steps A (n = A.size()): returns n matrices D with
	/// D[k]·…·D[0] = A[k]·…·A[0]·X^((k+1)/n) for every k (rigidPower), so the last cumulative product is
	/// A[n−1]·…·A[0]·X and every step carries an equal share of the correction (over identity steps
	/// every D[k] is X^(1/n)).
	std::vector<Eigen::Matrix4d> distributeMotion2(const std::vector<Eigen::Matrix4d>& A, const Eigen::Matrix4d& X);

	/// Average rotation of unit quaternions: the unit eigenvector of Σ q·qᵀ of the largest eigenvalue
	/// (independent of each quaternion's sign). An empty list gives the identity.
	Eigen::Quaterniond computeQuaternionAverage(const std::vector<Eigen::Quaterniond>& quaternions);
}
