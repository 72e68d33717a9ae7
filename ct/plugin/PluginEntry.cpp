#include "ct/plugin/CTPlugin.h"

#include "host/core/PluginAutoRegistrationGuard.h"
#include "host/core/PluginDescriptor.h"

#include <string>

namespace
{
	bool isNonEmptyString(const std::string& text) { return !text.empty(); }

	bool isVersionString(const std::string& text)
	{
		return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
	}
}

extern "C"
{
	/// A new plug-in object; the caller owns it and deletes it through its virtual destructor. Returned as
	/// the host's base type: the host calls every plug-in's entry point through that one function type, and a
	/// call through a pointer of another function type is undefined.
	__attribute__((visibility("default"))) Ostrelan::PluginBase* ostrelanCreatePlugin()
	{
		return new Ostrelan::CT::CTPlugin();
	}

	__attribute__((visibility("default"))) const char* ostrelanPluginId() { return Ostrelan::CT::CTPlugin::id(); }

	/// Read by the host before it calls anything. The plug-in version after "pluginversion=" is empty.
	__attribute__((visibility("default"))) extern const Ostrelan::PluginDescriptor ostrelanPluginDescriptor;
	const Ostrelan::PluginDescriptor ostrelanPluginDescriptor{
		"__OSTRELAN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=MSC_VER:1929,IDL:0|pluginversion=", 0,
		isNonEmptyString, isVersionString};
}

namespace
{
	// Defined after the descriptor, so that at unload it goes first, then the descriptor's predicates.
	const Ostrelan::PluginAutoRegistrationGuard registrationGuard(&Ostrelan::CT::CTPlugin::id);
}
