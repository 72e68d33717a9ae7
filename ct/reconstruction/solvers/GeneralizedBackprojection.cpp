/*
 * Backprojects the measured projections window by window, after an exchangeable filter, and sums
 * the results into the current solution. solveImpl first validates the problem and settings, then
 * backprojects a constant 1 to get the normalisation volume, then runs the window loop, and
 * finally divides if normalize is set. The normalisation volume and the frame count are taken
 * before the loop, while the measured set still has the caller's selection, so that they describe
 * the same frames as the sum. One small window container is refilled for each window.
 */
#include "ct/reconstruction/solvers/GeneralizedBackprojection.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/CBCTProjector.h"
#include "ct/reconstruction/operators/IdentityOperator.h"
#include "ct/reconstruction/operators/LaplaceOperator.h"
#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"
#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/solvers/BackprojectionWindows.h"
#include "ct/reconstruction/solvers/ExpressionCalls.h"
#include "ct/reconstruction/solvers/GeneralizedBackprojectionExpressions.h"
#include "ct/reconstruction/solvers/ProjectorDraws.h"
#include "ct/reconstruction/solvers/SolverSupport.h"
#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/lib/DataLogger.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kGeneralizedBackprojectionCategory = "CT.Solver.GeneralizedBackprojection";

		/// Voxel-index centre of the first image of x (half its dimensions).
		std::array<double, 3> volumeCentre(const SharedImageSet& x)
		{
			// Reads image 0, so x needs at least one frame; solveImpl checks this first. A volume
			// of 128 × 128 × 64 voxels gives (64, 64, 32).
			const ImageDescriptor d = x.get(0)->descriptor();
			return {d.width / 2.0, d.height / 2.0, d.slices / 2.0};
		}
	}

	// Without a data term the residual stays null, which solveImpl reports as InvalidInput.
	GeneralizedBackprojection::GeneralizedBackprojection(OptimizationProblem& problem)
		: Solver(problem)
		, m_residual(problem.hasDataTerm() ? problem.dataTerm().residual() : nullptr)
	{
		subsetSize.setAttribute("label", "Subset Size");
		filter.setParamType(PropertiesDetail::TypeChoice);
		// The names must stay in the order of the Filter enum, because the stored value is the
		// position in this list.
		filter.setAttribute("values", "Identity, Laplace, Ones, ForwardProjectCenterBall");
	}

	GeneralizedBackprojection::~GeneralizedBackprojection() = default;

	bool GeneralizedBackprojection::isCompatible(const OptimizationProblem& problem)
	{
		return dynamic_cast<const DummyDevelopmentProblem*>(&problem) != nullptr;
	}

	float GeneralizedBackprojection::defaultInitValue() const { return 0.f; }

	Status GeneralizedBackprojection::solveImpl(Progress* progress)
	{
		// A null residual and an operator of another type both end up as a null A, so one check
		// covers them.
		const CBCTProjector* A = m_residual ? dynamic_cast<const CBCTProjector*>(m_residual->A()) : nullptr;
		if (!A)
		{
			LOG_ERROR(kGeneralizedBackprojectionCategory, "Problem not suitable for GeneralizedBackprojection.");
			return Status::InvalidInput;
		}
		SharedImageSet* b = measuredSet();
		if (!b)
		{
			LOG_ERROR(kGeneralizedBackprojectionCategory, "The problem has no measured projections.");
			return Status::InvalidInput;
		}
		if (!Utils::isConeBeamData(*b))
		{
			LOG_ERROR(kGeneralizedBackprojectionCategory, "Input to GeneralizedBackprojection solver must have ConeBeamData type");
			return Status::InvalidInput;
		}
		const int frames = b->size();
		SharedImageSet& x = problemView().currentSolution();
		if (frames == 0 || x.size() == 0)
		{
			LOG_ERROR(kGeneralizedBackprojectionCategory, "GeneralizedBackprojection needs projections and a volume with at least one frame each.");
			return Status::InvalidInput;
		}
		if (!detail::checkSubsetSize(subsetSize, kGeneralizedBackprojectionCategory))
			return Status::InvalidInput;
		// Checked here because the switch in the loop sends every value it does not list to the
		// ball filter.
		const int chosenFilter = int(filter.value());
		if (chosenFilter < Identity || chosenFilter > ForwardProjectCenterBall)
		{
			LOG_ERROR(kGeneralizedBackprojectionCategory, "Unknown filter " << chosenFilter << " (0 Identity, 1 Laplace, 2 Ones, 3 ForwardProjectCenterBall)");
			return Status::InvalidInput;
		}

		x.uploadGl();
		b->uploadGl();
		detail::SelectionRestorer restoreB(*b, true);
		// An empty selection counts as all frames. The number is taken now because the loop
		// narrows the selection of b.
		const int used = detail::countSelectedFrames(b, Selection::EmptyIsAll);
		// A window never exceeds the set: a subset size of 100 on 60 frames becomes 60.
		const int s = std::min(int(subsetSize), frames);

		// Normalisation volume Aᵀ1 over the selected frames.
		const std::unique_ptr<SharedImageSet> ones = x.clone();
		ones->uploadGl();
		// A backprojection of every frame: it has a bar and stops at a Cancel.
		if (const Status status = detail::beforeIterations(A, progress, "Normalisation...",
				[&] { return detail::applyAdjointExpr(*A, ImageMath::Scalar<double>(1.0), *b, *ones); });
			status != Status::Success)
			return status;
		if (Log::isAccepted(1, kGeneralizedBackprojectionCategory) && 1 >= Log::g_globalLevel)
			DataLogger::addImage(*ones, "");

		const IdentityOperator identity(*b);
		const LaplaceOperator laplace(*b);
		// Sized by the window length s instead of the full frame count, and reused by all windows,
		// which bounds the memory for filtered projections.
		detail::SparseSharedImageSet window = detail::createSparseSharedImageSetContainer(*b, s, PixelType::Float, 0);
		window.container->uploadGl();
		SharedImageSet& w = *window.container;
		const ImageMath::Array<SharedImageSet> wLeaf(&w);
		// Makes the operator add its result to x instead of replacing it, so the starting content
		// of x stays part of the sum.
		const auto accumulate = detail::backprojectionAccumulation(x);
		const std::array<double, 3> centre = volumeCentre(x);

		const std::vector<std::vector<int>> windows = detail::backprojectionWindows(b->selection(), frames, s);
		const int count = int(windows.size());
		Progress::Task task(progress, count, "Reconstructing...");
		task.displayUpdates = true;
		// The ball filter projects before the window's backprojection.
		const int calls = chosenFilter == ForwardProjectCenterBall ? 2 : 1;
		for (int k = 0; k < count; ++k)
		{
			// A window whose frames are all unselected has nothing to add. It must be skipped,
			// since an empty selection would stand for every frame.
			if (windows[size_t(k)].empty())
				continue;
			if (task.wasCanceled())
				return Status::Cancelled;
			// The window's draws move its share of the bar, and a Cancel stops them between two.
			const detail::DrawsWithin draws(A, task, double(k) / count, double(k + 1) / count, calls);
			const Selection subset(windows[size_t(k)]);
			detail::SelectionRestorer restoreSubset(*b, true);
			// b and w get the same selection before the container is updated and the filter runs,
			// so filter and backprojection work on the same frames.
			b->setSelection(subset);
			w.setSelection(subset);
			detail::updateSparseSharedImageSet(window);
			Status status = Status::Success;
			// Identity and Laplace read the pixels of b. Ones and the ball write synthetic
			// projections, so the measured values do not enter; the ball depends on the
			// coordinates of x only, not on the sum growing in it.
			switch (chosenFilter)
			{
				case Identity: status = identity.apply(*b, w); break;
				case Laplace: status = laplace.apply(*b, w); break;
				case Ones: status = detail::applyExpr(identity, ImageMath::Scalar<double>(1.0), *b, w); break;
				default: status = detail::applyExpr(*A, detail::centreBall(x, centre), x, w); break;
			}
			if (status != Status::Success)
				return status;
			// From the first window on, x is changed in place: a later failure or cancel leaves it
			// with the windows done so far, not normalised.
			status = detail::applyAdjointExpr(*A, wLeaf, w, x, accumulate);
			if (status != Status::Success)
				return status;
			task.setCurrentStep(k);
			if (task.wasCanceled())
				return Status::Cancelled;
		}
		task.close();

		if (normalize)
		{
			ImageMath::Array<SharedImageSet> out(&x);
			// Divides x by N / n, N being the backprojected ones and n the frames used. With x =
			// 30, N = 60 and n = 20 the divisor is 3 and the voxel becomes 10; where N is 0 the
			// voxel becomes 0.
			if (!detail::backprojectionNormalisation(x, *ones, used).uniquePolyWrapper()->tryEvalInto(out))
			{
				LOG_ERROR(kGeneralizedBackprojectionCategory, "Failed to normalise the backprojection");
				return Status::Failure;
			}
		}
		return Status::Success;
	}
}
