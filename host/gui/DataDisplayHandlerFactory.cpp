/*
 * Maps names to creator functions in one shared table and calls the stored creator for each
 * handler asked for, so the factory keeps no handler itself.
 */
#include "host/gui/DataDisplayHandlerFactory.h"

#include "host/gui/DataDisplayHandler.h"

namespace Ostrelan
{
	DataDisplayHandlerFactory& DataDisplayHandlerFactory::get()
	{
		static DataDisplayHandlerFactory factory;
		return factory;
	}

	bool DataDisplayHandlerFactory::registerHandler(const std::string& name, Creator creator)
	{
		if (name.empty() || !creator)
			return false;
		m_creators[name] = std::move(creator);
		return true;
	}

	bool DataDisplayHandlerFactory::unregisterHandler(const std::string& name) { return m_creators.erase(name) > 0; }

	std::vector<std::string> DataDisplayHandlerFactory::names() const
	{
		std::vector<std::string> out;
		// The map is sorted by key, so names come out in that order, not in the order of
		// registration.
		for (const auto& entry : m_creators)
			out.push_back(entry.first);
		return out;
	}

	std::unique_ptr<DataDisplayHandler> DataDisplayHandlerFactory::create(const std::string& name) const
	{
		const auto it = m_creators.find(name);
		return it == m_creators.end() ? nullptr : it->second();
	}
}
