/*
 * Looks shader texts up by name, first in a process-wide map guarded by one mutex, then among the
 * resources, so a registered text hides a resource of the same name.
 */
#include "host/gl/ShaderSources.h"

#include "host/core/Resource.h"

#include <map>
#include <mutex>

namespace Ostrelan::GL
{
	namespace
	{
		std::mutex& registryMutex()
		{
			// Built on first use, so sources can be registered during static initialisation of
			// other files.
			static std::mutex m;
			return m;
		}

		std::map<std::string, std::string>& registry()
		{
			static std::map<std::string, std::string> r;
			return r;
		}
	}

	void ShaderSources::registerSource(const std::string& name, const std::string& text)
	{
		std::lock_guard<std::mutex> lock(registryMutex());
		registry()[name] = text;
	}

	bool ShaderSources::unregisterSource(const std::string& name)
	{
		std::lock_guard<std::mutex> lock(registryMutex());
		return registry().erase(name) > 0;
	}

	std::optional<std::string> ShaderSources::find(const std::string& name)
	{
		{
			// The inner scope frees the lock before the resource query; a registered text is
			// copied while still locked.
			std::lock_guard<std::mutex> lock(registryMutex());
			auto it = registry().find(name);
			if (it != registry().end())
				return it->second;
		}
		// "Repository/entry": the text before the first "/" names the repository.
		if (auto bytes = Resource::query(name))
			return std::string(bytes->data(), bytes->size());
		return std::nullopt;
	}
}
