#pragma once

#include <cmath>
#include <string>

/// Operator functors of image expressions. The host's hold no data; others may hold tables as value members.
/// A node owns a copy of its functor (tables included) and calls it per element.
/// The GPU side asks a functor for its GLSL text (a pure function of the operand texts, since update
/// expressions are classified by comparing texts); the CPU loops call its inline operator() on doubles.
namespace Ostrelan::ImageMath::ImgOps
{
	/// True for an operator that declares `static constexpr bool floatResult = true`: its results are float
	/// values whatever the operands' pixel types (conversion tables), so the nodes holding it report float.
	template <typename Op>
	constexpr bool hasFloatResult = requires { requires Op::floatResult; };

	class BinaryImgOpGl
	{
	public:
		virtual ~BinaryImgOpGl() = default;
		virtual std::string glslOperation(const std::string& a, const std::string& b) const = 0;
		/// The text for operands of the given GLSL types (such as "float" or "vec2"). Operators whose text does
		/// not depend on the types print glslOperation; the others adapt it to vector operands.
		virtual std::string glslOperationOfTypes(const std::string& a, const std::string& aType, const std::string& b,
			const std::string& bType) const;
		/// True when the text is a boolean (vector), as the comparisons print; the node turns it into numbers.
		virtual bool isBoolean() const { return false; }
	};

	class UnaryImgOpGl
	{
	public:
		virtual ~UnaryImgOpGl() = default;
		virtual std::string glslOperation(const std::string& a) const = 0;
	};

	// Two-operand functors. `isComparison` marks the 0/1 results whose nodes report uchar.
#define OSTRELAN_BINARY_OP(Name, Comparison, Expr)                                     \
	class Name : public BinaryImgOpGl                                                  \
	{                                                                                  \
	public:                                                                            \
		static constexpr bool isComparison = Comparison;                               \
		std::string glslOperation(const std::string& a, const std::string& b) const override; \
		bool isBoolean() const override { return Comparison; }                         \
		double operator()(double x, double y) const { return Expr; }                   \
	};

	OSTRELAN_BINARY_OP(add, false, x + y)
	OSTRELAN_BINARY_OP(minus, false, x - y)
	OSTRELAN_BINARY_OP(mult, false, x * y)
	OSTRELAN_BINARY_OP(divide, false, x / y)
	OSTRELAN_BINARY_OP(pow, false, std::pow(x, y))
	// y wins only when it is strictly larger (smaller), so a NaN x stays NaN and a NaN y yields x.
	OSTRELAN_BINARY_OP(max, false, y > x ? y : x)
	OSTRELAN_BINARY_OP(min, false, y < x ? y : x)
	OSTRELAN_BINARY_OP(atan, false, std::atan2(x, y))
	OSTRELAN_BINARY_OP(equal, true, x == y ? 1.0 : 0.0)
	OSTRELAN_BINARY_OP(notEqual, true, x != y ? 1.0 : 0.0)
	OSTRELAN_BINARY_OP(less, true, x < y ? 1.0 : 0.0)
	OSTRELAN_BINARY_OP(lessEqual, true, x <= y ? 1.0 : 0.0)
	OSTRELAN_BINARY_OP(greater, true, x > y ? 1.0 : 0.0)
	OSTRELAN_BINARY_OP(binaryAnd, true, (x != 0.0 && y != 0.0) ? 1.0 : 0.0)
#undef OSTRELAN_BINARY_OP

	/// The guarded division: a / b where the divisor b is not 0, and 0 where it is, so that empty rows,
	/// empty columns and voxels no ray reaches need neither a mask nor a pass of their own. On the CPU the
	/// test is exact and per channel (+0.0 and -0.0 give 0; a NaN divisor divides and gives NaN). On the GPU
	/// a one-channel divisor is tested through its length (its absolute value); a divisor of several
	/// channels is tested channel by channel, so that both devices give the same values.
	class divideIfNotZero : public BinaryImgOpGl
	{
	public:
		static constexpr bool isComparison = false;
		/// (float(length(b) != 0.0) * (a))/(b + float(length(b) == 0.0))
		std::string glslOperation(const std::string& a, const std::string& b) const override;
		std::string glslOperationOfTypes(const std::string& a, const std::string& aType, const std::string& b,
			const std::string& bType) const override;
		double operator()(double a, double b) const { return (b < 0.0 ? -b : b) == 0.0 ? 0.0 : a / b; }
	};

	/// Euclidean length. As a channel reduction it folds the channels into sqrt(c0² + c1² + ...).
	class length : public BinaryImgOpGl
	{
	public:
		static constexpr bool isComparison = false;
		std::string glslOperation(const std::string& a, const std::string& b) const override;
		/// Text of the channel reduction over one operand.
		std::string glslReduction(const std::string& a) const;
		double operator()(double x, double y) const { return std::sqrt(x * x + y * y); }
	};

	// One-operand functors.
#define OSTRELAN_UNARY_OP(Name, Expr)                                          \
	class Name : public UnaryImgOpGl                                           \
	{                                                                          \
	public:                                                                    \
		std::string glslOperation(const std::string& a) const override;        \
		double operator()(double x) const { return Expr; }                     \
	};

	OSTRELAN_UNARY_OP(abs, x < 0.0 ? -x : x)
	OSTRELAN_UNARY_OP(pow2, x * x)
	OSTRELAN_UNARY_OP(sqrt, std::sqrt(x))
	OSTRELAN_UNARY_OP(exp, std::exp(x))
	OSTRELAN_UNARY_OP(log, std::log(x))
	OSTRELAN_UNARY_OP(sin, std::sin(x))
	OSTRELAN_UNARY_OP(cos, std::cos(x))
	OSTRELAN_UNARY_OP(unaryMinus, -x)
	// NaN gives 0, like zero.
	OSTRELAN_UNARY_OP(sign, x < 0.0 ? -1.0 : (x > 0.0 ? 1.0 : 0.0))
#undef OSTRELAN_UNARY_OP
}
