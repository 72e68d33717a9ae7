/*
 * Converts between matrices and pose parameters, and splits and averages rigid motions. The
 * overloads of eulerToMat and matToEuler lead to two helpers, rotationFromRadians and
 * radiansFromRotation, which alone fix the angle order; the affine pair uses them too, so both
 * helpers must change together. They work in radians, and their callers convert degrees.
 * distributeMotion2 builds on rigidPower, which rests on leftJacobian. No state is kept between
 * calls.
 */
#include "host/lib/Pose.h"

#include <Eigen/Dense>

#include <cmath>
#include <numbers>

namespace Ostrelan::Pose
{
	namespace
	{
		constexpr double kDegToRad = std::numbers::pi / 180.0;

		// The rightmost factor acts first: x, then y, then z about the fixed axes.
		Eigen::Matrix3d rotationFromRadians(const Eigen::Vector3d& a)
		{
			return (Eigen::AngleAxisd(a.z(), Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(a.y(), Eigen::Vector3d::UnitY()) *
					Eigen::AngleAxisd(a.x(), Eigen::Vector3d::UnitX()))
				.toRotationMatrix();
		}

		// Radians, canonical range. α comes from the last row; the remaining factor Rz(γ)·Ry(β) is then
		// read from R·Rx(α)ᵀ, which stays well conditioned near the gimbal lock (no division by cos β).
		Eigen::Vector3d radiansFromRotation(const Eigen::Matrix3d& R)
		{
			double alpha = 0.0;
			// The last row of R is (−sin β, cos β·sin α, cos β·cos α), so α is undetermined once
			// cos β vanishes; it then stays 0 and γ takes up the whole turn.
			if (std::hypot(R(2, 1), R(2, 2)) > 1e-12)
				alpha = std::atan2(R(2, 1), R(2, 2));
			const Eigen::Matrix3d M = R * Eigen::AngleAxisd(-alpha, Eigen::Vector3d::UnitX()).toRotationMatrix();
			// The last row of M is (−sin β, 0, cos β). Clamping cos β at 0 keeps rounding from
			// pushing β past ±90°.
			const double beta = std::atan2(-M(2, 0), std::max(0.0, M(2, 2)));
			// The middle column of M is (−sin γ, cos γ, 0), free of β.
			const double gamma = std::atan2(-M(0, 1), M(1, 1));
			return {alpha, beta, gamma};
		}
	}

	Eigen::Matrix4d translation(const Eigen::Vector3d& t)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = t;
		return m;
	}

	Eigen::Matrix4d translation(double x, double y, double z) { return translation(Eigen::Vector3d(x, y, z)); }

	Eigen::Matrix4d rotation(const Eigen::Vector3d& axis, double angleRadians)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 3>(0, 0) = Eigen::AngleAxisd(angleRadians, axis.normalized()).toRotationMatrix();
		return m;
	}

	Eigen::Matrix3d eulerToMat(const Eigen::Vector3d& angles)
	{
		return rotationFromRadians(angles * kDegToRad);
	}

	Eigen::Matrix4d eulerToMat(const Eigen::Vector3d& t, const Eigen::Vector3d& angles)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = eulerToMat(angles);
		m.topRightCorner<3, 1>() = t;
		return m;
	}

	Eigen::Matrix4d eulerToMat(const double* parameters)
	{
		return eulerToMat(Eigen::Vector3d(parameters[0], parameters[1], parameters[2]),
						  Eigen::Vector3d(parameters[3], parameters[4], parameters[5]));
	}

	Eigen::Matrix4d eulerToMat(const Eigen::Matrix<double, 6, 1>& parameters)
	{
		return eulerToMat(parameters.data());
	}

	Eigen::Vector3d matToEuler(const Eigen::Matrix3d& R)
	{
		return radiansFromRotation(R) / kDegToRad;
	}

	void matToEuler(const Eigen::Matrix4d& m, Eigen::Vector3d& t, Eigen::Vector3d& angles)
	{
		t = m.topRightCorner<3, 1>();
		angles = matToEuler(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
	}

	void matToEuler(const Eigen::Matrix4d& m, double* parameters)
	{
		Eigen::Vector3d t, a;
		matToEuler(m, t, a);
		for (int i = 0; i < 3; ++i)
		{
			parameters[i] = t(i);
			parameters[3 + i] = a(i);
		}
	}

	Eigen::Matrix<double, 6, 1> matToEuler(const Eigen::Matrix4d& m)
	{
		Eigen::Matrix<double, 6, 1> p;
		matToEuler(m, p.data());
		return p;
	}

	Eigen::Matrix4d affineToMat(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
								const Eigen::Vector3d& d, bool anglesInRadians)
	{
		const Eigen::Matrix3d R = rotationFromRadians(anglesInRadians ? b : Eigen::Vector3d(b * kDegToRad));
		Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
		shear(0, 1) = d(0);
		shear(0, 2) = d(1);
		shear(1, 2) = d(2);
		// With c = (0.1, 0, 0), x is stretched by 1.1 before shear and rotation.
		const Eigen::Vector3d scale = Eigen::Vector3d::Ones() + c;
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = R * shear * scale.asDiagonal();
		m.topRightCorner<3, 1>() = a;
		return m;
	}

	bool matToAffine(const Eigen::Matrix4d& m, Eigen::Vector3d& a, Eigen::Vector3d& b, Eigen::Vector3d& c,
					 Eigen::Vector3d& d, bool anglesInRadians)
	{
		const Eigen::Matrix3d L = m.topLeftCorner<3, 3>();
		const double det = L.determinant();
		// The determinant grows with the cube of the matrix size, so the bound is relative: a
		// uniform scale of 1e-6 still passes (det 1e-18 against about 5e-32). A zero matrix fails
		// through <=, NaN through isfinite.
		if (!std::isfinite(det) || std::abs(det) <= 1e-14 * std::pow(L.norm(), 3))
			return false;
		// L = Q·U with Q orthogonal and U upper triangular; signs moved so that U has a positive diagonal,
		// except for the z entry that absorbs a mirroring so that Q stays a proper rotation.
		Eigen::HouseholderQR<Eigen::Matrix3d> qr(L);
		Eigen::Matrix3d Q = qr.householderQ();
		Eigen::Matrix3d U = qr.matrixQR().triangularView<Eigen::Upper>();
		for (int i = 0; i < 3; ++i)
			if (U(i, i) < 0.0)
			{
				// Flipping row i of U together with column i of Q leaves Q·U unchanged.
				U.row(i) *= -1.0;
				Q.col(i) *= -1.0;
			}
		if (Q.determinant() < 0.0)
		{
			U.row(2) *= -1.0;
			Q.col(2) *= -1.0;
		}
		const Eigen::Vector3d scale = U.diagonal();
		a = m.topRightCorner<3, 1>();
		const Eigen::Vector3d radians = radiansFromRotation(Q);
		b = anglesInRadians ? radians : Eigen::Vector3d(radians / kDegToRad);
		c = scale - Eigen::Vector3d::Ones();
		// U is shear times scale, so column j carries the factor scale(j): U(0, 1) = 3 with
		// scale(1) = 2 gives the shear 1.5.
		d = Eigen::Vector3d(U(0, 1) / scale(1), U(0, 2) / scale(2), U(1, 2) / scale(2));
		return true;
	}

	namespace
	{
		// Left Jacobian of SO(3) at the rotation by angle a about the unit axis: the map from the
		// screw's translational part to the translation column, V = I + (1 − cos a)/a²·W + (a − sin a)/a³·W²
		// with W = a·[axis]×; series forms near zero avoid the cancellation.
		Eigen::Matrix3d leftJacobian(const Eigen::Vector3d& axis, double a)
		{
			Eigen::Matrix3d W;
			W << 0, -axis.z(), axis.y(), axis.z(), 0, -axis.x(), -axis.y(), axis.x(), 0;
			W *= a;
			const double a2 = a * a;
			// Both coefficients tend to finite limits, 1/2 and 1/6, while the closed forms become
			// 0/0 at a = 0.
			const double c1 = std::abs(a) < 1e-4 ? 0.5 - a2 / 24.0 : (1.0 - std::cos(a)) / a2;
			const double c2 = std::abs(a) < 1e-4 ? 1.0 / 6.0 - a2 / 120.0 : (a - std::sin(a)) / (a2 * a);
			return Eigen::Matrix3d::Identity() + c1 * W + c2 * W * W;
		}
	}

	Eigen::Matrix4d rigidPower(const Eigen::Matrix4d& X, double s)
	{
		const Eigen::AngleAxisd rotation(Eigen::Matrix3d(X.topLeftCorner<3, 3>()));
		const double angle = rotation.angle();
		const Eigen::Vector3d axis = rotation.axis();
		// Eigen returns an angle in [0, π], where V is invertible. Without rotation V is the
		// identity, and a translation of 10 with s = 0.25 becomes 2.5.
		const Eigen::Vector3d screw = leftJacobian(axis, angle).lu().solve(Eigen::Vector3d(X.topRightCorner<3, 1>()));
		Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
		result.topLeftCorner<3, 3>() = Eigen::AngleAxisd(s * angle, axis).toRotationMatrix();
		result.topRightCorner<3, 1>() = leftJacobian(axis, s * angle) * (s * screw);
		return result;
	}

	std::vector<Eigen::Matrix4d> distributeMotion2(const std::vector<Eigen::Matrix4d>& A, const Eigen::Matrix4d& X)
	{
		std::vector<Eigen::Matrix4d> D;
		const size_t n = A.size();
		D.reserve(n);
		Eigen::Matrix4d partial = Eigen::Matrix4d::Identity(); // A[k]·…·A[0]
		Eigen::Matrix4d previous = Eigen::Matrix4d::Identity(); // corrected cumulative product of step k − 1
		for (size_t k = 0; k < n; ++k)
		{
			partial = A[k] * partial;
			// The last step takes X itself, so the total is exact even where slerp rounds.
			const Eigen::Matrix4d share = (k + 1 == n) ? X : rigidPower(X, double(k + 1) / double(n));
			const Eigen::Matrix4d corrected = partial * share;
			// Dividing out the previous product makes the steps telescope. With two identity steps
			// and X a shift of 10, the corrected products are shifts of 5 and 10, so each D is a
			// shift of 5.
			D.push_back(corrected * previous.inverse());
			previous = corrected;
		}
		return D;
	}

	Eigen::Quaterniond computeQuaternionAverage(const std::vector<Eigen::Quaterniond>& quaternions)
	{
		if (quaternions.empty())
			return Eigen::Quaterniond::Identity();
		Eigen::Matrix4d sum = Eigen::Matrix4d::Zero();
		for (const auto& q : quaternions)
		{
			const Eigen::Vector4d v = q.coeffs();
			// q and −q add the same outer product, so opposite signs cannot cancel.
			sum += v * v.transpose();
		}
		Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(sum);
		// Eigen sorts the eigenvalues in ascending order, so column 3 belongs to the largest.
		Eigen::Vector4d v = solver.eigenvectors().col(3).normalized();
		if (v(3) < 0.0)
			v = -v;
		// coeffs() is ordered x, y, z, w, but this constructor takes w first.
		return Eigen::Quaterniond(v(3), v(0), v(1), v(2));
	}
}
