#pragma once

#include "ct/reconstruction/solvers/IterativeOSSolver.h"

namespace Ostrelan::CT
{
	/// Ordered-subset maximum-likelihood expectation maximisation. Per subset S of the projections:
	///
	///   x ← x · s · A_Sᵀ(divideIfNotZero(b_S, A_S x)) / Aᵀ1   where Aᵀ1 ≠ 0,   s = n / |S|
	///
	/// with Aᵀ1 the sensitivity over the n frames the solve uses (one backprojection per solve) and |S| the
	/// frames of the subset; voxels no ray reaches keep their value. The update is multiplicative, so a
	/// positive start (1) stays non-negative. The ratio is fused into the forward projection and the update
	/// into the backprojection. Settings: those of IterativeOSSolver. Accepts the same problems as SART.
	/// After Shepp and Vardi (1982) and, for the subsets, Hudson and Larkin, IEEE TMI 13 (1994).
	class MLEM : public IterativeOSSolver
	{
	public:
		explicit MLEM(OptimizationProblem& problem);
		~MLEM() override;

		static bool isCompatible(const OptimizationProblem& problem);
		float defaultInitValue() const override;

	private:
		Status solveImpl(Progress* progress) override;

		/// The problem as the caller made it: its kind decides compatibility (the solver's view is a plain
		/// problem over the same terms).
		const OptimizationProblem& m_problem;
	};
}
