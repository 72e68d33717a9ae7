#pragma once

#include "ct/reconstruction/problems/OptimizationProblem.h"

#include <memory>

namespace Ostrelan::CT
{
	/// The problem min_x 1/2 sum exp(-b) (A x - b)^2: a weighted squared L2 data term whose weights exp(-b)
	/// are read from the measured projections b, and no regularisation term. x and b are borrowed and must
	/// outlive the problem and every Hessian operator taken from it; A is taken over (empty afterwards).
	class StatisticallyWeightedLeastSquaresProblem : public OptimizationProblem
	{
	public:
		StatisticallyWeightedLeastSquaresProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& b);
		~StatisticallyWeightedLeastSquaresProblem() override;
	};
}
