#include "host/core/PluginAutoRegistrationGuard.h"

#include <algorithm>
#include <mutex>

namespace Ostrelan
{
	namespace
	{
		struct Announced
		{
			std::mutex mutex;
			std::vector<std::string> ids;
		};

		// Never destroyed: guards of libraries are destroyed during static destruction.
		Announced& announced()
		{
			static Announced* a = new Announced;
			return *a;
		}
	}

	PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(const char* (*idFunction)())
	{
		const char* id = idFunction ? idFunction() : nullptr;
		m_id = id ? id : "";
		auto& a = announced();
		std::lock_guard lock(a.mutex);
		a.ids.push_back(m_id);
	}

	PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard()
	{
		auto& a = announced();
		std::lock_guard lock(a.mutex);
		// One guard withdraws one announcement, the latest of its id.
		auto it = std::find(a.ids.rbegin(), a.ids.rend(), m_id);
		if (it != a.ids.rend())
			a.ids.erase(std::next(it).base());
	}

	std::vector<std::string> PluginAutoRegistrationGuard::registeredIds()
	{
		auto& a = announced();
		std::lock_guard lock(a.mutex);
		return a.ids;
	}
}
