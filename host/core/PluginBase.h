#pragma once

#include "host/core/NotCopyable.h"

#include <string>
#include <vector>

namespace Ostrelan
{
	class PluginManager;

	/// Base of every plug-in object. A plug-in library creates one through its exported
	/// ostrelanCreatePlugin; the plug-in manager then calls init once and deletes the object
	/// through the virtual destructor before the library is unloaded.
	class PluginBase : public Utils::NotCopyable
	{
	public:
		/// Result of init: 0 (Success) when the plug-in is ready; anything else is a failure.
		using Status = int;
		static constexpr Status Success = 0;

		PluginBase() = default;
		virtual ~PluginBase() = default;

		virtual std::string author() const = 0;
		virtual std::string description() const = 0;
		/// Ids of the plug-ins this one needs.
		virtual std::vector<std::string> dependencies() const = 0;

	protected:
		/// Registers what the plug-in provides with the host.
		virtual Status init() = 0;

		friend class PluginManager;
	};
}
