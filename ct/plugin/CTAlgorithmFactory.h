#pragma once

#include "host/lib/AlgorithmFactory.h"

namespace Ostrelan
{
	class OstrelanFilePlugin;
}

namespace Ostrelan::CT
{
	/// The algorithm catalogue of the plug-in: every algorithm the host offers in its menus, registered
	/// under the prefix "CT" in a fixed order with its menu path. All behaviour lies in the entries;
	/// the constructor fills the catalogue completely and adds the cone-beam block to the host's native
	/// data file.
	class CTAlgorithmFactory : public AlgorithmFactory
	{
	public:
		CTAlgorithmFactory();
		/// Withdraws the cone-beam block handler from the native data file: its code lives in the
		/// plug-in's library, which is unloaded after the host drops the catalogue.
		~CTAlgorithmFactory() override;

	private:
		const OstrelanFilePlugin* m_fileBlock = nullptr;
	};
}
