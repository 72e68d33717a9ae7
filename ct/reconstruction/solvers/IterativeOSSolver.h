#pragma once

#include "ct/reconstruction/solvers/IterativeSolver.h"

#include <functional>
#include <vector>

namespace Ostrelan
{
	class Selection;
}

namespace Ostrelan::CT
{
	/// Base of the solvers that update the solution subset by subset. Each iteration walks the ordered
	/// subsets of the measured projections (interleaved, `ProjectionSets`) and runs the solver's step on
	/// each; the loop sends PreSubIteration/PostSubIteration (with the subset) to the handlers, reports
	/// progress ("Processing subset..."), and looks for a cancel before every subset. The step itself sets
	/// the subset's selection on the measured set when it needs it; the iteration loop restores the
	/// selection afterwards.
	///
	/// Keys (after "maxIterations"): "subsetSize" (10, projections per subset; negative: all frames in one
	/// subset; old name "subSetSize") and "nesterov" (false, switches the NesterovStep handler). The chain
	/// gets NesterovStep and AsdPocs appended (AsdPocs takes over a single isotropic-TV term of the view).
	///
	/// A derived solver (SQS, SART, MLEM, ...) writes, in `solveImpl`:
	///     return runIterations([&](const Selection& subset) { ...one update on subset...; return status; }, progress);
	class IterativeOSSolver : public IterativeSolver
	{
	public:
		explicit IterativeOSSolver(OptimizationProblem& problem);
		~IterativeOSSolver() override;

		Parameter<int> subsetSize{"subsetSize", 10, this};
		Parameter<bool> nesterov{"nesterov", false, this};

	protected:
		/// One selection of the measured set's frames per ordered subset, in visiting order: all N frames in
		/// one subset when "subsetSize" is N or negative or the set is not cone-beam data (warning), else the
		/// interleaved subsets of the selected frames (all frames when none is selected). A "subsetSize" of 0
		/// or subsets that do not fit the frames give no subsets and, through status, InvalidInput.
		std::vector<Selection> createSubSetSelection(const SharedImageSet* measured, Status* status = nullptr) const;

		using IterativeSolver::runIterations;
		/// Runs "maxIterations" iterations of the subset loop; step(subset) is the solver's update for one
		/// subset and returns Success to go on.
		Status runIterations(std::function<Status(const Selection&)> step, Progress* progress);
	};
}
