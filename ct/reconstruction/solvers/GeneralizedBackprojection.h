#pragma once

#include "ct/reconstruction/solvers/Solver.h"

namespace Ostrelan::CT
{
	class LinearResidual;

	/// A normalised backprojection of filtered subsets of the projections, for development work:
	///
	///   x = n · (x₀ + Σ_S Aᵀ f(b_S)) / Aᵀ1   (0 where Aᵀ1 = 0),   or x₀ + Σ_S Aᵀ f(b_S) without "normalize",
	///
	/// S running over windows of "subsetSize" consecutive frame numbers (their selected frames), n the
	/// frames used and f the "filter": Identity (the projections), Laplace (their discrete Laplacian), Ones
	/// (a constant 1) or ForwardProjectCenterBall (the projection of a ball of radius 2 voxels at the volume's
	/// centre). Only a DummyDevelopmentProblem on a cone-beam projector is accepted, so no registry offers it
	/// to users. Keys: "subsetSize" (100), "normalize" (true), "filter" (0, Identity), besides those of Solver.
	class GeneralizedBackprojection : public Solver
	{
	public:
		enum Filter : int
		{
			Identity = 0,
			Laplace = 1,
			Ones = 2,
			ForwardProjectCenterBall = 3
		};

		explicit GeneralizedBackprojection(OptimizationProblem& problem);
		~GeneralizedBackprojection() override;

		static bool isCompatible(const OptimizationProblem& problem);
		float defaultInitValue() const override;

		Parameter<int> subsetSize{"subsetSize", 100, this};
		Parameter<bool> normalize{"normalize", true, this};
		Parameter<Filter> filter{"filter", Identity, this};

	private:
		Status solveImpl(Progress* progress) override;

		const LinearResidual* m_residual = nullptr;
	};
}
