#pragma once

#include <string>
#include <vector>

namespace Ostrelan
{
	/// A static object of a plug-in library that announces the plug-in's id while the library is
	/// loaded: constructed at load with the plug-in's id function, destroyed at unload.
	class PluginAutoRegistrationGuard
	{
	public:
		explicit PluginAutoRegistrationGuard(const char* (*idFunction)());
		~PluginAutoRegistrationGuard();

		PluginAutoRegistrationGuard(const PluginAutoRegistrationGuard&) = delete;
		PluginAutoRegistrationGuard& operator=(const PluginAutoRegistrationGuard&) = delete;

		/// The ids announced by the guards that exist now, in the order of their construction.
		static std::vector<std::string> registeredIds();

	private:
		std::string m_id;
	};
}
