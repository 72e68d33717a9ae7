/*
 * Generates the exported C functions and the descriptor of a Python plug-in library from one
 * macro, and supplies the two string checks whose addresses the descriptor stores. The interpreter
 * expression is evaluated inside ostrelanCreatePlugin, so each call builds a new plug-in with the
 * interpreter made for it. The id function serves twice: ostrelanPluginId calls it, and the
 * registration guard receives its address. The descriptor is declared extern before its definition
 * because a const object at namespace scope would otherwise have internal linkage and not be
 * exported.
 */
#pragma once

#include "host/core/PluginAutoRegistrationGuard.h"
#include "host/core/PluginDescriptor.h"
#include "host/python/PythonPlugin.h"

#include <string>

namespace Ostrelan::PythonPluginEntry
{
	// A plain function rather than a macro detail, so that its address can go into the descriptor;
	// blanks count as text.
	inline bool isNonEmptyString(const std::string& text) { return !text.empty(); }

	inline bool isVersionString(const std::string& text)
	{
		// The empty test is needed because find_first_not_of also returns npos for an empty
		// string. Only the character set is checked: "4.4.6" passes, "4.4b" is rejected at the b.
		return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
	}
}

/// Defines the three entry points of a library that provides a PythonPlugin: ID_FUNCTION returns the
/// plug-in's id, INTERPRETER_EXPRESSION makes its interpreter (a std::unique_ptr). Use once, at global
/// scope, in the library's entry source.
#define OSTRELAN_PYTHON_PLUGIN_ENTRY_POINTS(ID_FUNCTION, INTERPRETER_EXPRESSION)                                   \
	extern "C"                                                                                                    \
	{                                                                                                             \
		OSTRELAN_PLUGIN_EXPORT Ostrelan::PluginBase* ostrelanCreatePlugin()                                       \
		{                                                                                                         \
			return new Ostrelan::PythonPlugin(INTERPRETER_EXPRESSION);                                            \
		}                                                                                                         \
		OSTRELAN_PLUGIN_EXPORT const char* ostrelanPluginId() { return ID_FUNCTION(); }                          \
		OSTRELAN_PLUGIN_EXPORT extern const Ostrelan::PluginDescriptor ostrelanPluginDescriptor;                  \
		const Ostrelan::PluginDescriptor ostrelanPluginDescriptor{                                                \
			"__OSTRELAN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=MSC_VER:1929,IDL:0|pluginversion=", \
			0, Ostrelan::PythonPluginEntry::isNonEmptyString, Ostrelan::PythonPluginEntry::isVersionString};      \
	}                                                                                                             \
	namespace                                                                                                     \
	{                                                                                                             \
		/* After the descriptor, so that at unload it goes first. */                                              \
		const Ostrelan::PluginAutoRegistrationGuard pythonPluginRegistrationGuard(&ID_FUNCTION);                \
	}
