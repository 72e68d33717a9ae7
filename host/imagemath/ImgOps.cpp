/*
 * Builds the GLSL text of the operators whose CPU results the header computes inline. Operand
 * texts go in and one expression text comes out; nothing is parsed, and no state is kept. The
 * shared helpers wrap each operand in parentheses, so an operand of lower precedence keeps its
 * meaning, but an infix result is left unwrapped and whoever nests it has to wrap it again.
 * Changing the spelling of a text can change how update expressions are recognised, since that
 * works by comparing texts.
 */
#include "host/imagemath/ImgOps.h"

#include "host/imagemath/GlExprInterface.h"

namespace Ostrelan::ImageMath::ImgOps
{
	namespace
	{
		// With a = (x)+(y), op = * and b = z this gives ((x)+(y))*(z); without the added
		// parentheses only y would be multiplied.
		std::string infix(const std::string& a, const char* op, const std::string& b)
		{
			return "(" + a + ")" + op + "(" + b + ")";
		}

		std::string call2(const char* f, const std::string& a, const std::string& b)
		{
			return std::string(f) + "((" + a + "), (" + b + "))";
		}

		std::string call1(const char* f, const std::string& a)
		{
			return std::string(f) + "(" + a + ")";
		}
	}

	std::string BinaryImgOpGl::glslOperationOfTypes(const std::string& a, const std::string&, const std::string& b,
		const std::string&) const
	{
		return glslOperation(a, b);
	}

	// A zero divisor turns the quotient into 0 * a / (0 + 1), so no division by zero takes place.
	// With a = 8 and b = 4 the two tests give 1 and 0, hence (1 * 8) / (4 + 0) = 2.
	std::string divideIfNotZero::glslOperation(const std::string& a, const std::string& b) const
	{
		return "(float(length(" + b + ") != 0.0) * (" + a + "))/(" + b + " + float(length(" + b + ") == 0.0))";
	}

	std::string divideIfNotZero::glslOperationOfTypes(const std::string& a, const std::string&, const std::string& b,
		const std::string& bType) const
	{
		const int channels = internal::glslTypeSize(bType);
		if (channels <= 1)
			return glslOperation(a, b);
		// The length of a vector is 0 only where every channel is 0, so vectors are tested per channel.
		const std::string t = internal::glslFloatType(channels);
		// equal and notEqual need both operands of one vector type, so the divisor is brought to
		// the type of zero first. For a = (3, 8) and b = (0, 4) the masks are (0, 1) and (1, 0),
		// which gives (0, 8) / (1, 4) = (0, 2).
		const std::string d = "(" + internal::glslConvert(b, bType, t) + ")";
		const std::string zero = t + "(0.0)";
		return "(" + t + "(notEqual(" + d + ", " + zero + ")) * (" + a + "))/(" + d + " + " + t + "(equal(" + d + ", " + zero + ")))";
	}

	std::string add::glslOperation(const std::string& a, const std::string& b) const { return infix(a, "+", b); }
	std::string minus::glslOperation(const std::string& a, const std::string& b) const { return infix(a, "-", b); }
	std::string mult::glslOperation(const std::string& a, const std::string& b) const { return infix(a, "*", b); }
	std::string divide::glslOperation(const std::string& a, const std::string& b) const { return infix(a, "/", b); }
	std::string pow::glslOperation(const std::string& a, const std::string& b) const { return call2("pow", a, b); }
	std::string max::glslOperation(const std::string& a, const std::string& b) const { return call2("max", a, b); }
	std::string min::glslOperation(const std::string& a, const std::string& b) const { return call2("min", a, b); }
	// GLSL's atan takes y before x, the same order as std::atan2 in the CPU functor, so the
	// operands are not swapped.
	std::string atan::glslOperation(const std::string& a, const std::string& b) const { return call2("atan", a, b); }
	std::string equal::glslOperation(const std::string& a, const std::string& b) const { return call2("equal", a, b); }
	// Written through equal and not: the preamble's scalar overloads of both make it valid for scalars and
	// vectors alike.
	std::string notEqual::glslOperation(const std::string& a, const std::string& b) const { return "not(" + call2("equal", a, b) + ")"; }
	std::string less::glslOperation(const std::string& a, const std::string& b) const { return call2("lessThan", a, b); }
	std::string lessEqual::glslOperation(const std::string& a, const std::string& b) const { return call2("lessThanEqual", a, b); }
	std::string greater::glslOperation(const std::string& a, const std::string& b) const { return call2("greaterThan", a, b); }
	std::string binaryAnd::glslOperation(const std::string& a, const std::string& b) const { return "(" + a + ") && (" + b + ")"; }

	std::string length::glslOperation(const std::string& a, const std::string& b) const { return "length(vec2((" + a + "), (" + b + ")))"; }
	std::string length::glslReduction(const std::string& a) const { return "length( " + a + ")"; }

	std::string abs::glslOperation(const std::string& a) const { return call1("abs", a); }
	// Prints the same text as mult with one operand on both sides. GLSL's pow would not do here,
	// as it is undefined for a negative base.
	std::string pow2::glslOperation(const std::string& a) const { return "(" + a + ")*(" + a + ")"; }
	std::string sqrt::glslOperation(const std::string& a) const { return call1("sqrt", a); }
	std::string exp::glslOperation(const std::string& a) const { return call1("exp", a); }
	std::string log::glslOperation(const std::string& a) const { return call1("log", a); }
	std::string sin::glslOperation(const std::string& a) const { return call1("sin", a); }
	std::string cos::glslOperation(const std::string& a) const { return call1("cos", a); }
	// The parentheses negate a whole sum and keep two nested minus signs from joining into a
	// decrement.
	std::string unaryMinus::glslOperation(const std::string& a) const { return "-(" + a + ")"; }
	std::string sign::glslOperation(const std::string& a) const { return call1("sign", a); }
}
