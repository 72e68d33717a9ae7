/*
 * Supplies the shader text of a threshold mask, registered under a fixed path, and the uniform it
 * reads. The uniform's name in the text and in setIncludeArguments() must stay the same.
 */
#include "host/gl/IntensityMaskGl.h"

#include "host/gl/Program.h"
#include "host/gl/ShaderSources.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/IntensityMask.h"

namespace Ostrelan
{
	namespace
	{
		const char* const kIntensityMaskGlPath = "OstrelanGL/Mask/IntensityMask.glh";

		const char* const kIntensityMaskGlText = R"(
uniform float ${prefix}_threshold;
float ${prefix}_maskValue(vec3 texCoord, vec4 value)
{
	return value.x > ${prefix}_threshold ? 1.0 : 0.0;
}
)";
	}

	// Keeps a reference, so the mask must outlive this object; its threshold is read anew at every
	// binding.
	IntensityMaskGl::IntensityMaskGl(const IntensityMask& mask)
		: GlMask(kIntensityMaskGlPath)
		, m_mask(mask)
	{
	}

	void IntensityMaskGl::registerIncludeTexts() { GL::ShaderSources::registerSource(kIntensityMaskGlPath, kIntensityMaskGlText); }

	int IntensityMaskGl::setIncludeArguments(GL::Program& program, const std::string& prefix) const
	{
		if (!GL::hasCurrentContext())
			return 0;
		program.setArgument(prefix + "_threshold", m_mask.threshold());
		return 1;
	}
}
