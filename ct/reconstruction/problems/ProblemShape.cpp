#include "ct/reconstruction/problems/ProblemShape.h"

#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/reconstruction/problems/L2Pow2.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"

namespace Ostrelan::CT::detail
{
	namespace
	{
		/// The data term, or null for a hand-made problem without one (which has no shape at all).
		const Functional* dataTermOf(const OptimizationProblem& problem)
		{
			return problem.hasDataTerm() ? &problem.dataTerm() : nullptr;
		}
	}

	bool hasLinearGradient(const OptimizationProblem& problem)
	{
		if (dynamic_cast<const DummyDevelopmentProblem*>(&problem))
			return false;
		bool linear = dynamic_cast<const L2Pow2*>(dataTermOf(problem)) != nullptr;
		for (const OptimizationProblem::RegTerm& term : problem.regTerms())
		{
			if (!linear)
				break;
			if (term.enabled)
				linear = dynamic_cast<const L2Pow2*>(term.functional) != nullptr;
		}
		return linear;
	}

	bool isIsotropicTV(const OptimizationProblem& problem)
	{
		// A switched-off total-variation term leaves a plain least-squares problem, which the solvers that
		// ask for this shape recognise through hasLinearGradient instead.
		const std::list<OptimizationProblem::RegTerm>& terms = problem.regTerms();
		return dynamic_cast<const L2Pow2*>(dataTermOf(problem)) != nullptr && terms.size() == 1 && terms.front().enabled &&
			   dynamic_cast<const IsotropicTV*>(terms.front().functional) != nullptr;
	}
}
