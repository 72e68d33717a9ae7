/*
 * Forwards each application to the owned operator with the two directions crossed, passing
 * operands, update and returned status through unchanged. Settings go to that operator as well, so
 * the wrapper keeps none of its own.
 */
#include "ct/reconstruction/operators/LinearOperatorAdjointWrapper.h"

#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		// Lets the null test run inside the base initialiser, ahead of the constructor body.
		const LinearOperator& checked(const std::unique_ptr<LinearOperator>& op)
		{
			if (!op)
				throw std::invalid_argument("The adjoint of a missing operator cannot be formed");
			return *op;
		}
	}

	// The base is initialised before m_op, so op still owns the operator while its references are
	// read. The two arguments may be evaluated in either order, hence the second has its own null
	// test.
	LinearOperatorAdjointWrapper::LinearOperatorAdjointWrapper(std::unique_ptr<LinearOperator> op)
		: LinearOperator(checked(op).rangeRef(), op ? op->domainRef() : nullptr)
		, m_op(std::move(op))
	{
	}

	LinearOperatorAdjointWrapper::~LinearOperatorAdjointWrapper() { m_op.reset(); }

	Status LinearOperatorAdjointWrapper::apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		return m_op->applyAdjoint(x, y, update);
	}

	Status LinearOperatorAdjointWrapper::apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		return m_op->applyAdjoint(input, x, y, update);
	}

	Status LinearOperatorAdjointWrapper::applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		return m_op->apply(x, y, update);
	}

	Status LinearOperatorAdjointWrapper::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		return m_op->apply(input, x, y, update);
	}

	std::unique_ptr<LinearOperator> LinearOperatorAdjointWrapper::clone() const
	{
		return std::make_unique<LinearOperatorAdjointWrapper>(m_op->clone());
	}

	void LinearOperatorAdjointWrapper::configure(const Properties* properties) { m_op->configure(properties); }

	void LinearOperatorAdjointWrapper::configuration(Properties* properties) const { m_op->configuration(properties); }
}
