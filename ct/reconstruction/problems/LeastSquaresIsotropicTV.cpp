/*
 * Supplies the base class with an owned L2Pow2 data term and a one-element list holding the
 * total-variation term; value, gradient and Hessian are then formed by the base class.
 */
#include "ct/reconstruction/problems/LeastSquaresIsotropicTV.h"

#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/reconstruction/problems/L2Pow2.h"

namespace Ostrelan::CT
{
	namespace
	{
		std::list<OptimizationProblem::RegTermOwning> totalVariationTerm(const SharedImageSet& x)
		{
			// RegTermOwning holds a unique_ptr and cannot be copied, so the list is filled by
			// moving instead of from a braced list.
			std::list<OptimizationProblem::RegTermOwning> terms;
			terms.push_back(OptimizationProblem::RegTermOwning{LeastSquaresIsotropicTV::defaultFactor, std::make_unique<IsotropicTV>(x)});
			return terms;
		}
	}

	LeastSquaresIsotropicTV::LeastSquaresIsotropicTV(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& b)
		: OptimizationProblem(x, std::make_unique<L2Pow2>(std::move(A), &b), totalVariationTerm(x))
	{
	}

	LeastSquaresIsotropicTV::~LeastSquaresIsotropicTV() = default;
}
