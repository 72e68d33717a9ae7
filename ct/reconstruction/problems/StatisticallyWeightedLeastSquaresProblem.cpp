/*
 * Passes the base class one owned weighted data term; b feeds both its residual and its weight
 * expression, so b must already hold an image and later changes to it reach both.
 */
#include "ct/reconstruction/problems/StatisticallyWeightedLeastSquaresProblem.h"

#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/WeightedL2Pow2.h"

namespace Ostrelan::CT
{
	StatisticallyWeightedLeastSquaresProblem::StatisticallyWeightedLeastSquaresProblem(
		SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& b)
		: OptimizationProblem(x, std::make_unique<WeightedL2Pow2<StatisticalWeights>>(makeStatisticalWeights(b), std::move(A), &b),
			  std::list<RegTermOwning>())
	{
	}

	StatisticallyWeightedLeastSquaresProblem::~StatisticallyWeightedLeastSquaresProblem() = default;
}
