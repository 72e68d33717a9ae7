#pragma once

#include "host/gl/GlMask.h"

namespace Ostrelan
{
	class ExplicitMask;

	/// The GPU form of an ExplicitMask: its mask image sampled as a texture (the byte value at the pixel,
	/// 0 outside the grid). Made by ExplicitMask::glMask() and owned by the mask; it reads the mask image's
	/// GPU copy when binding, so changes announced on the mask image (setDirtyMem) reach the GPU.
	///
	/// Uniforms under the prefix P: P_image (sampler2D for a single-slice mask, else sampler3D) and P_size.
	class ExplicitMaskGl : public GlMask
	{
	public:
		explicit ExplicitMaskGl(const ExplicitMask& mask);

		/// Binds the mask image and its size; needs a current context (else binds nothing). Returns 2.
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;
		using GlMask::setIncludeArguments;

		/// Registers the include texts with GL::ShaderSources (done when the GL layer loads).
		static void registerIncludeTexts();

	private:
		const ExplicitMask& m_mask;
	};
}
