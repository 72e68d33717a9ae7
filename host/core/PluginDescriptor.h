#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Ostrelan
{
	/// The record that a plug-in library exports as "ostrelanPluginDescriptor" and that the plug-in
	/// manager reads before it calls anything in the library.
	///
	/// The magic text has the form
	///   "__OSTRELAN_PLUGIN_V2_MAGIC_STRING__|hostversion=<v>|buildflags=<f>|pluginversion=<p>"
	/// The manager accepts a library when the text has exactly these fields in this order, the
	/// reserved word is 0, the first predicate accepts the build flags, the second predicate accepts
	/// the host version (and the plug-in version, when one is given), and the host version is not
	/// newer than the running host's.
	struct PluginDescriptor
	{
		const char* magic;
		uint64_t reserved;
		std::function<bool(const std::string&)> isNonEmptyString;
		std::function<bool(const std::string&)> isVersionString;
	};

	/// Marks the three entry points of a plug-in library as exported whatever the library's default
	/// visibility. Use it on their declarations inside extern "C" { ... }.
#define OSTRELAN_PLUGIN_EXPORT __attribute__((visibility("default")))

	/// Names of the three symbols a plug-in library exports with C linkage.
	inline constexpr const char* kPluginDescriptorSymbol = "ostrelanPluginDescriptor";
	inline constexpr const char* kPluginIdSymbol = "ostrelanPluginId";
	inline constexpr const char* kPluginCreateSymbol = "ostrelanCreatePlugin";
	/// The text every magic text starts with.
	inline constexpr const char* kPluginMagicPrefix = "__OSTRELAN_PLUGIN_V2_MAGIC_STRING__";
}
