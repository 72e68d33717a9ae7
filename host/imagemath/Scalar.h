#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/ExprInterface.h"
#include "host/imagemath/LeafGl.h"

#include <string>

namespace Ostrelan::ImageMath
{
	/// A constant operand (int, float or double). On the GPU it becomes a uniform; on the CPU every element
	/// reads the value widened to double. A copy keeps the source's GLSL name and uniform flag.
	template <typename T>
	class Scalar : public ExprInterface, public internal::ScalarGl<Scalar<T>>, public ExprBaseTpl<Scalar<T>>
	{
		static_assert(ScalarValue<T>, "Scalar holds an int, a float or a double");

	public:
		static constexpr int kind = 0;
		static constexpr bool isDynamic = false;
		static constexpr bool hasVariable = false;

		explicit Scalar(T value) : m_value(value) {}
		Scalar(const Scalar&) = default;
		Scalar& operator=(const Scalar&) = delete;

		T value() const { return m_value; }
		const void* valueAddress() const { return &m_value; }
		static const char* typeName()
		{
			if constexpr (std::is_same_v<T, int>)
				return "int";
			else if constexpr (std::is_same_v<T, float>)
				return "float";
			else
				return "double";
		}
		/// A double constant is declared as a float uniform.
		static const char* glslUniformType() { return std::is_same_v<T, int> ? "int" : "float"; }

		ImageDescriptor imgDesc() const override { return ImageDescriptor(pixelTypeOf<T>(), 1, 1, 1, 1); }
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return DeviceStrategy::Any; }
		const ExprInterface* exprInterface() const override { return this; }

		// Forms of the tree: a constant is the same in every one.
		template <typename U>
		Scalar toTyped() const { return *this; }
		Scalar atFrame(int) const { return *this; }
		Scalar convertToSharedImgExpr(size_t) const { return *this; }
		template <typename L>
		Scalar bindVariable(const L&) const { return *this; }
		template <typename F>
		void visitLeaves(F&&) const {}

		// CPU evaluation.
		bool cpuReady(const internal::CpuCheck&, int, std::string&) const { return true; }
		double valueAt(const internal::PixelPos&, int) const { return double(m_value); }

	private:
		T m_value;
	};

	template <>
	class Scalar<double&>;

	namespace internal
	{
		template <>
		struct ScalarCounterKey<Scalar<double&>>
		{
			using type = Scalar<double>;
		};
	}

	/// A double constant that the caller owns and may change between evaluations: every evaluation reads
	/// the referenced value, on the CPU at each element and on the GPU when the program's arguments are
	/// set, so a tree built once follows the value without being rebuilt or recompiled. Copies refer to the
	/// same double (and keep the GLSL name of their source). The double must outlive every copy.
	/// Its GLSL name is that of a double constant ("scalardouble" + counter, counted together with the
	/// by-value double constants), declared as a float uniform; copies referring to one double share it.
	template <>
	class Scalar<double&> : public ExprInterface, public internal::ScalarGl<Scalar<double&>>, public ExprBaseTpl<Scalar<double&>>
	{
	public:
		static constexpr int kind = 0;
		static constexpr bool isDynamic = false;
		static constexpr bool hasVariable = false;

		explicit Scalar(double& value) : m_value(&value) {}
		Scalar(const Scalar&) = default;
		Scalar& operator=(const Scalar&) = delete;

		double value() const { return *m_value; }
		const double* referenced() const { return m_value; }
		const void* valueAddress() const { return m_value; }
		static const char* typeName() { return Scalar<double>::typeName(); }
		static const char* glslUniformType() { return Scalar<double>::glslUniformType(); }

		ImageDescriptor imgDesc() const override { return ImageDescriptor(PixelType::Double, 1, 1, 1, 1); }
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return DeviceStrategy::Any; }
		const ExprInterface* exprInterface() const override { return this; }

		template <typename U>
		Scalar toTyped() const { return *this; }
		Scalar atFrame(int) const { return *this; }
		Scalar convertToSharedImgExpr(size_t) const { return *this; }
		template <typename L>
		Scalar bindVariable(const L&) const { return *this; }
		template <typename F>
		void visitLeaves(F&&) const {}

		bool cpuReady(const internal::CpuCheck&, int, std::string&) const { return true; }
		double valueAt(const internal::PixelPos&, int) const { return *m_value; }

	private:
		double* m_value;
	};
}
