#include "host/imagemath/OperandMask.h"

#include "host/gl/ShaderSources.h"

namespace Ostrelan::ImageMath
{
	namespace
	{
		// The masked image's value reaches the expression as its variable; the operand leaves of an integer
		// type read it through ostrelanOperandValue, steered by the three arguments.
		const char* const kText = R"(
uniform bool ${prefix}MaskInteger;
uniform float ${prefix}MaskTypeShift;
uniform float ${prefix}MaskTypeScale;
float ${prefix}_maskValue(vec3 texCoord, vec4 value)
{
	ostrelanOperandInteger = ${prefix}MaskInteger;
	ostrelanOperandShift = ${prefix}MaskTypeShift;
	ostrelanOperandScale = ${prefix}MaskTypeScale;
	return ${prefix}Expr_update(value, texCoord).x;
}
)";

		struct Registration
		{
			Registration() { registerOperandMaskInclude(); }
		};
		const Registration s_registration;
	}

	// The include declares the operand globals itself (guarded, so an expression with operand leaves that
	// declares them too does not clash): an expression without operand leaves, such as one over the frame's
	// coordinates only, declares nothing, and the assignments above would not compile.
	void registerOperandMaskInclude()
	{
		GL::ShaderSources::registerSource(operandMaskIncludePath(),
										  internal::distinctLines(internal::operandGlslDeclarations(), "operandMask") + kText);
	}
}
