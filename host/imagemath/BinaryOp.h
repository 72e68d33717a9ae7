#pragma once

#include "host/imagemath/Assignment.h"
#include "host/imagemath/BinaryOpTpl.h"
#include "host/imagemath/ExprBase.h"
#include "host/imagemath/NodeBases.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <memory>

namespace Ostrelan::ImageMath::internal
{
	/// A two-operand node over two type-erased expressions that it shares (a copy shares them too). Its pixel
	/// type is that of the left operand's descriptor. On the GPU it prints like every two-operand node; on
	/// the CPU it is evaluated in three steps: the left operand into the target, the right one into a copy
	/// of the target, then target op copy, so the result has the target's pixel type.
	template <typename Op>
	class BinaryOp : public ExprBase, public BinaryOpBase, public BinaryOpGl
	{
	public:
		BinaryOp(std::shared_ptr<ExprBase> lhs, std::shared_ptr<ExprBase> rhs, const Op& op = Op())
			: BinaryOpBase(lhs->exprInterface().imgDesc().pixelType)
			, m_lhs(std::move(lhs))
			, m_rhs(std::move(rhs))
			, m_op(op)
		{
		}

		const std::shared_ptr<ExprBase>& lhs() const { return m_lhs; }
		const std::shared_ptr<ExprBase>& rhs() const { return m_rhs; }

		// ExprBase: every conversion is applied to both operands and makes a new node.
		std::unique_ptr<ExprBase> clone() const override { return make(m_lhs->clone(), m_rhs->clone()); }
		std::unique_ptr<ExprBase> substituteVariable(const SharedImageSet* set) const override
		{
			return make(m_lhs->substituteVariable(set), m_rhs->substituteVariable(set));
		}
		std::unique_ptr<ExprBase> substituteVariable(const SharedImage* image) const override
		{
			auto l = m_lhs->substituteVariable(image);
			auto r = m_rhs->substituteVariable(image);
			return make(l ? std::move(l) : m_lhs->clone(), r ? std::move(r) : m_rhs->clone());
		}
		std::unique_ptr<ExprBase> convertToSharedImgExpr(size_t frame) const override
		{
			return make(m_lhs->convertToSharedImgExpr(frame), m_rhs->convertToSharedImgExpr(frame));
		}
		int exprKind() const override { return std::max(m_lhs->exprKind(), m_rhs->exprKind()); }
		void evalInto(Array<SharedImageSet>& target) const override { (void)tryEvalInto(target); }
		void evalInto(Array<SharedImage>& target) const override { (void)tryEvalInto(target); }
		bool tryEvalInto(Array<SharedImageSet>& target) const override
		{
			SharedImageSet* set = target.image();
			if (!set)
				return false;
			// The operands go to copies first, so that a refused step leaves the target untouched.
			const std::unique_ptr<SharedImageSet> first = set->clone();
			Array<SharedImageSet> lhs(first.get(), target.settings());
			const std::unique_ptr<SharedImageSet> second = set->clone();
			Array<SharedImageSet> rhs(second.get(), target.settings());
			return m_lhs->tryEvalInto(lhs) && m_rhs->tryEvalInto(rhs) &&
				   assignInto(target, BinaryOpTpl<Op, Array<SharedImageSet>, Array<SharedImageSet>>(lhs, rhs, m_op));
		}
		bool tryEvalInto(Array<SharedImage>& target) const override
		{
			SharedImage* image = target.image();
			if (!image)
				return false;
			const std::unique_ptr<SharedImage> first = image->clone();
			Array<SharedImage> lhs(first.get(), target.settings());
			const std::unique_ptr<SharedImage> second = image->clone();
			Array<SharedImage> rhs(second.get(), target.settings());
			return m_lhs->tryEvalInto(lhs) && m_rhs->tryEvalInto(rhs) &&
				   assignInto(target, BinaryOpTpl<Op, Array<SharedImage>, Array<SharedImage>>(lhs, rhs, m_op));
		}

		// ExprInterface
		int numImgs() const override { return std::max(m_lhs->exprInterface().numImgs(), m_rhs->exprInterface().numImgs()); }
		DeviceStrategy deviceStrategy() const override
		{
			return minStrategy(m_lhs->exprInterface().deviceStrategy(), m_rhs->exprInterface().deviceStrategy());
		}
		GlExprInterface& lhsGl() override { return m_lhs->glExprInterface(); }
		const GlExprInterface& lhsGl() const override { return static_cast<const ExprBase&>(*m_lhs).glExprInterface(); }
		GlExprInterface& rhsGl() override { return m_rhs->glExprInterface(); }
		const GlExprInterface& rhsGl() const override { return static_cast<const ExprBase&>(*m_rhs).glExprInterface(); }
		const ImgOps::BinaryImgOpGl& opGl() const override { return m_op; }
		const ExprInterface* exprInterface() const override { return this; }

	private:
		std::unique_ptr<ExprBase> make(std::unique_ptr<ExprBase> l, std::unique_ptr<ExprBase> r) const
		{
			return std::make_unique<BinaryOp>(std::shared_ptr<ExprBase>(std::move(l)), std::shared_ptr<ExprBase>(std::move(r)), m_op);
		}
		const ExprInterface& erasedExprInterface() const override { return *this; }
		const GlExprInterface& erasedGlExprInterface() const override { return *this; }
		GlExprInterface& erasedGlExprInterface() override { return *this; }

		std::shared_ptr<ExprBase> m_lhs;
		std::shared_ptr<ExprBase> m_rhs;
		Op m_op;
	};

	/// A shared run-time node l op r.
	template <typename Op>
	std::shared_ptr<ExprBase> makeBinaryOp(std::shared_ptr<ExprBase> lhs, std::shared_ptr<ExprBase> rhs, const Op& op = Op())
	{
		return std::make_shared<BinaryOp<Op>>(std::move(lhs), std::move(rhs), op);
	}
}
