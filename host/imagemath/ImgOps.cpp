#include "host/imagemath/ImgOps.h"

namespace Ostrelan::ImageMath::ImgOps
{
	namespace
	{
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

	std::string add::glslOperation(const std::string& a, const std::string& b) const { return infix(a, "+", b); }
	std::string minus::glslOperation(const std::string& a, const std::string& b) const { return infix(a, "-", b); }
	std::string mult::glslOperation(const std::string& a, const std::string& b) const { return infix(a, "*", b); }
	std::string divide::glslOperation(const std::string& a, const std::string& b) const { return infix(a, "/", b); }
	std::string pow::glslOperation(const std::string& a, const std::string& b) const { return call2("pow", a, b); }
	std::string max::glslOperation(const std::string& a, const std::string& b) const { return call2("max", a, b); }
	std::string min::glslOperation(const std::string& a, const std::string& b) const { return call2("min", a, b); }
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
	std::string pow2::glslOperation(const std::string& a) const { return "(" + a + ")*(" + a + ")"; }
	std::string sqrt::glslOperation(const std::string& a) const { return call1("sqrt", a); }
	std::string exp::glslOperation(const std::string& a) const { return call1("exp", a); }
	std::string log::glslOperation(const std::string& a) const { return call1("log", a); }
	std::string sin::glslOperation(const std::string& a) const { return call1("sin", a); }
	std::string cos::glslOperation(const std::string& a) const { return call1("cos", a); }
	std::string unaryMinus::glslOperation(const std::string& a) const { return "-(" + a + ")"; }
	std::string sign::glslOperation(const std::string& a) const { return call1("sign", a); }
}
