#include "ct/reconstruction/solvers/MLEM.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/solvers/ExpressionCalls.h"
#include "ct/reconstruction/solvers/MlemExpressions.h"
#include "ct/reconstruction/solvers/ProjectorDraws.h"
#include "ct/reconstruction/solvers/SolverSupport.h"
#include "host/core/Log.h"
#include "host/lib/Progress.h"
#include "host/lib/Selection.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kMLEMCategory = "CT.Solver.MLEM";

		/// The ratio takes negative measurements as 0; say so once per solve when there are any. A scan of
		/// every frame on the CPU: it stops at a Cancel (the iterations then see it first).
		void warnAboutNegativeMeasurements(const SharedImageSet& b, const Selection& used, const Progress* progress)
		{
			double lowest = 0.0;
			for (int frame : used.selectedIndices(b.size(), Selection::EmptyIsAll))
			{
				if (progress && progress->wasCanceled())
					return;
				if (const SharedImage* image = b.get(frame))
				{
					const Eigen::VectorXd m = ImageMath::Array<const SharedImage>(image).min();
					if (m.size() > 0)
						lowest = std::min(lowest, m.minCoeff());
				}
			}
			if (lowest < 0.0)
				LOG_WARN(kMLEMCategory, "The measured projections hold negative values (down to "
										<< lowest << "); MLEM takes them as 0, since its update is defined for non-negative data.");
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
		const detail::OrderedSubsetStart start = detail::startOrderedSubsetSolve("MLEM", isCompatible(m_problem), problemView(), measuredSet(),
			subsetSize, [this](Status* status) { return createSubSetSelection(measuredSet(), status); });
		if (start.status != Status::Success)
			return start.status;
		const LinearOperator* A = start.A;
		SharedImageSet* b = start.b;
		const std::vector<Selection>& subsets = start.subsets;
		const Selection& used = start.used;

		SharedImageSet& x = problemView().currentSolution();
		x.uploadGl();
		const std::unique_ptr<SharedImageSet> sens = x.clone();
		sens->uploadGl();
		// Aᵀ1 over every frame used costs as much as half an iteration: it has a bar and stops at a Cancel.
		Status status = detail::beforeIterations(A, progress, "Sensitivity...", [&] { return detail::backprojectOnes(*A, *b, used, *sens); });
		if (status != Status::Success)
			return status;

		// The window holds one float image per frame of the largest subset.
		detail::SparseSharedImageSet window =
			detail::createSparseSharedImageSetContainer(*b, detail::largestSize(subsets), PixelType::Float, 0);
		window.container->uploadGl();
		SharedImageSet& w = *window.container;

		warnAboutNegativeMeasurements(*b, used, progress);

		double scale = 0.0;
		const auto ratio = detail::mlemRatio(*b);
		const auto update = detail::mlemUpdate(x, *sens, scale);
		const ImageMath::Array<SharedImageSet> xLeaf(&x);
		const ImageMath::Array<SharedImageSet> wLeaf(&w);
		const double usedFrames = double(used.size());

		return runIterations(
			[&](const Selection& subset) {
				const detail::SubsetWindowSelection selected(window, *b, subset);
				const Status forward = detail::applyExpr(*A, xLeaf, x, w, ratio);
				if (forward != Status::Success)
					return forward;
				scale = usedFrames / double(subset.size());
				return detail::applyAdjointExpr(*A, wLeaf, w, x, update);
			},
			progress);
	}
}
