#include "ct/plugin/Repository_OstrelanCT.h"

#include "ct/plugin/ResourceKey.h"
#include "host/core/PackedResources.h"
#include "host/core/Resource.h"

namespace Ostrelan::CT
{
	/// Generated at build time from ct/shaders.
	extern const Resource::PackedTable packedShaders;
}

namespace Ostrelan
{
	Repository_OstrelanCT::Repository_OstrelanCT()
		: EmbeddedRepository(CT::packedShaders, CT::detail::resourceKey())
	{
	}

	Repository_OstrelanCT::~Repository_OstrelanCT()
	{
		// Withdrawn while the object is still whole: a concurrent request routed by name must not
		// reach a half-destroyed repository.
		Resource::removeRepository(this);
	}

	std::string Repository_OstrelanCT::name() const { return "OstrelanCT"; }
}
