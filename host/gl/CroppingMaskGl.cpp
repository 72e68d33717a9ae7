/*
 * Evaluates a cropping mask in GLSL: first the border box, then the rounding, then the inversion.
 * The constructor selects the include text by its path, which registerIncludeTexts must have
 * registered under the same name. Binding copies the mask's present settings into uniforms, so a
 * change to the mask needs another bind to show.
 */
#include "host/gl/CroppingMaskGl.h"

#include "host/gl/Program.h"
#include "host/gl/ShaderSources.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/GlContextQuery.h"

namespace Ostrelan
{
	namespace
	{
		const char* const kCroppingMaskGlPath = "OstrelanGL/Mask/CroppingMask.glh";

		// "precise" keeps the compiler from fusing operations, so the double arithmetic matches the CPU's.
		const char* const kCroppingMaskGlText = R"(
uniform ivec3 ${prefix}_size;
uniform ivec3 ${prefix}_lower;
uniform ivec3 ${prefix}_upper;
uniform int ${prefix}_roundedAxes;
uniform bool ${prefix}_inverted;
uniform dvec3 ${prefix}_centre;
uniform dvec3 ${prefix}_inner;
uniform dvec3 ${prefix}_radius;
bool ${prefix}_insideBox(vec3 texCoord)
{
	vec3 f = floor(texCoord * vec3(${prefix}_size));
	if (${prefix}_size.z == 1)
		f.z = 0.0;
	for (int k = 0; k < 3; ++k)
		if (f[k] < float(${prefix}_lower[k]) || f[k] >= float(${prefix}_size[k] - ${prefix}_upper[k]))
			return false;
	precise double sum = 0.0LF;
	for (int k = 0; k < ${prefix}_roundedAxes; ++k)
	{
		if (${prefix}_radius[k] <= 0.0LF)
			continue;
		precise double d = max(abs(double(f[k]) - ${prefix}_centre[k]) - ${prefix}_inner[k], 0.0LF) / ${prefix}_radius[k];
		sum += d * d;
	}
	return sum <= 1.0LF;
}
float ${prefix}_maskValue(vec3 texCoord, vec4 value)
{
	return ${prefix}_insideBox(texCoord) != ${prefix}_inverted ? 1.0 : 0.0;
}
)";
	}

	CroppingMaskGl::CroppingMaskGl(const CroppingMask& mask)
		: GlMask(kCroppingMaskGlPath)
		, m_mask(mask)
	{
	}

	void CroppingMaskGl::registerIncludeTexts() { GL::ShaderSources::registerSource(kCroppingMaskGlPath, kCroppingMaskGlText); }

	int CroppingMaskGl::setIncludeArguments(GL::Program& program, const std::string& prefix) const
	{
		if (!GL::hasCurrentContext())
			return 0;
		const auto [lower, upper] = m_mask.border();
		// Axes without rounding keep zeros, and the shader skips a radius of 0. All three vectors
		// are still bound, so no values of an earlier mask linger in the program.
		Eigen::Vector3d centre = Eigen::Vector3d::Zero(), inner = Eigen::Vector3d::Zero(), radius = Eigen::Vector3d::Zero();
		for (int k = 0; k < m_mask.roundedAxisCount(); ++k)
		{
			// Distances are in pixels. With centre 4.5, inner 2 and radius 2, pixel 8 gives (3.5 -
			// 2) / 2 = 0.75; two such axes sum to 1.125, above 1, so the pixel is cut.
			const CroppingMask::RoundedAxis a = m_mask.roundedAxis(k);
			centre[k] = a.centre;
			inner[k] = a.inner;
			radius[k] = a.radius;
		}
		program.setArgument(prefix + "_size", Eigen::Vector3i(m_mask.dimensions()));
		// Both borders count pixels from their own end: size 10 with lower 2 and upper 3 keeps
		// pixels 2 to 6.
		program.setArgument(prefix + "_lower", Eigen::Vector3i(lower));
		program.setArgument(prefix + "_upper", Eigen::Vector3i(upper));
		program.setArgument(prefix + "_roundedAxes", m_mask.roundedAxisCount());
		program.setArgument(prefix + "_centre", centre);
		program.setArgument(prefix + "_inner", inner);
		program.setArgument(prefix + "_radius", radius);
		program.setArgument(prefix + "_inverted", m_mask.inverted());
		return 8;
	}
}
