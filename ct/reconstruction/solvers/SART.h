#pragma once

#include "ct/reconstruction/solvers/IterativeOSSolver.h"

namespace Ostrelan::CT
{
	/// Ordered-subset simultaneous algebraic reconstruction. Per subset S of the projections:
	///
	///   x ← x − s · divideIfNotZero(A_Sᵀ · divideIfNotZero(A_S x − b_S, A_S 1), Aᵀ1),   s = n / |S|
	///
	/// with A_S 1 the row sums of the subset (projected together with x as a second channel), Aᵀ1 the
	/// column sums over the n frames the solve uses (one backprojection per solve) and |S| the frames of the
	/// subset. Empty rows add nothing and voxels no ray reaches keep their value. No relaxation factor of its
	/// own; positivity, momentum and TV steps come from the event handlers. Settings: those of
	/// IterativeOSSolver. Accepts an L2Pow2 data term without enabled regularisation, or with one isotropic
	/// TV term (left to the ASD-POCS handler). After Andersen and Kak, Ultrasonic Imaging 6 (1984).
	class SART : public IterativeOSSolver
	{
	public:
		explicit SART(OptimizationProblem& problem);
		~SART() override;

		static bool isCompatible(const OptimizationProblem& problem);
		float defaultInitValue() const override;

	private:
		Status solveImpl(Progress* progress) override;

		/// The problem as the caller made it: its kind decides compatibility (the solver's view is a plain
		/// problem over the same terms).
		const OptimizationProblem& m_problem;
	};
}
