/*
 * Solves the normal equations of a least-squares problem by conjugate gradients. solveImpl refuses
 * unsuitable problems, uploads the volume and the measured set, and fills a Recurrence whose setUp
 * forms the first residual, search direction and ρ; runIterations then calls iterate once per
 * iteration. Each step reads the p, r and ρ left by the step before it, so setUp must succeed
 * first and the updates inside a step must keep their order. An empty or mis-sized vector of sums
 * is how a failed reduction is noticed.
 */
#include "ct/reconstruction/solvers/CG.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/ProblemShape.h"
#include "ct/reconstruction/solvers/ConjugateGradientVectors.h"
#include "ct/reconstruction/solvers/ProjectorDraws.h"
#include "ct/reconstruction/solvers/SolverSupport.h"
#include "host/core/Log.h"
#include "host/core/LogAndRefuse.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kCGCategory = "CT.Solver.CG";

		using SetLeaf = ImageMath::Array<SharedImageSet>;

		/// A float work set shaped like the source, on the GPU, its selected frames set to 0.
		std::unique_ptr<SharedImageSet> zeroedClone(const SharedImageSet& source)
		{
			std::unique_ptr<SharedImageSet> set = detail::cloneContainer(source, PixelType::Float, 0);
			set->uploadGl();
			SetLeaf(set.get()).assign(ImageMath::Scalar<double>(0.0));
			return set;
		}

		/// q / d per channel, 0 where d is 0 or the quotient is not finite (a channel that has converged).
		Eigen::VectorXd safeQuotient(const Eigen::VectorXd& q, const Eigen::VectorXd& d)
		{
			// d needs at least as many entries as q; iterate checks the sizes before each call.
			// For example q = (6, 5) and d = (3, 0) give (2, 0), so the second channel stands
			// still while the first goes on.
			Eigen::VectorXd out = Eigen::VectorXd::Zero(q.size());
			for (int c = 0; c < q.size(); ++c)
			{
				const double v = d[c] != 0.0 ? q[c] / d[c] : 0.0;
				out[c] = std::isfinite(v) ? v : 0.0;
			}
			return out;
		}

		/// A projector call that did not succeed: a Cancel ends the solve without an error, anything else is
		/// logged.
		Status projectorFailed(Status status, const char* what)
		{
			return status == Status::Cancelled ? status : logAndRefuse(status, kCGCategory, what);
		}

		/// The state of one solve: the vectors of the recurrence and ρ per channel.
		struct Recurrence
		{
			const LinearOperator& A;
			SharedImageSet& b;
			SharedImageSet& x;
			std::unique_ptr<SharedImageSet> r, p, q, g, t0;
			Eigen::VectorXd rho;
			bool converged = false;

			/// r = Aᵀ(b − A x), p = r, ρ = r·r.
			Status setUp()
			{
				// The residual is built as Aᵀb − AᵀA x: t0 takes A x, q takes AᵀA x and g takes
				// Aᵀb. iterate later reuses q for AᵀA p.
				t0 = zeroedClone(b);
				if (const Status s = A.apply(SetLeaf(&x).polyWrapper(), x, *t0, nullptr); s != Status::Success)
					return projectorFailed(s, "Failed to apply forwards operator");
				q = zeroedClone(x);
				if (const Status s = A.applyAdjoint(SetLeaf(t0.get()).polyWrapper(), *t0, *q, nullptr); s != Status::Success)
					return projectorFailed(s, "Failed to apply backwards operator");
				g = zeroedClone(x);
				if (const Status s = A.applyAdjoint(ImageMath::Array<const SharedImageSet>(&b).polyWrapper(), b, *g, nullptr); s != Status::Success)
					return projectorFailed(s, "Failed to apply backwards operator");
				r = detail::cloneContainer(x, PixelType::Float, 0);
				r->uploadGl();
				p = detail::cloneContainer(x, PixelType::Float, 0);
				p->uploadGl();
				SetLeaf pLeaf(p.get());
				// A coefficient vector of length one serves every channel, so this is r = g − q
				// whatever the channel count. The second half copies r into p, since the first
				// search direction is the residual itself.
				if (!detail::addScaled(*r, *g, Eigen::VectorXd::Constant(1, -1.0), *q) || !SetLeaf(r.get()).uniquePolyWrapper()->tryEvalInto(pLeaf))
					return logAndRefuse(Status::Failure, kCGCategory, "Failed to form the residual of the normal equations");
				rho = detail::selectedSquaredNorm(*r);
				if (rho.size() == 0)
					return logAndRefuse(Status::Failure, kCGCategory, "Failed to sum the residual");
				// ρ is exactly 0 in every channel only if the starting x already solves the normal
				// equations; iterate then returns without touching x.
				converged = (rho.array() == 0.0).all();
				return Status::Success;
			}

			/// One conjugate-gradient step.
			Status iterate()
			{
				// The outer loop still runs to its iteration limit, but from here on each call
				// costs no projection.
				if (converged)
					return Status::Success;
				const std::unique_ptr<SharedImageSet> t = detail::cloneContainer(b, PixelType::Float, 0);
				t->uploadGl();
				if (const Status s = A.apply(SetLeaf(p.get()).polyWrapper(), *p, *t, nullptr); s != Status::Success)
					return projectorFailed(s, "Failed to apply forwards operator");
				if (const Status s = A.applyAdjoint(SetLeaf(t.get()).polyWrapper(), *t, *q, nullptr); s != Status::Success)
					return projectorFailed(s, "Failed to apply backwards operator");
				// p·q equals |A p|², because q = AᵀA p. An empty result from a failed sum differs
				// in size from ρ and is caught below.
				const Eigen::VectorXd delta = detail::selectedDot(*p, *q);
				if (delta.size() != rho.size())
					return logAndRefuse(Status::Failure, kCGCategory, "Failed to sum the search direction");
				const Eigen::VectorXd alpha = safeQuotient(rho, delta);
				// No channel would move any more, so x and r are left as they are and the
				// remaining iterations are skipped.
				if ((alpha.array() == 0.0).all())
				{
					converged = true;
					return Status::Success;
				}
				// Both updates use the same α and the old p. One-voxel example with A = 2, b = 6,
				// x = 0: r = p = 12, ρ = 144, q = 48, p·q = 576, α = 0.25, so x becomes 3 and r
				// becomes 0.
				if (!detail::addScaled(x, x, alpha, *p) || !detail::addScaled(*r, *r, -alpha, *q))
					return logAndRefuse(Status::Failure, kCGCategory, "Failed to update the solution");
				// β needs ρ from before the residual update, so it is kept before being
				// overwritten.
				const Eigen::VectorXd rhoOld = rho;
				rho = detail::selectedSquaredNorm(*r);
				if (rho.size() != rhoOld.size())
					return logAndRefuse(Status::Failure, kCGCategory, "Failed to sum the residual");
				if (!detail::addScaled(*p, *r, safeQuotient(rho, rhoOld), *p))
					return logAndRefuse(Status::Failure, kCGCategory, "Failed to update the search direction");
				return Status::Success;
			}
		};
	}

	CG::CG(OptimizationProblem& problem)
		: IterativeSolver(problem)
		, m_problem(problem)
	{
	}

	CG::~CG() = default;

	bool CG::isCompatible(const OptimizationProblem& problem)
	{
		// The recurrence needs a gradient linear in x, and r holds the data term alone: an enabled
		// regulariser would add a part to the gradient that r never sees.
		return detail::hasLinearGradient(problem) && detail::noEnabledRegularisation(problem);
	}

	// From x = 0 the first residual is simply Aᵀb. Other starting volumes work too, because setUp
	// projects x.
	float CG::defaultInitValue() const { return 0.f; }

	Status CG::solveImpl(Progress* progress)
	{
		const LinearOperator* A = detail::dataTermOperator(problemView());
		SharedImageSet* b = measuredSet();
		if (!isCompatible(m_problem) || !A || !b)
		{
			LOG_ERROR(kCGCategory, "Problem not suitable for CG.");
			return Status::InvalidInput;
		}
		SharedImageSet& x = problemView().currentSolution();
		x.uploadGl();
		b->uploadGl();
		// The braces follow the member order: the five work sets start as null and ρ empty until
		// setUp fills them, and converged keeps its default of false.
		Recurrence cg{*A, *b, x, {}, {}, {}, {}, {}, {}};
		// The first residual takes three projector calls over every frame, as long as one and a half
		// iterations: it has a bar and stops at a Cancel.
		if (const Status status = detail::beforeIterations(A, progress, "Initial residual...", [&] { return cg.setUp(); });
			status != Status::Success)
			return status;
		return runIterations([&](int) { return cg.iterate(); }, progress);
	}
}
