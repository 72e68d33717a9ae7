#include "host/imagemath/GlExpr.h"

#include "host/imagemath/ExprBase.h"
#include "host/imagemath/ExprInterface.h"
#include "host/imagemath/GlEvaluation.h"

namespace Ostrelan::ImageMath
{
	GlExpr::GlExpr(const internal::GlExprInterface& expr) : m_expr(&expr) {}

	GlExpr::GlExpr(const ExprBase& expr) : m_expr(&expr.glExprInterface()) {}

	void GlExpr::setIndices(const std::vector<int>& indices)
	{
		// An empty list would declare zero-length arrays; it reads the first frame instead.
		m_indices = indices.empty() ? std::vector<int>{0} : indices;
	}

	std::string GlExpr::includeCode(const std::string& prefix) const
	{
		const internal::GeneratedGlsl g = internal::generateGlsl(*m_expr, m_indices, prefix + "_");
		const ImageDescriptor d = m_expr->exprInterface()->imgDesc();
		std::string code = g.uniforms;
		code += "vec4 " + prefix + "_eval(vec3 texCoord, int index, vec4 _variable)\n{\n";
		// tc has the dimension of the expression's images; an expression without images follows the program.
		if (d.width > 0 && d.slices > 1)
			code += "\tvec3 tc = texCoord;\n";
		else if (d.width > 0)
			code += "\tvec2 tc = texCoord.xy;\n";
		else
			code += "#ifdef SAMPLER_3D\n\tvec3 tc = texCoord;\n#else\n\tvec2 tc = texCoord.xy;\n#endif\n";
		code += g.variables;
		code += "\treturn " + internal::glslConvert(g.text, g.type, "vec4") + ";\n}\n";
		code += "vec4 " + prefix + "_valueAt(vec3 texCoord, int index) { return " + prefix + "_eval(texCoord, index, vec4(0.0)); }\n";
		code += "vec4 " + prefix + "_value(vec3 texCoord) { return " + prefix + "_eval(texCoord, 0, vec4(0.0)); }\n";
		code += "vec4 " + prefix + "_updateAt(vec4 filtered, vec3 texCoord, int index) { return " + prefix + "_eval(texCoord, index, filtered); }\n";
		code += "vec4 " + prefix + "_update(vec4 filtered, vec3 texCoord) { return " + prefix + "_eval(texCoord, 0, filtered); }\n";
		return code;
	}

	std::string GlExpr::includeKey() const
	{
		// The code under a fixed prefix identifies the code under any prefix.
		return "GlExpr:" + includeCode("key");
	}

	int GlExpr::setIncludeArguments(GL::Program& program, const std::string& prefix) const
	{
		// Named again with the include's prefix: a cached program may have been built from another pass.
		internal::tagAndAssignNamesHelper(*m_expr, prefix + "_");
		return m_expr->setArguments(program, m_indices, prefix + "_");
	}
}
