#include "ct/reconstruction/solvers/IterativeSolver.h"

#include "ct/reconstruction/operators/CBCTProjector.h"
#include "ct/reconstruction/solvers/ProjectorDraws.h"
#include "ct/reconstruction/solvers/SolverSupport.h"
#include "host/core/Log.h"
#include "host/core/ScopeGuard.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <optional>

namespace Ostrelan::CT
{
	IterativeSolver::IterativeSolver(OptimizationProblem& problem)
		: Solver(problem)
	{
	}

	IterativeSolver::~IterativeSolver() = default;

	Status IterativeSolver::runIterations(std::function<Status(int)> iteration, Progress* progress)
	{
		if (!iteration)
		{
			LOG_ERROR("CT.Solver", "The solver has no iteration to run.");
			return Status::InvalidInput;
		}
		SharedImageSet* measured = measuredSet();
		std::optional<Selection> saved;
		if (measured)
			saved = measured->selection();

		// Every iteration calls the projector with the same shapes: its work images are made once.
		const LinearOperator* A = detail::dataTermOperator(problemView());
		const CBCTProjector::KeepWorkImages keepWorkImages(dynamic_cast<const CBCTProjector*>(A));
		Progress::Task task(progress, maxIterations, "Solver...");
		task.displayUpdates = true;
		// Whatever the body selected on the measured set is undone on every way out, announced to observers.
		ScopeGuard restore([&] {
			task.close();
			if (measured)
				measured->setSelection(*saved);
		});

		for (int i = 0; i < maxIterations; ++i)
		{
			if (task.wasCanceled())
				return Status::Cancelled;
			Status status = Status::Success;
			{
				// An iteration over every frame is minutes on a real scan: its draws move the bar within the
				// iteration's share and a Cancel stops it between two (also those of a handler's evaluation).
				const double n = std::max(task.numSteps(), 1);
				const detail::DrawsWithin draws(A, task, i / n, (i + 1) / n, detail::kProjectorCallsPerStep);
				status = sendEvent({EventHandler::PreIteration, i, -1}, progress);
				if (status == Status::Success)
					status = iteration(i);
				if (status == Status::Success)
					status = sendEvent({EventHandler::PostIteration, i, -1}, progress);
			}
			if (status != Status::Success)
				return status;
			task.incrementStep(1);
		}
		// A cancel that came during the last iteration still counts: the caller asked to stop.
		return task.wasCanceled() ? Status::Cancelled : Status::Success;
	}
}
