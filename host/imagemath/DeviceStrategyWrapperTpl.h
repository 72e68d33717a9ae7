/*
 * Wraps an expression node to restrict where it may be evaluated, leaving what it computes
 * unchanged. Queries and CPU reads go straight to the stored operand, and each method that derives
 * a new tree wraps the derived operand again with the same forced strategy, so the restriction
 * survives typing, frame selection and variable binding.
 */
#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/NodeBases.h"

#include <string>

namespace Ostrelan::ImageMath::internal
{
	/// The operand with a forced device strategy (forceCPU: 0, forceGPU: 1); it reports the smaller of the
	/// operand's value and the forced one. Its values and its GLSL text are the operand's.
	template <typename X>
	class DeviceStrategyWrapperTpl : public UnaryWrapperBase, public PassThroughGl, public ExprBaseTpl<DeviceStrategyWrapperTpl<X>>
	{
	public:
		static constexpr int kind = X::kind;
		static constexpr bool isDynamic = X::isDynamic;
		static constexpr bool hasVariable = X::hasVariable;

		// The operand is copied into the node, so the argument need not outlive it.
		DeviceStrategyWrapperTpl(const X& operand, DeviceStrategy forced) : m_operand(operand), m_forced(forced) {}
		DeviceStrategyWrapperTpl(const DeviceStrategyWrapperTpl&) = default;
		DeviceStrategyWrapperTpl& operator=(const DeviceStrategyWrapperTpl&) = delete;

		const X& operand() const { return m_operand; }
		DeviceStrategy forcedStrategy() const { return m_forced; }

		int numImgs() const override { return m_operand.numImgs(); }
		// Forcing can only narrow the choice: Any (2) forced to GpuOnly (1) gives GpuOnly, but a
		// CpuOnly (0) operand stays CpuOnly.
		DeviceStrategy deviceStrategy() const override { return minStrategy(m_operand.deviceStrategy(), m_forced); }
		// Returns the stored operand itself, not a copy, so names assigned through it remain in
		// this node.
		GlExprInterface& operandGl() override { return m_operand; }
		const GlExprInterface& operandGl() const override { return m_operand; }
		const ExprInterface* exprInterface() const override { return this; }

		template <typename T>
		auto toTyped() const
		{
			using TX = decltype(m_operand.template toTyped<T>());
			return DeviceStrategyWrapperTpl<TX>(m_operand.template toTyped<T>(), m_forced);
		}
		// Goes through toTyped, so the operand's own asTyped is not called.
		template <typename T>
		auto asTyped() const { return toTyped<T>(); }
		auto atFrame(int i) const
		{
			using FX = decltype(m_operand.atFrame(i));
			return DeviceStrategyWrapperTpl<FX>(m_operand.atFrame(i), m_forced);
		}
		auto convertToSharedImgExpr(size_t i) const { return atFrame(static_cast<int>(i)); }
		template <typename Leaf>
		auto bindVariable(const Leaf& leaf) const
		{
			using BX = decltype(m_operand.bindVariable(leaf));
			return DeviceStrategyWrapperTpl<BX>(m_operand.bindVariable(leaf), m_forced);
		}
		template <typename F>
		void visitLeaves(F&& f) const { m_operand.visitLeaves(f); }

		bool cpuReady(const CpuCheck& grid, int channels, std::string& why) const { return m_operand.cpuReady(grid, channels, why); }
		double valueAt(const PixelPos& p, int c) const { return m_operand.valueAt(p, c); }

	private:
		X m_operand;
		DeviceStrategy m_forced;
	};
}
