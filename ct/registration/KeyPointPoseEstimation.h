#pragma once

#include "host/lib/LevenbergMarquardt.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Ostrelan
{
	class Progress;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class XRay2D3DRegistrationInitializationKeyPoints;

	/// Residuals of a rigid pose x (three translations, three Euler angles in degrees, as Pose::eulerToMat
	/// reads them) against the key-point correspondences: for every volume key point (in the order of the
	/// volume map) and every shot j < n holding a key point of the same name, the shot point minus the
	/// moved volume point projected into shot j (image coordinates of the shot), two entries each. A pair
	/// that does not project gives two zeros. The correspondences are collected at construction.
	class KeyPointResidual
	{
	public:
		KeyPointResidual(const XRay2D3DRegistrationInitializationKeyPoints& keyPoints, int numShots, SharedImageSet& shots);

		int numResiduals() const { return 2 * int(m_pairs.size()); }
		int numCorrespondences() const { return int(m_pairs.size()); }

		Eigen::VectorXd operator()(const Eigen::VectorXd& x) const;
		/// The residuals, and per correspondence whether it projected.
		void evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& r, std::vector<bool>* projected) const;

		/// The volume point moved by the pose, projected into the shot, in the shot's image coordinates.
		static std::optional<Eigen::Vector2d> projectToImage(SharedImageSet& shots, int shot, const Eigen::Vector3d& point);

	private:
		struct Pair
		{
			Eigen::Vector3d volume;
			int shot;
			Eigen::Vector2d image;
		};
		std::vector<Pair> m_pairs;
		SharedImageSet* m_shots;
	};

	/// Central differences of the residuals with the step 1e-4 in every parameter. Rows of a pair that does
	/// not project on either side of a step are 0 in that column.
	class KeyPointJacobian
	{
	public:
		explicit KeyPointJacobian(const KeyPointResidual& residual)
			: m_residual(residual)
		{
		}
		Eigen::MatrixXd operator()(const Eigen::VectorXd& x) const;

	private:
		const KeyPointResidual& m_residual;
	};

	/// The Levenberg–Marquardt loop of the host optimiser on value-returning residual and Jacobian
	/// functors: status 0 small improvement, 1 small residual norm, 2 iterations used up, 3 cancelled,
	/// −1 not initialised (or a norm that is not a number). x holds the last accepted point.
	template <typename Residual, typename Jacobian>
	int optimizeLevenbergMarquardt(LevenbergMarquardt& optimizer, Eigen::VectorXd& x, const Residual& residual, const Jacobian& jacobian,
								   int maxIterations, double minImprovement, double maxError, Progress* progress, double lambda)
	{
		struct Functors
		{
			const Residual& residual;
			const Jacobian& jacobian;
		} functors{residual, jacobian};
		return optimizer.optimize(
			x, functors, [](const Eigen::VectorXd& p, const Functors& f, Eigen::VectorXd& r) { r = f.residual(p); },
			[](const Eigen::VectorXd& p, const Functors& f, Eigen::MatrixXd& J) { J = f.jacobian(p); }, maxIterations, minImprovement,
			maxError, progress, lambda);
	}
}
