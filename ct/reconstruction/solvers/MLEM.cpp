#include "ct/reconstruction/solvers/MLEM.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/solvers/ExpressionCalls.h"
#include "ct/reconstruction/solvers/MlemExpressions.h"
#include "ct/reconstruction/solvers/SolverSupport.h"
#include "host/core/Log.h"
#include "host/core/Signal.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kCategory = "CT.Solver.MLEM";

		/// The sensitivity Aᵀ1 over the frames the subsets cover, into a clone of x.
		Status sensitivity(const LinearOperator& A, SharedImageSet& b, const Selection& used, SharedImageSet& sens)
		{
			ImageMath::Array<SharedImageSet>(&sens).assign(ImageMath::Scalar<double>(0.0));
			detail::SelectionRestorer keep(b, true);
			b.setSelection(used);
			return detail::applyAdjointExpr(A, ImageMath::Scalar<double>(1.0), b, sens);
		}
	}

	MLEM::MLEM(OptimizationProblem& problem)
		: IterativeOSSolver(problem)
		, m_problem(problem)
	{
	}

	MLEM::~MLEM() = default;

	bool MLEM::isCompatible(const OptimizationProblem& problem) { return detail::isOrderedSubsetLeastSquares(problem); }

	float MLEM::defaultInitValue() const { return 1.f; }

	Status MLEM::solveImpl(Progress* progress)
	{
		const LinearOperator* A = detail::dataTermOperator(problemView());
		SharedImageSet* b = measuredSet();
		if (!isCompatible(m_problem) || !A || !b)
		{
			LOG_ERROR(kCategory, "Problem not suitable for MLEM.");
			return Status::InvalidInput;
		}
		if (!detail::checkSubsetSize(subsetSize, kCategory))
			return Status::InvalidInput;
		Status status = Status::Success;
		const std::vector<Selection> subsets = createSubSetSelection(b, &status);
		if (status != Status::Success)
			return status;
		const Selection used = detail::unionOf(subsets);

		SharedImageSet& x = problemView().currentSolution();
		x.uploadGl();
		const std::unique_ptr<SharedImageSet> sens = x.clone();
		sens->uploadGl();
		status = sensitivity(*A, *b, used, *sens);
		if (status != Status::Success)
			return status;

		// The window holds one float image per frame of the largest subset.
		detail::SparseSharedImageSet window =
			detail::createSparseSharedImageSetContainer(*b, detail::largestSize(subsets), PixelType::Float, 0);
		window.container->uploadGl();
		SharedImageSet& w = *window.container;

		double scale = 0.0;
		const auto ratio = detail::mlemRatio(*b);
		const auto update = detail::mlemUpdate(x, *sens, scale);
		const ImageMath::Array<SharedImageSet> xLeaf(&x);
		const ImageMath::Array<SharedImageSet> wLeaf(&w);
		const double usedFrames = double(used.size());

		return runIterations(
			[&](const Selection& subset) {
				detail::SelectionRestorer restoreWindow(w, false);
				{
					SignalBlocker block(w.signalSelectionChanged);
					w.setSelection(subset);
				}
				b->setSelection(subset);
				detail::updateSparseSharedImageSet(window);
				const Status forward = detail::applyExpr(*A, xLeaf, x, w, ratio);
				if (forward != Status::Success)
					return forward;
				scale = usedFrames / double(subset.size());
				return detail::applyAdjointExpr(*A, wLeaf, w, x, update);
			},
			progress);
	}
}
