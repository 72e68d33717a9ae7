/*
 * Holds a name and a listed flag and offers neither controllers nor data controllers; a derived
 * factory overrides just what it can supply.
 */
#include "host/lib/AlgorithmControllerFactory.h"

namespace Ostrelan
{
	AlgorithmControllerFactory::AlgorithmControllerFactory(std::string name, bool listed)
		: m_name(std::move(name))
		, m_listed(listed)
	{
	}

	AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;

	AlgorithmController* AlgorithmControllerFactory::createController(Algorithm*) const { return nullptr; }

	std::vector<std::string> AlgorithmControllerFactory::compatibleDataControllers(const DataList&) const { return {}; }
}
