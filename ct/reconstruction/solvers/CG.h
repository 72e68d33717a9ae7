#pragma once

#include "ct/reconstruction/solvers/IterativeSolver.h"

namespace Ostrelan::CT
{
	/// Conjugate gradients on the normal equations Aᵀ A x = Aᵀ b of a least-squares problem, with the data
	/// term's operator applied directly (one projection and one backprojection per iteration):
	///
	///   r = Aᵀ(b − A x),  p = r,  ρ = r·r;   per iteration:  q = AᵀA p,  α = ρ / p·q,
	///   x += α p,  r −= α q,  β = ρ_new / ρ,  p = r + β p
	///
	/// Vectors are float image sets on the GPU, the scalars doubles; sums run over the selected frames and
	/// per channel (a volume of several channels runs one recurrence per channel, up to four channels). A
	/// channel whose residual vanishes stops moving (α = 0 instead of 0/0), and the iterations end once
	/// every channel has converged. No restart, no preconditioning; "maxIterations" iterations at most.
	/// Accepts an L2Pow2 data term without enabled regularisation. After Hestenes and Stiefel (1952).
	class CG : public IterativeSolver
	{
	public:
		explicit CG(OptimizationProblem& problem);
		~CG() override;

		static bool isCompatible(const OptimizationProblem& problem);
		float defaultInitValue() const override;

	private:
		Status solveImpl(Progress* progress) override;

		/// The problem as the caller made it: its kind decides compatibility (the solver's view is a plain
		/// problem over the same terms).
		const OptimizationProblem& m_problem;
	};
}
