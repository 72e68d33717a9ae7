/*
 * Combines two owned operators into one that applies their sum or their product, forwards or
 * adjoint. The expression forms of apply and applyAdjoint choose by mode: a product feeds one
 * operand's result to the other, while a sum runs both on the same input and gathers the results
 * in one output. An update expression is held back until the final result exists, or given to both
 * runs of a sum when no separate accumulation is needed. The free operators build such nodes and
 * treat a null operand as the identity.
 */
#include "ct/reconstruction/operators/LinearOperatorTreeNode.h"

#include "ct/data/UpdateExpressionUtils.h"
#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/DiagonalOperatorTpl.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		// Called while the base class is initialised, so a missing operand throws before either
		// pointer has been moved into the node.
		const SharedImageSet* domainOf(const std::unique_ptr<LinearOperator>& op)
		{
			if (!op)
				throw std::invalid_argument("An operator tree node needs two operators");
			return op->domainRef();
		}

		const SharedImageSet* rangeOf(const std::unique_ptr<LinearOperator>& op)
		{
			if (!op)
				throw std::invalid_argument("An operator tree node needs two operators");
			return op->rangeRef();
		}

		/// Runs the operand's expression form in the given direction.
		Status run(const LinearOperator& op, bool adjoint, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update)
		{
			return adjoint ? op.applyAdjoint(input, x, y, update) : op.apply(input, x, y, update);
		}

		std::unique_ptr<LinearOperator> identity(const SharedImageSet* domain, const SharedImageSet* range, double value)
		{
			return std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<double>>>(ImageMath::Scalar<double>(value), domain, range);
		}
	}

	// The base is initialised before the members, so both operands are still in the parameters
	// when their sets are read; the moves follow.
	LinearOperatorTreeNode::LinearOperatorTreeNode(std::unique_ptr<LinearOperator> first, std::unique_ptr<LinearOperator> second, CompositionMode mode)
		: LinearOperatorEvalInputExpr<0>(domainOf(second), rangeOf(first))
		, m_first(std::move(first))
		, m_second(std::move(second))
		, m_mode(mode)
	{
	}

	LinearOperatorTreeNode::~LinearOperatorTreeNode()
	{
		m_intermediate.reset();
		m_second.reset();
		m_first.reset();
	}

	Status LinearOperatorTreeNode::apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		if (m_mode == Product)
			return applyProduct(false, input, x, y, update);
		if (m_mode == Sum)
			return applySum(false, input, x, y, update);
		// Reached only with a mode value outside the enumeration; y is not touched.
		return Status::Failure;
	}

	Status LinearOperatorTreeNode::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		if (m_mode == Product)
			return applyProduct(true, input, x, y, update);
		if (m_mode == Sum)
			return applySum(true, input, x, y, update);
		return Status::Failure;
	}

	Status LinearOperatorTreeNode::applyProduct(bool adjoint, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		// Forwards the second operand runs first and the first reads its result; backwards the other way.
		const LinearOperator& inner = adjoint ? *m_first : *m_second;
		const LinearOperator& outer = adjoint ? *m_second : *m_first;
		// A diagonal outer operand works value by value, so without an update the inner result can
		// go straight into y and be scaled there. For 2 * A this holds forwards; in the adjoint
		// direction A is the outer operand and the intermediate set is used. An update also rules
		// the shortcut out, since it may need y's old values.
		SharedImageSet* w = nullptr;
		if (!update && dynamic_cast<const DiagonalOperator*>(&outer))
			w = &y;
		else
		{
			if (!m_intermediate)
			{
				// One set serves both directions: it lies between the operands, where the second
				// operand's forward result and the first operand's adjoint result both belong.
				m_intermediate = m_second->createRangeSis();
				if (!m_intermediate)
					return Status::Failure;
			}
			w = m_intermediate.get();
		}
		// The inner run gets no update, because the update is meant for the final result and is
		// passed to the outer run only.
		const Status s = run(inner, adjoint, input, x, *w, nullptr);
		if (s != Status::Success)
			return s;
		// The outer operand may read the intermediate result on the CPU, which needs CPU copies of images
		// that the inner operand drew on the GPU.
		if (w != &y)
			for (int i = 0; i < w->size(); ++i)
				w->get(i)->syncMem();
		const auto wrapped = ImageMath::Array<SharedImageSet>(w).polyWrapper();
		return run(outer, adjoint, wrapped, *w, y, update);
	}

	Status LinearOperatorTreeNode::applySum(bool adjoint, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		const int c = input.imgDesc().channels;
		bool noVariable = false;
		auto [accumulate, temp] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, y, c, false, &noVariable);
		if (noVariable)
			return Status::Failure;
		// With an update that does not read y, the summed result is finally bound to the Variable while the
		// update writes y: the sum is gathered in a temporary so that no image is read and written at once.
		if (update && accumulate && !temp)
		{
			temp = detail::cloneContainer(y, std::nullopt, c);
			// The accumulating expression has to be made anew for the temporary, since the second
			// run now adds to that set and not to y.
			accumulate = detail::createAccumulateExpr(*temp, c);
		}
		SharedImageSet& out = temp ? *temp : y;
		const LinearOperator& firstRun = adjoint ? *m_first : *m_second;
		const LinearOperator& secondRun = adjoint ? *m_second : *m_first;
		// With an accumulating expression the first run overwrites out and the second adds to it.
		// Without one, both runs receive the caller's update and each applies it to its own
		// operand's result.
		Status s = run(firstRun, adjoint, input, x, out, accumulate ? nullptr : update);
		if (s != Status::Success)
			return s;
		s = run(secondRun, adjoint, input, x, out, accumulate ? accumulate.get() : update);
		if (s != Status::Success)
			return s;
		// The held-back update runs once, on the finished sum. Take y = 8, operand results 2 and
		// 1, and the update 0.5 * y + Variable: once gives 4 + 3 = 7, whereas applying it in each
		// run would give 6 and then 4.
		if (accumulate && update)
		{
			ImageMath::Array<SharedImageSet> yLeaf(&y);
			if (!update->eval(yLeaf, temp ? temp.get() : &y))
				return Status::Failure;
		}
		return Status::Success;
	}

	std::unique_ptr<LinearOperator> LinearOperatorTreeNode::clone() const
	{
		return std::make_unique<LinearOperatorTreeNode>(m_first->clone(), m_second->clone(), m_mode);
	}

	std::unique_ptr<SharedImageSet> LinearOperatorTreeNode::createDomainSis() const { return m_second->createDomainSis(); }

	std::unique_ptr<SharedImageSet> LinearOperatorTreeNode::createRangeSis() const { return m_first->createRangeSis(); }

	std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> a, std::unique_ptr<LinearOperator> b)
	{
		// Two null operands return null, which again stands for the identity.
		if (!a)
			return b;
		if (!b)
			return a;
		return std::make_unique<LinearOperatorTreeNode>(std::move(a), std::move(b), LinearOperatorTreeNode::Product);
	}

	std::unique_ptr<LinearOperator> operator*(float s, std::unique_ptr<LinearOperator> a)
	{
		// The range is read before a is moved into the product. The scaling is the first operand,
		// so it runs last forwards and first in the adjoint.
		const SharedImageSet* space = a ? a->rangeRef() : nullptr;
		auto scaling = std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(ImageMath::Scalar<float>(s), space, space);
		return std::move(scaling) * std::move(a);
	}

	std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> a, float s)
	{
		// Here the scaling is the second operand and so runs first forwards. In the adjoint it is
		// the outer one, where the product can scale in place.
		const SharedImageSet* space = a ? a->domainRef() : nullptr;
		auto scaling = std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(ImageMath::Scalar<float>(s), space, space);
		return std::move(a) * std::unique_ptr<LinearOperator>(std::move(scaling));
	}

	std::unique_ptr<LinearOperator> operator+(std::unique_ptr<LinearOperator> a, std::unique_ptr<LinearOperator> b)
	{
		if (!a && !b)
			return identity(nullptr, nullptr, 2.0);
		if (!b)
		{
			// The identity takes over the other operand's sets, so the node reports the same
			// domain and range whichever side was null. Without a range set, the domain set serves
			// for both.
			const SharedImageSet* range = a->rangeRef() ? a->rangeRef() : a->domainRef();
			b = identity(a->domainRef(), range, 1.0);
		}
		else if (!a)
		{
			const SharedImageSet* range = b->rangeRef() ? b->rangeRef() : b->domainRef();
			a = identity(b->domainRef(), range, 1.0);
		}
		return std::make_unique<LinearOperatorTreeNode>(std::move(a), std::move(b), LinearOperatorTreeNode::Sum);
	}
}
