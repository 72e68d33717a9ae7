#pragma once

#include "host/gl/GlMask.h"

namespace Ostrelan
{
	class BoxMask;

	/// The GPU form of a BoxMask: the pixel that texCoord lies in, its centre and the box test in double
	/// precision, so that it decides every pixel as the CPU does. Made by BoxMask::glMask() and owned by the
	/// mask; it reads the mask's corners when binding.
	///
	/// Uniforms under the prefix P: P_size (ivec3), P_min, P_max (dvec3).
	class BoxMaskGl : public GlMask
	{
	public:
		explicit BoxMaskGl(const BoxMask& mask);

		/// Binds the grid size and the corners; needs a current context (else binds nothing). Returns 3.
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;
		using GlMask::setIncludeArguments;

		/// Registers the include text with GL::ShaderSources (done when the GL layer loads).
		static void registerIncludeTexts();

	private:
		const BoxMask& m_mask;
	};
}
