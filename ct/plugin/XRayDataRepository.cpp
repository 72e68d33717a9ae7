#include "ct/plugin/EmbeddedRepository.h"
#include "ct/plugin/ResourceKey.h"

#include "host/core/PackedResources.h"
#include "host/core/Resource.h"

namespace Ostrelan::CT
{
	/// Generated at build time from the X-ray attenuation tables and tube spectra.
	extern const Resource::PackedTable packedXRayData;
}

namespace
{
	using namespace Ostrelan;

	/// The X-ray physics tables "OstrelanCTXRayData": mass-attenuation tables ("MuRho_<material>.bin")
	/// and tube spectra ("Spectrum_kV<kV>_anodeAngle7_dE1.bin"). One static instance exists while the
	/// library is loaded; it announces itself, so the tables are served before any plug-in object exists.
	class Repository_OstrelanCTXRayData : public CT::detail::EmbeddedRepository
	{
	public:
		Repository_OstrelanCTXRayData()
			: EmbeddedRepository(CT::packedXRayData, CT::detail::resourceKey())
		{
			Resource::addRepository(this);
		}

		~Repository_OstrelanCTXRayData() override
		{
			// At unload: withdrawn before it goes, so the host keeps no pointer into an unloaded library.
			Resource::removeRepository(this);
		}

		std::string name() const override { return "OstrelanCTXRayData"; }
	};

	Repository_OstrelanCTXRayData xrayDataRepository;
}
