#pragma once

#include <memory>
#include <string>

namespace Ostrelan
{
	class AlgorithmFactory;
	class PluginBase;
	namespace GL
	{
		class Context;
	}
}

namespace Ostrelan::App
{
	/// The command-line host's session: the GL context (when the machine offers one) and the CT
	/// plug-in, loaded through the host's plug-in manager as the full host application loads it.
	class PluginHost
	{
	public:
		/// Creates the GL context; without one, GPU work declines and the rest still runs.
		PluginHost();
		~PluginHost();
		PluginHost(const PluginHost&) = delete;
		PluginHost& operator=(const PluginHost&) = delete;

		/// Loads the plug-in library beside the executable; false (with the reason in error()) on failure.
		bool loadPlugin();

		const PluginBase* plugin() const { return m_plugin; }
		const std::string& pluginId() const { return m_pluginId; }
		const std::string& libraryPath() const { return m_libraryPath; }
		const std::string& error() const { return m_error; }
		/// Why there is no GL context; empty when there is one.
		const std::string& contextError() const { return m_contextError; }

		/// For a process that ends after a failed run: the GPU work still queued (draws nothing will read)
		/// is dropped instead of being run when the context goes; the context is not used again.
		void dropPendingGpuWork();

		/// The plug-in library: lib/libOstrelanCT.so in the folder above the executable's own.
		static std::string defaultLibraryPath();

	private:
		std::unique_ptr<GL::Context> m_context;
		/// The host's own algorithm factory, owned by the host's factory registry while the session lives.
		const AlgorithmFactory* m_hostAlgorithms = nullptr;
		std::string m_contextError;
		const PluginBase* m_plugin = nullptr;
		std::string m_pluginId;
		std::string m_libraryPath;
		std::string m_error;
	};
}
