#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/NodeBases.h"

#include <algorithm>
#include <string>

namespace Ostrelan::ImageMath::internal
{
	/// A two-operand node: copies of the left and right operand and of the operator. Its pixel type is uchar
	/// for comparisons, float for operators with a float result, double when both operands have element types
	/// fixed at compile time, and otherwise the pixel type of the left operand's descriptor at construction; a
	/// copy works it out again.
	template <typename Op, typename L, typename R>
	class BinaryOpTpl : public BinaryOpBase, public BinaryOpGl, public ExprBaseTpl<BinaryOpTpl<Op, L, R>>
	{
	public:
		static constexpr int kind = std::max(L::kind, R::kind);
		static constexpr bool isDynamic = L::isDynamic || R::isDynamic;
		static constexpr bool hasVariable = L::hasVariable || R::hasVariable;

		BinaryOpTpl(const L& lhs, const R& rhs, const Op& op = Op())
			: BinaryOpBase(resultType(lhs))
			, m_lhs(lhs)
			, m_rhs(rhs)
			, m_op(op)
		{
		}
		BinaryOpTpl(const BinaryOpTpl& o) : BinaryOpTpl(o.m_lhs, o.m_rhs, o.m_op) {}
		BinaryOpTpl& operator=(const BinaryOpTpl&) = delete;

		static PixelType resultType(const L& lhs)
		{
			if constexpr (Op::isComparison)
				return PixelType::UByte;
			else if constexpr (ImgOps::hasFloatResult<Op>)
				return PixelType::Float;
			else if constexpr (!isDynamic)
				return PixelType::Double;
			else
				return lhs.imgDesc().pixelType;
		}

		const L& lhs() const { return m_lhs; }
		const R& rhs() const { return m_rhs; }
		const Op& op() const { return m_op; }

		// ExprInterface: the right operand is asked first, then the left.
		int numImgs() const override
		{
			const int r = m_rhs.numImgs();
			const int l = m_lhs.numImgs();
			return std::max(l, r);
		}
		DeviceStrategy deviceStrategy() const override
		{
			const DeviceStrategy r = m_rhs.deviceStrategy();
			const DeviceStrategy l = m_lhs.deviceStrategy();
			return minStrategy(l, r);
		}
		GlExprInterface& lhsGl() override { return m_lhs; }
		const GlExprInterface& lhsGl() const override { return m_lhs; }
		GlExprInterface& rhsGl() override { return m_rhs; }
		const GlExprInterface& rhsGl() const override { return m_rhs; }
		const ImgOps::BinaryImgOpGl& opGl() const override { return m_op; }
		const ExprInterface* exprInterface() const override { return this; }

		// Forms of the tree.
		template <typename T>
		auto toTyped() const
		{
			using TL = decltype(m_lhs.template toTyped<T>());
			using TR = decltype(m_rhs.template toTyped<T>());
			return BinaryOpTpl<Op, TL, TR>(m_lhs.template toTyped<T>(), m_rhs.template toTyped<T>(), m_op);
		}
		template <typename T>
		auto asTyped() const { return toTyped<T>(); }
		auto atFrame(int i) const
		{
			using FL = decltype(m_lhs.atFrame(i));
			using FR = decltype(m_rhs.atFrame(i));
			return BinaryOpTpl<Op, FL, FR>(m_lhs.atFrame(i), m_rhs.atFrame(i), m_op);
		}
		auto convertToSharedImgExpr(size_t i) const { return atFrame(static_cast<int>(i)); }
		template <typename Leaf>
		auto bindVariable(const Leaf& leaf) const
		{
			using BL = decltype(m_lhs.bindVariable(leaf));
			using BR = decltype(m_rhs.bindVariable(leaf));
			return BinaryOpTpl<Op, BL, BR>(m_lhs.bindVariable(leaf), m_rhs.bindVariable(leaf), m_op);
		}
		template <typename F>
		void visitLeaves(F&& f) const
		{
			m_lhs.visitLeaves(f);
			m_rhs.visitLeaves(f);
		}

		// CPU evaluation.
		bool cpuReady(const CpuCheck& grid, int channels, std::string& why) const
		{
			return m_lhs.cpuReady(grid, channels, why) && m_rhs.cpuReady(grid, channels, why);
		}
		double valueAt(const PixelPos& p, int c) const { return m_op(m_lhs.valueAt(p, c), m_rhs.valueAt(p, c)); }

	private:
		L m_lhs;
		R m_rhs;
		Op m_op;
	};
}
