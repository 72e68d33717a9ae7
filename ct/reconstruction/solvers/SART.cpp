/*
 * Reconstructs a volume by additive corrections, one subset of projections at a time. The solve
 * first checks the problem and obtains the subsets, then backprojects ones to get the column sums,
 * and builds its expressions once for all subsets. Each subset then makes a forward call that
 * fills the window w with residual and row sums, and an adjoint call that reads w to correct x, so
 * the two calls cannot be swapped.
 */
#include "ct/reconstruction/solvers/SART.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/solvers/ExpressionCalls.h"
#include "ct/reconstruction/solvers/ProjectorDraws.h"
#include "ct/reconstruction/solvers/SartExpressions.h"
#include "ct/reconstruction/solvers/SolverSupport.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <exception>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kSARTCategory = "CT.Solver.SART";
	}

	SART::SART(OptimizationProblem& problem)
		: IterativeOSSolver(problem)
		, m_problem(problem)
	{
	}

	SART::~SART() = default;

	bool SART::isCompatible(const OptimizationProblem& problem) { return detail::isOrderedSubsetLeastSquares(problem); }

	// Zero works as a start because corrections are added; a multiplicative update such as MLEM's
	// could never leave it.
	float SART::defaultInitValue() const { return 0.f; }

	Status SART::solveImpl(Progress* progress)
	{
		const detail::OrderedSubsetStart start = detail::startOrderedSubsetSolve("SART", isCompatible(m_problem), problemView(), measuredSet(),
			subsetSize, [this](Status* status) { return createSubSetSelection(measuredSet(), status); });
		if (start.status != Status::Success)
			return start.status;
		const LinearOperator* A = start.A;
		SharedImageSet* b = start.b;
		const std::vector<Selection>& subsets = start.subsets;
		const Selection& used = start.used;
		// Every way out puts x's selection back; the subset loop restores b's.
		SharedImageSet& x = problemView().currentSolution();
		detail::SelectionRestorer restoreX(x, false);
		const Selection saved = restoreX.saved();

		x.uploadGl();
		const ImageMath::Array<SharedImageSet> xLeaf(&x);
		// The selection is cleared before the column sums are set up, so that they are not limited
		// to the part of x the caller selected.
		x.setSelection(Selection());
		const std::unique_ptr<SharedImageSet> columns = x.clone();
		columns->uploadGl();
		// Aᵀ1 over every frame used costs as much as half an iteration: it has a bar and stops at a Cancel.
		Status status = detail::beforeIterations(A, progress, "Column sums...", [&] { return detail::backprojectOnes(*A, *b, used, *columns); });
		if (status != Status::Success)
		{
			// A cancel is passed on as a status but not logged as an error.
			if (status != Status::Cancelled)
				LOG_ERROR(kSARTCategory, "Failed to compute column sums");
			return status;
		}

		// The window holds two-channel float images for the largest subset (residual, row sums).
		detail::SparseSharedImageSet window =
			detail::createSparseSharedImageSetContainer(*b, detail::largestSize(subsets), PixelType::Float, 2);
		window.container->uploadGl();
		SharedImageSet& w = *window.container;

		double scale = 0.0;
		const auto forwardUpdate = detail::sartForwardUpdate(*b);
		const auto backwardInput = detail::sartBackwardInput(w);
		const auto backwardUpdate = detail::sartBackwardUpdate(xLeaf, scale, *columns);
		const double usedFrames = double(used.size());

		return runIterations(
			[&](const Selection& subset) {
				x.setSelection(Selection());
				// Has to outlive both operator calls, since the adjoint reads the window under the
				// same subset that the forward call filled it for.
				const detail::SubsetWindowSelection selected(window, *b, subset);
				Status result = detail::applyExpr(*A, detail::sartForwardInput(xLeaf), x, w, forwardUpdate);
				if (result != Status::Success)
				{
					if (result != Status::Cancelled)
						LOG_ERROR(kSARTCategory, "Failed to apply forwards operator");
					return result;
				}
				x.setSelection(saved);
				// Set before the adjoint call because backwardUpdate was built around this
				// variable while it was still 0. With 360 frames used and 20 in the subset, the
				// correction is scaled by 18.
				scale = usedFrames / double(subset.size());
				result = detail::applyAdjointExpr(*A, backwardInput, w, x, backwardUpdate);
				if (result != Status::Success && result != Status::Cancelled)
					LOG_ERROR(kSARTCategory, "Failed to apply backwards operator");
				return result;
			},
			progress);
	}
}
