#pragma once

#include "ct/reconstruction/problems/OptimizationProblem.h"

#include <memory>

namespace Ostrelan::CT
{
	/// A plain least-squares problem (L2Pow2 data term, no regularisation term) that differs from
	/// LeastSquaresProblem in its type alone: the solvers that need a linear least-squares problem refuse
	/// it, and the development solver accepts only it. It is deliberately not in the problem registry.
	/// x and b are borrowed and must outlive the problem; A is taken over.
	class DummyDevelopmentProblem : public OptimizationProblem
	{
	public:
		DummyDevelopmentProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& b);
		~DummyDevelopmentProblem() override;
	};
}
