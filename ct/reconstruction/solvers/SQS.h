#pragma once

#include "ct/reconstruction/solvers/IterativeOSSolver.h"

namespace Ostrelan::CT
{
	/// Separable-quadratic-surrogate solver (ordered-subset gradient descent with a fixed diagonal
	/// preconditioner; Erdogan and Fessler, "Ordered subsets algorithms for transmission tomography", 1999).
	/// For each subset S of the N measured frames:
	///     x <- x - (N / |S|) * g_S(x) / D,     D = H 1 (once per solve),
	/// g_S the problem's gradient with the data term restricted to S, H the problem's Hessian, and the quotient
	/// 0 wherever D is 0 (voxels no projection reaches keep their value). Start value 0.
	/// Keys: those of IterativeOSSolver ("maxIterations", "subsetSize", "nesterov") and Solver ("cropFan",
	/// "forcePositivity", "EventHandlers"). Subsets, progress, cancellation and handler events come from
	/// IterativeOSSolver. A single isotropic-TV term is handed to AsdPocs; any other term must have a Hessian.
	class SQS : public IterativeOSSolver
	{
	public:
		explicit SQS(OptimizationProblem& problem);
		~SQS() override;

		/// False for a DummyDevelopmentProblem (and derived kinds), for a problem without measured
		/// projections, and for one whose Hessian cannot be formed (a term without one that AsdPocs does
		/// not take over).
		static bool isCompatible(const OptimizationProblem& problem);

		float defaultInitValue() const override { return 0.f; }

	private:
		Status solveImpl(Progress* progress) override;
	};
}
