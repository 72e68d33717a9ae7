#include "ct/reconstruction/solvers/SART.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/solvers/ExpressionCalls.h"
#include "ct/reconstruction/solvers/SartExpressions.h"
#include "ct/reconstruction/solvers/SolverSupport.h"
#include "host/core/Log.h"
#include "host/core/Signal.h"
#include "host/lib/SharedImageSet.h"

#include <exception>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kCategory = "CT.Solver.SART";

		/// The column sums Aᵀ1 over the frames the subsets cover, into a clone of x (every frame of it).
		Status columnSums(const LinearOperator& A, SharedImageSet& b, const Selection& used, SharedImageSet& columns)
		{
			ImageMath::Array<SharedImageSet>(&columns).assign(ImageMath::Scalar<double>(0.0));
			detail::SelectionRestorer keep(b, true);
			b.setSelection(used);
			return detail::applyAdjointExpr(A, ImageMath::Scalar<double>(1.0), b, columns);
		}
	}

	SART::SART(OptimizationProblem& problem)
		: IterativeOSSolver(problem)
		, m_problem(problem)
	{
	}

	SART::~SART() = default;

	bool SART::isCompatible(const OptimizationProblem& problem) { return detail::isOrderedSubsetLeastSquares(problem); }

	float SART::defaultInitValue() const { return 0.f; }

	Status SART::solveImpl(Progress* progress)
	{
		const LinearOperator* A = detail::dataTermOperator(problemView());
		SharedImageSet* b = measuredSet();
		if (!isCompatible(m_problem) || !A || !b)
		{
			LOG_ERROR(kCategory, "Problem not suitable for SART.");
			return Status::InvalidInput;
		}
		if (!detail::checkSubsetSize(subsetSize, kCategory))
			return Status::InvalidInput;
		Status status = Status::Success;
		const std::vector<Selection> subsets = createSubSetSelection(b, &status);
		if (status != Status::Success)
			return status;
		// Every way out puts x's selection back; the subset loop restores b's.
		SharedImageSet& x = problemView().currentSolution();
		detail::SelectionRestorer restoreX(x, false);
		const Selection saved = restoreX.saved();
		const Selection used = detail::unionOf(subsets);

		x.uploadGl();
		const ImageMath::Array<SharedImageSet> xLeaf(&x);
		x.setSelection(Selection());
		const std::unique_ptr<SharedImageSet> columns = x.clone();
		columns->uploadGl();
		status = columnSums(*A, *b, used, *columns);
		if (status != Status::Success)
		{
			LOG_ERROR(kCategory, "Failed to compute column sums");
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
				detail::SelectionRestorer restoreWindow(w, false);
				{
					SignalBlocker block(w.signalSelectionChanged);
					w.setSelection(subset);
				}
				b->setSelection(subset);
				detail::updateSparseSharedImageSet(window);
				Status result = detail::applyExpr(*A, detail::sartForwardInput(xLeaf), x, w, forwardUpdate);
				if (result != Status::Success)
				{
					LOG_ERROR(kCategory, "Failed to apply forwards operator");
					return result;
				}
				x.setSelection(saved);
				scale = usedFrames / double(subset.size());
				result = detail::applyAdjointExpr(*A, backwardInput, w, x, backwardUpdate);
				if (result != Status::Success)
					LOG_ERROR(kCategory, "Failed to apply backwards operator");
				return result;
			},
			progress);
	}
}
