#pragma once

#include "host/gl/GlMask.h"

namespace Ostrelan
{
	class CroppingMask;

	/// The GPU form of a CroppingMask: border and roundness evaluated in GLSL, in double precision with
	/// the numbers of CroppingMask::roundedAxis, so that it decides every pixel as the CPU does. Made by
	/// CroppingMask::glMask() and owned by the mask; it reads the mask's settings when binding.
	///
	/// Uniforms under the prefix P: P_size, P_lower, P_upper (ivec3), P_roundedAxes (int), P_centre,
	/// P_inner, P_radius (dvec3), P_inverted (bool).
	class CroppingMaskGl : public GlMask
	{
	public:
		explicit CroppingMaskGl(const CroppingMask& mask);

		/// Binds the mask's settings; needs a current context (else binds nothing). Returns 8.
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;
		using GlMask::setIncludeArguments;

		/// Registers the include text with GL::ShaderSources (done when the GL layer loads).
		static void registerIncludeTexts();

	private:
		const CroppingMask& m_mask;
	};
}
