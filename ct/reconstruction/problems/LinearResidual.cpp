#include "ct/reconstruction/problems/LinearResidual.h"

#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/ResidualAssignment.h"

namespace Ostrelan::CT
{
	LinearResidual::LinearResidual(std::unique_ptr<LinearOperator> A, SharedImageSet* b)
		: m_A(std::move(A))
		, m_b(b)
	{
	}

	LinearResidual::~LinearResidual() = default;

	Status LinearResidual::eval(const SharedImageSet& x, SharedImageSet& out) const
	{
		Status status = Status::Success;
		if (m_A)
			status = m_A->apply(x, out, nullptr);
		else if (!detail::copyInto(x, out))
			status = Status::Failure;
		// b is taken off even after a failed apply, so that out never holds a bare A x that could pass for
		// a residual; the status tells the caller not to trust it.
		if (m_b && !detail::subtractFrom(out, *m_b) && status == Status::Success)
			status = Status::Failure;
		return status;
	}
}
