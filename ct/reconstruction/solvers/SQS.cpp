#include "ct/reconstruction/solvers/SQS.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"
#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/solvers/ProjectorDraws.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <exception>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kSQSCategory = "CT.Solver.SQS";

		/// Whether the Hessian of the functional can be formed (the total variations refuse by throwing).
		bool hasHessian(const Functional& functional, const SharedImageSet& x)
		{
			try
			{
				functional.hessian(x);
				return true;
			}
			catch (const std::exception&)
			{
				return false;
			}
		}

		/// D <- H 1 on every frame of D, then D <- 1 / D where D is not 0 and 0 elsewhere.
		Status inverseDenominator(const OptimizationProblem& problem, const SharedImageSet& x, SharedImageSet& denominator, Progress* progress)
		{
			ImageMath::Array<SharedImageSet> d(&denominator);
			d.assign(ImageMath::Scalar<double>(0.0));
			std::unique_ptr<LinearOperator> H;
			try
			{
				H = problem.hessian();
			}
			catch (const std::exception& e)
			{
				LOG_ERROR(kSQSCategory, "The problem's Hessian is not available: " << e.what());
				return Status::InvalidInput;
			}
			if (H)
			{
				// H 1 projects and backprojects every frame (through copies of the projector, which are told
				// to report): it has a bar and stops at a Cancel.
				const Status status = detail::beforeIterations(H.get(), progress, "Denominator...",
					[&] { return H->apply(ImageMath::Scalar<double>(1.0).polyWrapper(), x, denominator, nullptr); });
				if (status != Status::Success)
					return status;
			}
			else
				d.assign(ImageMath::Scalar<double>(1.0));
			d.assign(ImageMath::select(d != 0.0, 1.0 / d, ImageMath::Scalar<double>(0.0)));
			return Status::Success;
		}
	}

	SQS::SQS(OptimizationProblem& problem)
		: IterativeOSSolver(problem)
	{
	}

	SQS::~SQS() = default;

	bool SQS::isCompatible(const OptimizationProblem& problem)
	{
		if (dynamic_cast<const DummyDevelopmentProblem*>(&problem))
			return false;
		if (!problem.hasDataTerm() || !problem.dataTerm().residual() || !problem.dataTerm().residual()->b())
			return false;
		const SharedImageSet& x = problem.currentSolution();
		if (!hasHessian(problem.dataTerm(), x))
			return false;
		const auto& terms = problem.regTerms();
		// A single isotropic total variation is handed to AsdPocs and never enters the Hessian.
		if (terms.size() == 1 && dynamic_cast<const IsotropicTV*>(terms.front().functional))
			return true;
		for (const OptimizationProblem::RegTerm& term : terms)
			if (term.enabled && (!term.functional || !hasHessian(*term.functional, x)))
				return false;
		return true;
	}

	Status SQS::solveImpl(Progress* progress)
	{
		SharedImageSet* measured = measuredSet();
		if (!measured || measured->size() == 0)
		{
			LOG_ERROR(kSQSCategory, "The problem has no measured projections.");
			return Status::InvalidInput;
		}
		const OptimizationProblem& problem = problemView();
		SharedImageSet& x = problemView().currentSolution();
		x.uploadGl();

		// 1 / D in float, on every frame whatever x's selection.
		const std::unique_ptr<SharedImageSet> inverseD = detail::cloneContainer(x, PixelType::Float, 0);
		inverseD->setSelection(Selection());
		inverseD->uploadGl();
		if (const Status status = inverseDenominator(problem, x, *inverseD, progress); status != Status::Success)
			return status;

		const double frames = double(measured->size());
		return runIterations(
			[&](const Selection& subset) {
				measured->setSelection(subset);
				const double scale = frames / double(subset.size());
				const ImageMath::Array<SharedImageSet> xLeaf(&x);
				const ImageMath::Array<SharedImageSet> inverseDLeaf(inverseD.get());
				const auto update = xLeaf - ImageMath::Scalar<double>(scale) * (ImageMath::Variable() * inverseDLeaf);
				return problem.gradient(x, &subset, update.sharedPolyWrapper().get());
			},
			progress);
	}
}
