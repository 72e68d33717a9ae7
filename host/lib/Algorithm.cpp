/*
 * Default behaviour for derived algorithms: an empty output, a deletion test against the data
 * recorded in the factory information, and named actions searched in registration order.
 */
#include "host/lib/Algorithm.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"

#include <algorithm>

namespace Ostrelan
{
	Algorithm::FactoryInfo::FactoryInfo(std::string id, std::string name, const DataList& list)
		: id(std::move(id))
		, name(std::move(name))
		, data(list.all())
	{
	}

	OwningDataList Algorithm::takeOutput()
	{
		return OwningDataList();
	}

	bool Algorithm::survivesDataDeletion(const Data* data) const
	{
		// The pointer is compared, not dereferenced. Before setFactoryInfo the list is empty, so
		// the answer is true for any data.
		return std::find(m_factoryInfo.data.begin(), m_factoryInfo.data.end(), data) == m_factoryInfo.data.end();
	}

	void Algorithm::registerAction(const std::string& id, const std::string& label, const std::function<Status()>& function)
	{
		for (const Action& a : m_actions)
			if (a.id == id)
			{
				LOG_WARN("Algorithm", "Action already registered: " << id);
				return;
			}
		m_actions.push_back(Action{id, label, function});
	}

	Algorithm::Status Algorithm::runAction(const std::string& id)
	{
		// An action registered with an empty function gives Error without a log entry.
		for (const Action& a : m_actions)
			if (a.id == id)
				return a.function ? a.function() : Error;
		LOG_ERROR("Algorithm", "Unknown action: " << id);
		return Error;
	}
}
