/*
 * Provides two single-operand tree nodes and the scalar conversion that one of them uses.
 * UnaryOpTpl applies its stored operator to each operand value, while CastWrapperTpl sends each
 * value through castValue. Both own a copy of their operand and forward image count, device
 * strategy, readiness check and leaf visits to it. Conversions build a new node around the
 * converted operand, whose type may differ. A CPU loop calls cpuReady once and then valueAt per
 * element.
 */
#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/NodeBases.h"

#include <limits>
#include <string>
#include <type_traits>

namespace Ostrelan::ImageMath::internal
{
	/// A one-operand node (absolute value, square, negation, ...). Its pixel type is float for operators with a
	/// float result, double over operands of fixed element type, otherwise the operand's pixel type at
	/// construction; a copy keeps it. The node holds its own copy of the operator (tables included).
	template <typename Op, typename X>
	class UnaryOpTpl : public UnaryOpBase, public UnaryOpGl, public ExprBaseTpl<UnaryOpTpl<Op, X>>
	{
	public:
		static constexpr int kind = X::kind;
		static constexpr bool isDynamic = X::isDynamic;
		static constexpr bool hasVariable = X::hasVariable;

		// The base is built before m_operand exists, so resultType is static and reads the
		// constructor's argument instead of the member.
		explicit UnaryOpTpl(const X& operand, const Op& op = Op()) : UnaryOpBase(resultType(operand)), m_operand(operand), m_op(op) {}
		UnaryOpTpl(const UnaryOpTpl&) = default;
		UnaryOpTpl& operator=(const UnaryOpTpl&) = delete;

		static PixelType resultType(const X& operand)
		{
			// The order matters: an operator with a float result gives Float even over an operand
			// of fixed element type. Only the last branch asks the operand's descriptor.
			if constexpr (ImgOps::hasFloatResult<Op>)
				return PixelType::Float;
			else if constexpr (!isDynamic)
				return PixelType::Double;
			else
				return operand.imgDesc().pixelType;
		}

		const X& operand() const { return m_operand; }

		int numImgs() const override { return m_operand.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
		GlExprInterface& operandGl() override { return m_operand; }
		const GlExprInterface& operandGl() const override { return m_operand; }
		// The same stored operator serves the shader here and the CPU in valueAt, so Op has to
		// derive from UnaryImgOpGl and be callable on a double.
		const ImgOps::UnaryImgOpGl& opGl() const override { return m_op; }
		const ExprInterface* exprInterface() const override { return this; }

		template <typename T>
		auto toTyped() const
		{
			using TX = decltype(m_operand.template toTyped<T>());
			// m_op is passed along because a default-built Op would lose its state, such as
			// tables. Unlike a plain copy, the new node determines its pixel type again through
			// resultType.
			return UnaryOpTpl<Op, TX>(m_operand.template toTyped<T>(), m_op);
		}
		template <typename T>
		auto asTyped() const { return toTyped<T>(); }
		auto atFrame(int i) const
		{
			using FX = decltype(m_operand.atFrame(i));
			return UnaryOpTpl<Op, FX>(m_operand.atFrame(i), m_op);
		}
		auto convertToSharedImgExpr(size_t i) const { return atFrame(static_cast<int>(i)); }
		template <typename Leaf>
		auto bindVariable(const Leaf& leaf) const
		{
			using BX = decltype(m_operand.bindVariable(leaf));
			return UnaryOpTpl<Op, BX>(m_operand.bindVariable(leaf), m_op);
		}
		template <typename F>
		void visitLeaves(F&& f) const { m_operand.visitLeaves(f); }

		// The channel count passes through unchanged, because valueAt reads the operand at the
		// same channel c.
		bool cpuReady(const CpuCheck& grid, int channels, std::string& why) const { return m_operand.cpuReady(grid, channels, why); }
		// Threads of a parallel loop call this on one shared node, so the operator's call must be
		// const and must not modify shared state.
		double valueAt(const PixelPos& p, int c) const { return m_op(m_operand.valueAt(p, c)); }

	private:
		X m_operand;
		Op m_op;
	};

	/// Converts a double to R the way a cast node does on the CPU: integers truncate, NaN gives 0 and values
	/// beyond the type's range are clamped to it.
	template <typename R>
	inline double castValue(double v)
	{
		// Handled apart from the integers, whose clamping would turn -2 into 0; here any non-zero
		// value gives 1, and so does NaN. Floating types only round to R's precision, so NaN stays
		// NaN there.
		if constexpr (std::is_same_v<R, bool>)
			return v != 0.0 ? 1.0 : 0.0;
		else if constexpr (std::is_floating_point_v<R>)
			return double(static_cast<R>(v));
		else
		{
			// NaN fails both range tests below and would reach the integer cast, which is
			// undefined for it.
			if (v != v)
				return 0.0;
			const double lo = double(std::numeric_limits<R>::min());
			// For a 64-bit R the maximum is not exact as a double and rounds up, so a value equal
			// to hi must not reach the cast; hence >= in the test.
			const double hi = double(std::numeric_limits<R>::max());
			// The range is tested before the cast, since casting an out-of-range value is
			// undefined. For uint8_t, 300 gives 255, -3.7 gives 0 and 3.9 gives 3.
			return v <= lo ? lo : (v >= hi ? hi : double(static_cast<R>(v)));
		}
	}

	/// The same values as the operand, declared to the GPU as values of type R (int or float masks).
	template <typename X, typename R>
	class CastWrapperTpl : public UnaryWrapperBase, public CastWrapperGl, public ExprBaseTpl<CastWrapperTpl<X, R>>
	{
	public:
		static constexpr int kind = X::kind;
		static constexpr bool isDynamic = X::isDynamic;
		static constexpr bool hasVariable = X::hasVariable;

		// R lives only in the type and in what the GL base receives, so every conversion below has
		// to name R again to keep the cast.
		explicit CastWrapperTpl(const X& operand) : UnaryWrapperBase(), CastWrapperGl(CastWrapperGl::castType<R>()), m_operand(operand) {}
		CastWrapperTpl(const CastWrapperTpl&) = default;
		CastWrapperTpl& operator=(const CastWrapperTpl&) = delete;

		const X& operand() const { return m_operand; }

		int numImgs() const override { return m_operand.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
		GlExprInterface& operandGl() override { return m_operand; }
		const GlExprInterface& operandGl() const override { return m_operand; }
		const ExprInterface* exprInterface() const override { return this; }

		template <typename T>
		auto toTyped() const
		{
			using TX = decltype(m_operand.template toTyped<T>());
			return CastWrapperTpl<TX, R>(m_operand.template toTyped<T>());
		}
		template <typename T>
		auto asTyped() const { return toTyped<T>(); }
		auto atFrame(int i) const
		{
			using FX = decltype(m_operand.atFrame(i));
			return CastWrapperTpl<FX, R>(m_operand.atFrame(i));
		}
		auto convertToSharedImgExpr(size_t i) const { return atFrame(static_cast<int>(i)); }
		template <typename Leaf>
		auto bindVariable(const Leaf& leaf) const
		{
			using BX = decltype(m_operand.bindVariable(leaf));
			return CastWrapperTpl<BX, R>(m_operand.bindVariable(leaf));
		}
		template <typename F>
		void visitLeaves(F&& f) const { m_operand.visitLeaves(f); }

		bool cpuReady(const CpuCheck& grid, int channels, std::string& why) const { return m_operand.cpuReady(grid, channels, why); }
		// The CPU value really is converted: with R = int, 2.7 reads as 2 and 0.4 as 0.
		double valueAt(const PixelPos& p, int c) const { return castValue<R>(m_operand.valueAt(p, c)); }

	private:
		X m_operand;
	};
}
