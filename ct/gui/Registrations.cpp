// What the plug-in's user-interface library registers when it is loaded; `CTPlugin::init` runs these
// registrations (step 3 of its start-up), so the plug-in library itself needs no Qt.

#include "ct/gui/CTAlgorithmControllerFactory.h"
#include "ct/gui/ConeBeamDataDisplayHandler.h"
#include "ct/registry/GuiRegistrations.h"

#include "host/gui/DataDisplayHandlerFactory.h"

namespace Ostrelan::CT
{
	namespace
	{
		/// The panels of the plug-in's algorithms, handed to the host by `CTPlugin::init` step 1.
		const GuiRegistrations::ControllerFactoryEntry controllers(
			[] { return std::make_unique<CTAlgorithmControllerFactory>(); });

		/// The display handler of cone-beam projection sets (a repeated init replaces it under its name).
		const GuiRegistrations::Entry displayHandler("Ostrelan.CT.ConeBeamDataDisplayHandler", [] {
			DataDisplayHandlerFactory::get().registerHandler("Ostrelan.CT.ConeBeamDataDisplayHandler",
				[]() -> std::unique_ptr<DataDisplayHandler> { return std::make_unique<ConeBeamDataDisplayHandler>(); });
		});
	}
}
