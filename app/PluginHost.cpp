#include "app/PluginHost.h"

#include "host/core/PluginManager.h"
#include "host/gl/Context.h"

#include <filesystem>
#include <stdexcept>

namespace Ostrelan::App
{
	PluginHost::PluginHost()
	{
		try
		{
			m_context = std::make_unique<GL::Context>();
		}
		catch (const std::exception& e)
		{
			m_contextError = e.what();
		}
	}

	PluginHost::~PluginHost()
	{
		// The plug-in's objects may hold GL resources: they go while the context is still there.
		PluginManager::instance().unloadAll();
		m_context.reset();
	}

	std::string PluginHost::defaultLibraryPath()
	{
		std::error_code ec;
		const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
		if (ec)
			return "lib/libOstrelanCT.so";
		return (exe.parent_path().parent_path() / "lib" / "libOstrelanCT.so").string();
	}

	bool PluginHost::loadPlugin()
	{
		m_libraryPath = defaultLibraryPath();
		const auto result = PluginManager::instance().load(m_libraryPath);
		if (!result.ok())
		{
			m_error = result.error;
			return false;
		}
		m_plugin = result.entry->plugin;
		m_pluginId = result.entry->id;
		return true;
	}
}
