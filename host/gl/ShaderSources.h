#pragma once

#include <optional>
#include <string>

namespace Ostrelan::GL
{
	/// Where programs find their shader texts by name.
	///
	/// A name is looked up among the texts registered here first (the host's own shaders, test shaders),
	/// then in the host's resource repository, where the plug-in's packed shaders live
	/// ("OstrelanCT/GlCBCTProjectorForward.frag", ...). Thread-safe.
	class ShaderSources
	{
	public:
		/// Registers (or replaces) the text of a named shader.
		static void registerSource(const std::string& name, const std::string& text);
		/// Removes a registered text; true when there was one.
		static bool unregisterSource(const std::string& name);
		/// The text of a named shader, or nothing when no source knows the name.
		static std::optional<std::string> find(const std::string& name);
	};
}
