// Entry points of the Python plug-in library.

#include "host/python/EmbeddedPythonInterpreter.h"
#include "host/python/PythonPlugin.h"

#include "host/core/PluginAutoRegistrationGuard.h"
#include "host/core/PluginDescriptor.h"

#include <memory>
#include <string>

namespace
{
	bool isNonEmptyString(const std::string& text) { return !text.empty(); }

	bool isVersionString(const std::string& text)
	{
		return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
	}

	const char* pluginId() { return Ostrelan::PythonPlugin::id(); }
}

extern "C"
{
	OSTRELAN_PLUGIN_EXPORT Ostrelan::PluginBase* ostrelanCreatePlugin()
	{
		return new Ostrelan::PythonPlugin(std::make_unique<Ostrelan::EmbeddedPythonInterpreter>());
	}

	OSTRELAN_PLUGIN_EXPORT const char* ostrelanPluginId() { return pluginId(); }

	OSTRELAN_PLUGIN_EXPORT extern const Ostrelan::PluginDescriptor ostrelanPluginDescriptor;
	const Ostrelan::PluginDescriptor ostrelanPluginDescriptor{
		"__OSTRELAN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=MSC_VER:1929,IDL:0|pluginversion=", 0,
		isNonEmptyString, isVersionString};
}

namespace
{
	const Ostrelan::PluginAutoRegistrationGuard registrationGuard(&pluginId);
}
