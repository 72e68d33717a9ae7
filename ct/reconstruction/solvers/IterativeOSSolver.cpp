/*
 * Runs an iterative solver's update subset by subset. The constructor sets up the subset-size
 * limits and appends the momentum and AsdPocs handlers; createSubSetSelection turns the measured
 * set's selection into a list of frame selections; runIterations builds that list once and hands
 * the base class an iteration that walks it. Each subset passes through the pre-event, the
 * solver's step and the post-event, and the first status other than Success ends the whole run.
 */
#include "ct/reconstruction/solvers/IterativeOSSolver.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/reconstruction/handlers/AsdPocs.h"
#include "ct/reconstruction/handlers/NesterovStep.h"
#include "ct/reconstruction/solvers/ProjectionSets.h"
#include "ct/reconstruction/solvers/ProjectorDraws.h"
#include "ct/reconstruction/solvers/SolverSupport.h"
#include "host/core/Log.h"
#include "host/core/LogAndRefuse.h"
#include "host/lib/Progress.h"
#include "host/lib/Selection.h"
#include "host/lib/SharedImageSet.h"

#include <string>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kIterativeOSSolverCategory = "CT.Solver.IterativeOSSSolver";

		// Null both when the set has no cone-beam metadata and when its metadata does not use the
		// legacy geometry; the subset split receives the pointer as it is.
		const ConeBeamGeometry* legacyGeometryIfUsed(const SharedImageSet& measured)
		{
			const ConeBeamMetadata* metadata = measured.components().get<ConeBeamMetadata>();
			return metadata && metadata->usingLegacyGeometry() ? &metadata->geometry() : nullptr;
		}
	}

	IterativeOSSolver::IterativeOSSolver(OptimizationProblem& problem)
		: IterativeSolver(problem)
	{
		const SharedImageSet* measured = measuredSet();
		// Without a measured set the limit falls back to the frame count of the current solution.
		const int frames = measured ? measured->size() : problem.currentSolution().size();
		subsetSize.setAttribute("min", "1");
		subsetSize.setAttribute("max", std::to_string(frames));
		// The upper end is a figure of the inputs: a settings check made before the real inputs exist (on
		// stand-ins for them) must not hold a value to it.
		subsetSize.setAttribute("max-from-inputs", "the number of frames");
		subsetSize.setAttribute("label", "Subset size");
		subsetSize.addDeprecatedName("subSetSize");

		EventHandler* momentum = appendHandler(std::make_unique<NesterovStep>());
		// The signal reports later changes only, so the handler's starting state is set here by
		// hand. The lambda keeps a raw pointer to the handler, which therefore has to stay in
		// place while the parameter can change.
		momentum->setEnabled(nesterov.value());
		nesterov.signalValueChanged.connect(nullptr, [this, momentum] { momentum->setEnabled(nesterov.value()); });
		appendHandler(std::make_unique<AsdPocs>(problemView()));
	}

	IterativeOSSolver::~IterativeOSSolver() = default;

	std::vector<Selection> IterativeOSSolver::createSubSetSelection(const SharedImageSet* measured, Status* status) const
	{
		// Every refusal below leaves InvalidInput; a split that is made reports success where it returns.
		if (status)
			*status = Status::InvalidInput;
		const std::vector<Selection> none;
		if (!measured)
			return logAndRefuse(none, kIterativeOSSolverCategory, "The problem has no measured projections to split into subsets.");
		const int n = measured->size();
		int k = subsetSize;
		if (k == 0)
			return logAndRefuse(none, kIterativeOSSolverCategory, "The subset size must be at least 1.");
		// For 360 frames, −1 becomes 360 and takes the single-subset path below; 0 was already
		// refused.
		if (k < 0)
			k = n;
		// Data that is not cone-beam is still solved, only without subsets: the warning is logged
		// and all frames form one subset.
		if (k != n && !Utils::isConeBeamData(*measured))
		{
			LOG_WARN(kIterativeOSSolverCategory, "Warning: subsets only supported for ConeBeamData");
			k = n;
		}
		if (k == n)
		{
			if (status)
				*status = Status::Success;
			return {Selection::fromAll(n)};
		}

		// The subsets index the selected frames, whether or not they are contiguous.
		const std::vector<int> frames = measured->selection().selectedIndices(n, Selection::EmptyIsAll);
		if (frames.empty())
			return logAndRefuse(none, kIterativeOSSolverCategory, "The measured projections hold no frame.");
		ProjectionSets sets(legacyGeometryIfUsed(*measured));
		// The split works on positions 0 to frames.size() − 1, not on frame numbers. With frames
		// 10, 12, 14 and 16 selected, position 2 stands for frame 14, and the loop below
		// translates it.
		sets.compute(int(frames.size()), k);
		if (sets.size() == 0)
			return logAndRefuse(none, kIterativeOSSolverCategory, "The projections cannot be split into subsets of " + std::to_string(k) + " frames.");

		std::vector<Selection> result;
		for (int s = 0; s < sets.size(); ++s)
		{
			Selection selection;
			selection.setNone();
			for (int index : sets[s])
			{
				// Checked before the lookup, as a position outside the list would read past its
				// end. One bad position refuses the whole split and no partial list is returned.
				if (index < 0 || index >= int(frames.size()))
					return logAndRefuse(none, kIterativeOSSolverCategory, "A subset names projection " + std::to_string(index) + " of " + std::to_string(frames.size()) + ".");
				selection.setSelected(frames[size_t(index)], true);
			}
			result.push_back(selection);
		}
		if (status)
			*status = Status::Success;
		return result;
	}

	Status IterativeOSSolver::runIterations(std::function<Status(const Selection&)> step, Progress* progress)
	{
		// Calling an empty std::function would throw in the middle of the loop, so it is refused
		// up front.
		if (!step)
		{
			LOG_ERROR(kIterativeOSSolverCategory, "The solver has no subset step to run.");
			return Status::InvalidInput;
		}
		Status status = Status::Success;
		// Built once, before the loop: a step may change the selection of the measured set, and
		// the base class restores it only after the last iteration.
		const std::vector<Selection> subsets = createSubSetSelection(measuredSet(), &status);
		if (status != Status::Success)
			return status;

		const LinearOperator* A = detail::dataTermOperator(problemView());
		return IterativeSolver::runIterations(
			[&](int i) {
				const int count = int(subsets.size());
				Progress::Task task(progress, count, "Processing subset...");
				task.displayUpdates = true;
				for (int s = 0; s < count; ++s)
				{
					if (task.wasCanceled())
						return Status::Cancelled;
					Status result = Status::Success;
					{
						// A subset's projection and backprojection move its share of the bar draw by draw, and
						// a Cancel stops them between two draws rather than after the subset.
						const detail::DrawsWithin draws(A, task, double(s) / count, double(s + 1) / count, detail::kProjectorCallsPerStep);
						// A failing or cancelled pre-event skips the step, and the post-event is
						// sent only after a successful step, so handlers do not see a half-done
						// subset as finished.
						result = sendEvent({EventHandler::PreSubIteration, i, s}, progress, subsets[size_t(s)]);
						if (result == Status::Success)
							result = step(subsets[size_t(s)]);
						if (result == Status::Success)
							result = sendEvent({EventHandler::PostSubIteration, i, s}, progress, subsets[size_t(s)]);
					}
					// Leaves the base loop as well, because it returns any status other than
					// Success.
					if (result != Status::Success)
						return result;
					task.incrementStep(1);
				}
				return Status::Success;
			},
			progress);
	}
}
