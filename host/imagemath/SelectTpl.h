/*
 * Implements a three-operand conditional node of an expression tree. The free function copies the
 * operands into the node, whose constructor merges their descriptors once. Typing, frame selection
 * and variable binding each build a new node around the converted operands. On the CPU, cpuReady
 * has to succeed before valueAt is called per element; for shaders, the node hands out its
 * operands as GL expressions.
 */
#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/Helpers.h"
#include "host/imagemath/NodeBases.h"

#include <algorithm>
#include <string>

namespace Ostrelan::ImageMath::internal
{
	/// Per element the then-operand where the condition (read at channel 0) is non-zero, the else-operand
	/// elsewhere. Its descriptor merges the three operands' descriptors, with the channels of the wider
	/// alternative.
	template <typename C, typename A, typename B>
	class SelectTpl : public SelectBase, public SelectGl, public ExprBaseTpl<SelectTpl<C, A, B>>
	{
	public:
		// The highest operand kind wins, so a single image-set operand (kind 2) makes the whole
		// node kind 2.
		static constexpr int kind = std::max({C::kind, A::kind, B::kind});
		static constexpr bool isDynamic = C::isDynamic || A::isDynamic || B::isDynamic;
		static constexpr bool hasVariable = C::hasVariable || A::hasVariable || B::hasVariable;

		SelectTpl(const C& condition, const A& then, const B& otherwise) : m_cond(condition), m_then(then), m_else(otherwise) { m_desc = describe(); }
		// A copy works out its descriptor again from its own operands instead of taking over
		// o.m_desc.
		SelectTpl(const SelectTpl& o) : SelectTpl(o.m_cond, o.m_then, o.m_else) {}
		SelectTpl& operator=(const SelectTpl&) = delete;

		const C& condition() const { return m_cond; }
		const A& thenOperand() const { return m_then; }
		const B& elseOperand() const { return m_else; }

		// Fixed at construction: if an operand's descriptor changes later, only a copied or
		// converted node reflects it.
		ImageDescriptor imgDesc() const override { return m_desc; }
		int numImgs() const override { return std::max({m_cond.numImgs(), m_then.numImgs(), m_else.numImgs()}); }
		DeviceStrategy deviceStrategy() const override
		{
			return minStrategy(m_cond.deviceStrategy(), minStrategy(m_then.deviceStrategy(), m_else.deviceStrategy()));
		}
		GlExprInterface& conditionGl() override { return m_cond; }
		const GlExprInterface& conditionGl() const override { return m_cond; }
		GlExprInterface& thenGl() override { return m_then; }
		const GlExprInterface& thenGl() const override { return m_then; }
		GlExprInterface& elseGl() override { return m_else; }
		const GlExprInterface& elseGl() const override { return m_else; }
		const ExprInterface* exprInterface() const override { return this; }

		template <typename T>
		auto toTyped() const
		{
			using TC = decltype(m_cond.template toTyped<T>());
			using TA = decltype(m_then.template toTyped<T>());
			using TB = decltype(m_else.template toTyped<T>());
			// The condition is converted to T too, and the operand types may change, hence a new
			// node type.
			return SelectTpl<TC, TA, TB>(m_cond.template toTyped<T>(), m_then.template toTyped<T>(), m_else.template toTyped<T>());
		}
		template <typename T>
		auto asTyped() const { return toTyped<T>(); }
		auto atFrame(int i) const
		{
			using FC = decltype(m_cond.atFrame(i));
			using FA = decltype(m_then.atFrame(i));
			using FB = decltype(m_else.atFrame(i));
			return SelectTpl<FC, FA, FB>(m_cond.atFrame(i), m_then.atFrame(i), m_else.atFrame(i));
		}
		auto convertToSharedImgExpr(size_t i) const { return atFrame(static_cast<int>(i)); }
		template <typename Leaf>
		auto bindVariable(const Leaf& leaf) const
		{
			using BC = decltype(m_cond.bindVariable(leaf));
			using BA = decltype(m_then.bindVariable(leaf));
			using BB = decltype(m_else.bindVariable(leaf));
			return SelectTpl<BC, BA, BB>(m_cond.bindVariable(leaf), m_then.bindVariable(leaf), m_else.bindVariable(leaf));
		}
		template <typename F>
		void visitLeaves(F&& f) const
		{
			// f is passed on as an lvalue because it is used three times; forwarding could leave
			// it moved-from.
			m_cond.visitLeaves(f);
			m_then.visitLeaves(f);
			m_else.visitLeaves(f);
		}

		bool cpuReady(const CpuCheck& grid, int channels, std::string& why) const
		{
			// The condition needs one channel since valueAt reads only its channel 0. Both
			// alternatives need all channels, because either may be chosen at any element. The
			// first failing operand ends the check, so why keeps its reason.
			return m_cond.cpuReady(grid, 1, why) && m_then.cpuReady(grid, channels, why) && m_else.cpuReady(grid, channels, why);
		}
		// One condition value governs every channel, and only the chosen alternative is evaluated.
		// A condition of 0.5 selects the then-operand, and so does NaN, which compares unequal to
		// zero.
		double valueAt(const PixelPos& p, int c) const { return m_cond.valueAt(p, 0) != 0.0 ? m_then.valueAt(p, c) : m_else.valueAt(p, c); }

	private:
		ImageDescriptor describe() const
		{
			const ImageDescriptor a = m_then.imgDesc(), b = m_else.imgDesc();
			ImageDescriptor d = combineImageDescriptors({m_cond.imgDesc(), a, b}, true, std::nullopt);
			// Keeps the condition's channels out of the result: a 4-channel condition over
			// alternatives of 1 and 3 channels gives 3.
			d.channels = std::max(a.channels, b.channels);
			return d;
		}

		C m_cond;
		A m_then;
		B m_else;
		ImageDescriptor m_desc;
	};
}

namespace Ostrelan::ImageMath
{
	/// The then-operand where the condition holds (is non-zero), the else-operand elsewhere.
	template <typename C, typename A, typename B>
	internal::SelectTpl<C, A, B> select(const ExprBaseTpl<C>& condition, const ExprBaseTpl<A>& then, const ExprBaseTpl<B>& otherwise)
	{
		return internal::SelectTpl<C, A, B>(condition.derived(), then.derived(), otherwise.derived());
	}
}
