#pragma once

#include "ct/plugin/EmbeddedRepository.h"

namespace Ostrelan
{
	/// The plug-in's shader repository "OstrelanCT": the GLSL sources of ct/shaders, packed enciphered
	/// at build time and served by their path below that folder ("GlCBCTProjectorForward.frag",
	/// "Legacy/ConeBeamForward.vert"). Owned by the plug-in object, which announces it to the host.
	class Repository_OstrelanCT : public CT::detail::EmbeddedRepository
	{
	public:
		Repository_OstrelanCT();
		~Repository_OstrelanCT() override;

		std::string name() const override;
	};
}
