/*
 * Looks up a mask's byte values in a texture, with one shader text for single-slice masks and one
 * for volumes. The constructor picks the path by slice count, and binding passes the mask image's
 * GPU copy and the grid size. ExplicitMask's own binding call is defined here too and forwards to
 * this form.
 */
#include "host/gl/ExplicitMaskGl.h"

#include "host/gl/Program.h"
#include "host/gl/ShaderSources.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"

namespace Ostrelan
{
	namespace
	{
		const char* const kPath2D = "OstrelanGL/Mask/ExplicitMask2D.glh";
		const char* const kPath3D = "OstrelanGL/Mask/ExplicitMask3D.glh";

		std::string includeText(bool is3D)
		{
			const std::string sampler = is3D ? "sampler3D" : "sampler2D";
			const std::string fetch = is3D ? "texelFetch(${prefix}_image, ivec3(f), 0)" : "texelFetch(${prefix}_image, ivec2(f.xy), 0)";
			// The range test comes before the fetch because texelFetch does not clamp. A byte 3 is
			// read as 3/255; scaling by 255 and rounding gives 3.0 again, despite float error.
			return "uniform " + sampler + " ${prefix}_image;\n"
				"uniform ivec3 ${prefix}_size;\n"
				"float ${prefix}_maskValue(vec3 texCoord, vec4 value)\n"
				"{\n"
				"\tvec3 size = vec3(${prefix}_size);\n"
				"\tvec3 f = floor(texCoord * size);\n"
				"\tif (${prefix}_size.z == 1)\n"
				"\t\tf.z = 0.0;\n"
				"\tif (f.x < 0.0 || f.y < 0.0 || f.z < 0.0 || f.x >= size.x || f.y >= size.y || f.z >= size.z)\n"
				"\t\treturn 0.0;\n"
				"\treturn floor(" + fetch + ".r * 255.0 + 0.5);\n"
				"}\n";
		}
	}

	// The sampler type is fixed here, so the mask must keep its slice kind.
	ExplicitMaskGl::ExplicitMaskGl(const ExplicitMask& mask)
		: GlMask(mask.dimensions().z() > 1 ? kPath3D : kPath2D)
		, m_mask(mask)
	{
	}

	void ExplicitMaskGl::registerIncludeTexts()
	{
		GL::ShaderSources::registerSource(kPath2D, includeText(false));
		GL::ShaderSources::registerSource(kPath3D, includeText(true));
	}

	int ExplicitMaskGl::setIncludeArguments(GL::Program& program, const std::string& prefix) const
	{
		if (!GL::hasCurrentContext())
			return 0;
		GlImage* image = m_mask.maskImage()->gl();
		// Without a GPU image nothing is bound, not even the size.
		if (!image)
			return 0;
		program.setArgument(prefix + "_image", *image);
		program.setArgument(prefix + "_size", Eigen::Vector3i(m_mask.dimensions()));
		return 2;
	}

	int ExplicitMask::setIncludeArguments(GL::Program& program, const std::string& prefix) const
	{
		GlMask* form = glMask();
		return form ? form->setIncludeArguments(program, prefix) : 0;
	}
}
