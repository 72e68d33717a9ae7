/*
 * Holds the GLSL text of the box test and supplies its uniforms from the mask. The text is
 * registered under the same path that the constructor gives to GlMask. The mask is read at each
 * bind, so changed corners take effect with the next one.
 */
#include "host/gl/BoxMaskGl.h"

#include "host/gl/Program.h"
#include "host/gl/ShaderSources.h"
#include "host/lib/BoxMask.h"
#include "host/lib/GlContextQuery.h"

namespace Ostrelan
{
	namespace
	{
		const char* const kBoxMaskGlPath = "OstrelanGL/Mask/BoxMask.glh";

		// Bounds are inclusive. With size 4 and bounds 0.25 to 0.75, texCoord 0.3 gives f = 1 and
		// centre 0.375, hence 1.0.
		const char* const kBoxMaskGlText = R"(
uniform ivec3 ${prefix}_size;
uniform dvec3 ${prefix}_min;
uniform dvec3 ${prefix}_max;
float ${prefix}_maskValue(vec3 texCoord, vec4 value)
{
	vec3 f = clamp(floor(texCoord * vec3(${prefix}_size)), vec3(0.0), vec3(${prefix}_size - ivec3(1)));
	if (${prefix}_size.z == 1)
		f.z = 0.0;
	for (int k = 0; k < 3; ++k)
	{
		precise double centre = (double(f[k]) + 0.5LF) / double(${prefix}_size[k]);
		if (!(centre >= ${prefix}_min[k] && centre <= ${prefix}_max[k]))
			return 0.0;
	}
	return 1.0;
}
)";
	}

	BoxMaskGl::BoxMaskGl(const BoxMask& mask)
		: GlMask(kBoxMaskGlPath)
		, m_mask(mask)
	{
	}

	void BoxMaskGl::registerIncludeTexts() { GL::ShaderSources::registerSource(kBoxMaskGlPath, kBoxMaskGlText); }

	int BoxMaskGl::setIncludeArguments(GL::Program& program, const std::string& prefix) const
	{
		if (!GL::hasCurrentContext())
			return 0;
		program.setArgument(prefix + "_size", Eigen::Vector3i(m_mask.dimensions()));
		program.setArgument(prefix + "_min", Eigen::Vector3d(m_mask.min().cast<double>()));
		program.setArgument(prefix + "_max", Eigen::Vector3d(m_mask.max().cast<double>()));
		return 3;
	}
}
