#pragma once

#include "host/gl/GlMask.h"

namespace Ostrelan
{
	class IntensityMask;

	/// The GPU form of an IntensityMask: keeps a pixel whose first channel value (the value the shader
	/// hands to P_maskValue, an original value) is above the threshold; NaN is left out. Made by
	/// IntensityMask::glMask() and owned by the mask.
	///
	/// Uniform under the prefix P: P_threshold (float).
	class IntensityMaskGl : public GlMask
	{
	public:
		explicit IntensityMaskGl(const IntensityMask& mask);

		/// Binds the threshold; needs a current context (else binds nothing). Returns 1.
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;
		using GlMask::setIncludeArguments;

		/// Registers the include text with GL::ShaderSources (done when the GL layer loads).
		static void registerIncludeTexts();

	private:
		const IntensityMask& m_mask;
	};
}
