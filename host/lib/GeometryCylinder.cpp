#include "host/lib/Geometry.h"

#include <Eigen/Dense>
#include <unsupported/Eigen/LevenbergMarquardt>
#include <unsupported/Eigen/NumericalDiff>

#include <cmath>

namespace Ostrelan::Geometry
{
	namespace
	{
		// The axis is parametrised around a fixed start frame (rows u, v, a of frame, origin centre):
		// point = centre + x₀·u + x₁·v, direction ∝ a + x₂·u + x₃·v, radius x₄. Five unknowns, no
		// constraint, well defined as long as the axis stays away from the start frame's u–v plane.
		struct CylinderFunctor
		{
			using Scalar = double;
			using InputType = Eigen::VectorXd;
			using ValueType = Eigen::VectorXd;
			using JacobianType = Eigen::MatrixXd;
			using QRSolver = Eigen::ColPivHouseholderQR<JacobianType>;
			enum
			{
				InputsAtCompileTime = Eigen::Dynamic,
				ValuesAtCompileTime = Eigen::Dynamic
			};

			const std::vector<Eigen::Vector3d>* points = nullptr;
			Eigen::Vector3d centre = Eigen::Vector3d::Zero();
			Eigen::Matrix3d frame = Eigen::Matrix3d::Identity();

			int inputs() const { return 5; }
			int values() const { return int(points->size()); }

			void axis(const Eigen::VectorXd& x, Eigen::Vector3d& p, Eigen::Vector3d& d) const
			{
				p = centre + x(0) * frame.row(0).transpose() + x(1) * frame.row(1).transpose();
				d = (frame.row(2).transpose() + x(2) * frame.row(0).transpose() + x(3) * frame.row(1).transpose()).normalized();
			}

			int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& f) const
			{
				Eigen::Vector3d p, d;
				axis(x, p, d);
				for (size_t i = 0; i < points->size(); ++i)
				{
					const Eigen::Vector3d q = (*points)[i] - p;
					f(Eigen::Index(i)) = (q - q.dot(d) * d).norm() - x(4);
				}
				return 0;
			}
		};
	}

	int fitCylinder(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& point, double& radius,
					Eigen::Matrix3d& R, double* residual)
	{
		if (points.size() < 5)
			return 1;
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		for (const Eigen::Vector3d& p : points)
		{
			if (!p.allFinite())
				return 1;
			centre += p;
		}
		centre /= double(points.size());
		Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
		for (const Eigen::Vector3d& p : points)
			scatter += (p - centre) * (p - centre).transpose();
		scatter /= double(points.size());

		// The points of a cylinder surface spread equally in the two directions of the cross-section;
		// the axis is the remaining direction, whose spread is the odd one out (smallest for a short
		// wide piece, largest for a long thin one).
		const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(scatter);
		const Eigen::Vector3d lambda = eigen.eigenvalues(); // ascending
		if (!(lambda(1) > 1e-12 * lambda(2)))
			return 2; // collinear or coincident points
		const int axisIndex = (lambda(1) - lambda(0) > lambda(2) - lambda(1)) ? 0 : 2;
		Eigen::Matrix3d frame;
		frame.row(2) = eigen.eigenvectors().col(axisIndex).transpose();
		frame.row(0) = eigen.eigenvectors().col(1).transpose();
		frame.row(1) = frame.row(2).cross(frame.row(0));

		CylinderFunctor functor;
		functor.points = &points;
		functor.centre = centre;
		functor.frame = frame;

		Eigen::VectorXd x = Eigen::VectorXd::Zero(5);
		double meanDistance = 0.0;
		for (const Eigen::Vector3d& p : points)
		{
			const Eigen::Vector3d q = frame * (p - centre);
			meanDistance += std::hypot(q.x(), q.y());
		}
		x(4) = meanDistance / double(points.size());

		Eigen::NumericalDiff<CylinderFunctor, Eigen::Central> numeric(functor);
		Eigen::LevenbergMarquardt<Eigen::NumericalDiff<CylinderFunctor, Eigen::Central>> lm(numeric);
		lm.setXtol(1e-14);
		lm.setFtol(1e-14);
		lm.setMaxfev(4000);
		lm.minimize(x);
		if (!x.allFinite())
			return 2;

		Eigen::Vector3d p, d;
		functor.axis(x, p, d);
		if (!p.allFinite() || !d.allFinite())
			return 2;
		// A rotation whose third row is the axis: the first row is the start frame's u made orthogonal.
		Eigen::Vector3d u = frame.row(0).transpose();
		u = (u - u.dot(d) * d).normalized();
		Eigen::Matrix3d rotation;
		rotation.row(0) = u.transpose();
		rotation.row(1) = d.cross(u).transpose();
		rotation.row(2) = d.transpose();

		Eigen::VectorXd f(points.size());
		functor(x, f);
		point = p + (centre - p).dot(d) * d;
		radius = std::abs(x(4));
		R = rotation;
		if (residual)
			*residual = std::sqrt(f.squaredNorm() / double(points.size()));
		return 0;
	}
}
