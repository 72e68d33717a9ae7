#pragma once

#include "host/lib/FactoryBase.h"

namespace Ostrelan
{
	/// Gives algorithms their controllers in the host's user interface. The command-line host has no
	/// user interface, so the base offers nothing; plug-ins derive from it with their controllers.
	class AlgorithmControllerFactory : public FactoryBase
	{
	public:
		~AlgorithmControllerFactory() override = default;
	};
}
