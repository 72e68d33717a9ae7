/*
 * Hands the base class an owned data term and an empty term list; while that stays empty,
 * gradients come straight from the data term.
 */
#include "ct/reconstruction/problems/LeastSquaresProblem.h"

#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/L2Pow2.h"

namespace Ostrelan::CT
{
	LeastSquaresProblem::LeastSquaresProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& b)
		: OptimizationProblem(x, std::make_unique<L2Pow2>(std::move(A), &b), std::list<RegTermOwning>())
	{
	}

	LeastSquaresProblem::~LeastSquaresProblem() = default;
}
