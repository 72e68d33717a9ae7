#pragma once

#include "host/lib/AlgorithmFactory.h"

namespace Ostrelan::CT
{
	/// The algorithm catalogue of the plug-in: every algorithm the host offers in its menus, registered
	/// under the prefix "CT" in a fixed order with its menu path. All behaviour lies in the entries;
	/// the constructor fills the catalogue completely.
	class CTAlgorithmFactory : public AlgorithmFactory
	{
	public:
		CTAlgorithmFactory();
		~CTAlgorithmFactory() override;
	};
}
