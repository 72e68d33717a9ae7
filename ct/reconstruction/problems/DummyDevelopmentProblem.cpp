#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"

#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/L2Pow2.h"

namespace Ostrelan::CT
{
	// Should making the data term fail, A dies with the constructor's parameter: nothing leaks.
	DummyDevelopmentProblem::DummyDevelopmentProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& b)
		: OptimizationProblem(x, std::make_unique<L2Pow2>(std::move(A), &b), std::list<RegTermOwning>())
	{
	}

	DummyDevelopmentProblem::~DummyDevelopmentProblem() = default;
}
