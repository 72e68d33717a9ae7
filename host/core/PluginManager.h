#pragma once

#include "host/core/NotCopyable.h"
#include "host/core/Version.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class PluginBase;

	/// Loads plug-in libraries and keeps their plug-in objects.
	///
	/// Loading a library: open it (dlopen), read "ostrelanPluginDescriptor" and check its magic
	/// text and predicates (see PluginDescriptor), call "ostrelanPluginId" and "ostrelanCreatePlugin",
	/// then the plug-in's init. Any failure is logged (level 4, category "Core.PluginManager") and
	/// returned; a library refused before its plug-in was created is closed again.
	/// Plug-ins are deleted and their libraries closed in the reverse order of loading.
	class PluginManager : public Utils::NotCopyable
	{
	public:
		/// Status of a kept plug-in.
		enum EntryStatus
		{
			InitFailed = 2,  ///< created, but init returned a failure: not usable
			Usable = 3       ///< created and initialised
		};

		struct Entry
		{
			int status = 0;
			PluginBase* plugin = nullptr;
			std::string id;
			std::string path;
		};

		struct LoadResult
		{
			/// The plug-in's entry when one was kept (also when init failed), else null. Valid until
			/// the next load or unload.
			const Entry* entry = nullptr;
			/// Empty on success; otherwise the message that was logged.
			std::string error;
			bool ok() const { return error.empty(); }
		};

		PluginManager();
		/// Unloads every plug-in.
		~PluginManager();

		LoadResult load(const std::string& libraryPath);
		/// Deletes the plug-ins and closes their libraries, the last loaded first.
		void unloadAll();

		/// The kept plug-ins in loading order.
		const std::vector<Entry>& entries() const;

		/// The version of the running host, against which plug-ins are checked.
		static Utils::Version hostVersion();

		/// The process-wide manager, which the command-line host uses. Call its unloadAll before
		/// main returns, so that plug-ins are deleted while the rest of the host still exists.
		static PluginManager& instance();
		/// The plug-ins of the process-wide manager.
		static const std::vector<Entry>& get();

	private:
		struct Library;
		std::vector<Entry> m_entries;
		std::vector<std::unique_ptr<Library>> m_libraries;
	};
}
