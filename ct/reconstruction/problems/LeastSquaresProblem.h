#pragma once

#include "ct/reconstruction/problems/OptimizationProblem.h"

#include <memory>

namespace Ostrelan::CT
{
	/// The problem min_x 1/2 |A x - b|^2: an L2Pow2 data term and no regularisation term. x and b are
	/// borrowed and must outlive the problem; A is taken over (the caller's handle is empty afterwards).
	class LeastSquaresProblem : public OptimizationProblem
	{
	public:
		LeastSquaresProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& b);
		~LeastSquaresProblem() override;
	};
}
