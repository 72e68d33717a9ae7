#pragma once

#include "ct/reconstruction/solvers/Solver.h"

#include <functional>

namespace Ostrelan::CT
{
	/// Base of the solvers that improve the solution in a fixed number of iterations ("maxIterations",
	/// default 5). A concrete solver's `solveImpl` prepares its data and calls `runIterations` with its
	/// iteration body; the loop sends PreIteration/PostIteration to the handlers, reports progress
	/// ("Solver..."), looks for a cancel before every iteration and after the last one, and restores the
	/// measured set's selection when it ends. There is no convergence test.
	class IterativeSolver : public Solver
	{
	public:
		explicit IterativeSolver(OptimizationProblem& problem);
		~IterativeSolver() override;

		Parameter<int> maxIterations{"maxIterations", 5, this};

	protected:
		/// Runs iteration(i) for i = 0 .. maxIterations - 1; the first status other than Success ends the loop
		/// and is returned (Status::Cancelled for a cancel request, also one made during the last iteration).
		virtual Status runIterations(std::function<Status(int)> iteration, Progress* progress);
	};
}
