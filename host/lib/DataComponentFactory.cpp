/*
 * Keeps a list of ids with their creator functions and builds components from it. One mutex guards
 * the list in every method that touches it, so registration and creation may happen on different
 * threads.
 */
#include "host/lib/DataComponentFactory.h"

#include <algorithm>

namespace Ostrelan
{
	DataComponentFactory& DataComponentFactory::get()
	{
		// Built on first use, and only once even with concurrent callers, so other static
		// initialisers can already register here.
		static DataComponentFactory factory;
		return factory;
	}

	bool DataComponentFactory::registerComponent(const std::string& id, Creator creator)
	{
		if (id.empty() || !creator)
			return false;
		std::lock_guard<std::mutex> lock(m_mutex);
		for (auto& entry : m_creators)
		{
			if (entry.first == id)
			{
				entry.second = std::move(creator);
				return true;
			}
		}
		m_creators.emplace_back(id, std::move(creator));
		return true;
	}

	bool DataComponentFactory::unregisterComponent(const std::string& id)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = std::find_if(m_creators.begin(), m_creators.end(), [&](const auto& e) { return e.first == id; });
		if (it == m_creators.end())
			return false;
		m_creators.erase(it);
		return true;
	}

	std::unique_ptr<DataComponentBase> DataComponentFactory::create(const std::string& id) const
	{
		// A copy of the creator is taken under the lock. std::mutex is not recursive, so calling
		// it while locked would deadlock if it used the factory, and the copy survives a
		// concurrent unregistration.
		Creator creator;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			for (const auto& entry : m_creators)
				if (entry.first == id)
					creator = entry.second;
		}
		// The creator runs outside the lock: it may itself consult the factory.
		return creator ? creator() : nullptr;
	}

	bool DataComponentFactory::hasComponent(const std::string& id) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return std::any_of(m_creators.begin(), m_creators.end(), [&](const auto& e) { return e.first == id; });
	}

	std::vector<std::string> DataComponentFactory::ids() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::string> result;
		for (const auto& e : m_creators)
			result.push_back(e.first);
		return result;
	}
}
