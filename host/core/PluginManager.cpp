/*
 * Loads plug-in libraries, checks that they fit this host and owns the objects they create. A load
 * opens the library, judges its descriptor, and only then calls its id and create functions and
 * the object's init. Each kept plug-in adds one element to m_libraries and one to m_entries, so
 * the two lists stay parallel; unloading relies on this and empties both from the back.
 */
#include "host/core/PluginManager.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/PluginBase.h"
#include "host/core/PluginDescriptor.h"
#include "host/core/String.h"

#include <dlfcn.h>

#include <exception>
#include <optional>
#include <utility>

namespace Ostrelan
{
	namespace
	{
		const char* const kCategory = "Core.PluginManager";

		using IdFunction = const char* (*)();
		using CreateFunction = PluginBase* (*)();

		// Closes the library on every early return of a load, until release() hands the handle
		// over to the manager's list.
		struct LibraryHandle
		{
			void* handle = nullptr;
			explicit LibraryHandle(void* h)
				: handle(h)
			{
			}
			~LibraryHandle()
			{
				if (handle)
					dlclose(handle);
			}
			LibraryHandle(const LibraryHandle&) = delete;
			LibraryHandle& operator=(const LibraryHandle&) = delete;
			void* release() { return std::exchange(handle, nullptr); }
		};

		// dlerror() also clears the pending error, so a second call would no longer give the text.
		std::string dlError()
		{
			const char* e = dlerror();
			return e ? e : "unknown error";
		}

		/// Checks the descriptor; an empty result means it is acceptable, otherwise the reason.
		std::string checkDescriptor(const PluginDescriptor& d)
		{
			if (!d.magic)
				return "has no magic text";
			const std::string magic = d.magic;
			const auto fields = String::split(magic, "|");
			const char* keys[] = {"hostversion=", "buildflags=", "pluginversion="};
			bool shapeOk = fields.size() == 4 && fields[0] == kPluginMagicPrefix;
			// Runs only when there are four fields, which keeps fields[i + 1] in range. rfind at
			// position 0 tests for a prefix.
			for (size_t i = 0; shapeOk && i < 3; ++i)
				shapeOk = fields[i + 1].rfind(keys[i], 0) == 0;
			if (!shapeOk)
				return "has a wrong magic text: \"" + magic + "\"";
			if (d.reserved != 0)
				return "has a malformed descriptor: its reserved word is not 0";
			// Calling an empty std::function throws, so both are tested before the first use.
			if (!d.isNonEmptyString || !d.isVersionString)
				return "has a malformed descriptor: a predicate is missing";

			const std::string hostVersionText = fields[1].substr(std::string("hostversion=").size());
			const std::string buildFlags = fields[2].substr(std::string("buildflags=").size());
			const std::string pluginVersion = fields[3].substr(std::string("pluginversion=").size());
			if (!d.isNonEmptyString(buildFlags))
				return "was refused by its descriptor: the build flags are empty";
			if (!d.isVersionString(hostVersionText))
				return "was refused by its descriptor: \"" + hostVersionText + "\" is not a host version";
			if (!pluginVersion.empty() && !d.isVersionString(pluginVersion))
				return "was refused by its descriptor: \"" + pluginVersion + "\" is not a plug-in version";
			const auto hostVersion = Utils::Version::fromString(hostVersionText);
			const Utils::Version running = PluginManager::hostVersion();
			// Accepts the same major version up to the running one: with 4.4.6 running, 4.3.9
			// passes, while 4.5.0 and 3.9.0 are refused. Text that does not parse as a version is
			// refused here too.
			if (!hostVersion || hostVersion->majorVersion() != running.majorVersion() || *hostVersion > running)
				return "was built for host version " + hostVersionText + ", which this host (" + running.toString() +
					   ") cannot run";
			return {};
		}
	}

	// Has no destructor that closes the handle; unloadAll does that, after deleting the plug-in.
	struct PluginManager::Library
	{
		void* handle = nullptr;
	};

	PluginManager::PluginManager() = default;

	// For the shared instance this happens during static destruction, so the plug-ins' destructors
	// run then as well.
	PluginManager::~PluginManager() { unloadAll(); }

	Utils::Version PluginManager::hostVersion() { return Utils::Version(4, 4, 6); }

	PluginManager& PluginManager::instance()
	{
		static PluginManager manager;
		return manager;
	}

	const std::vector<PluginManager::Entry>& PluginManager::get() { return instance().entries(); }

	const std::vector<PluginManager::Entry>& PluginManager::entries() const { return m_entries; }

	PluginManager::LoadResult PluginManager::load(const std::string& libraryPath)
	{
		LoadResult result;
		// Returns the result as filled so far, so a failure after the entry has been recorded
		// still carries that entry.
		auto fail = [&](const std::string& message) {
			result.error = message;
			LOG_ERROR(kCategory, message);
			return result;
		};
		const std::string library = "Plug-in library " + libraryPath;

		if (!Filesystem::File(libraryPath).exists())
			return fail("Plug-in library not found: " + libraryPath);

		// Discards an older error, so that a message after dlopen belongs to this library.
		dlerror();
		// RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
		// keeps the library's symbols from resolving those of libraries loaded later.
		LibraryHandle handle(dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL));
		if (!handle.handle)
			return fail("Could not open plug-in library " + libraryPath + ": " + dlError());

		const auto* descriptor = static_cast<const PluginDescriptor*>(dlsym(handle.handle, kPluginDescriptorSymbol));
		if (!descriptor)
			return fail(library + " does not export " + kPluginDescriptorSymbol);
		if (std::string reason = checkDescriptor(*descriptor); !reason.empty())
			return fail(library + " " + reason);

		auto idFunction = reinterpret_cast<IdFunction>(dlsym(handle.handle, kPluginIdSymbol));
		if (!idFunction)
			return fail(library + " does not export " + kPluginIdSymbol);
		auto createFunction = reinterpret_cast<CreateFunction>(dlsym(handle.handle, kPluginCreateSymbol));
		if (!createFunction)
			return fail(library + " does not export " + kPluginCreateSymbol);

		const char* idText = idFunction();
		// Copies the text, since the pointer may refer to memory that goes away with the library.
		const std::string id = idText ? idText : "";
		if (id.empty())
			return fail(library + " reports an empty plug-in id");
		// Comes before creation, so a duplicate is turned away without its object ever being made.
		// An entry whose init failed still holds its id.
		for (const auto& e : m_entries)
			if (e.id == id)
				return fail(library + ": a plug-in with the id \"" + id + "\" is already loaded from " + e.path);

		PluginBase* plugin = nullptr;
		try
		{
			plugin = createFunction();
		}
		catch (const std::exception& e)
		{
			return fail(library + ": creating the plug-in \"" + id + "\" failed: " + e.what());
		}
		if (!plugin)
			return fail(library + ": creating the plug-in \"" + id + "\" gave no object");

		PluginBase::Status status = PluginBase::Success;
		std::string initError;
		try
		{
			status = plugin->init();
		}
		catch (const std::exception& e)
		{
			initError = e.what();
		}
		if (!initError.empty())
		{
			// Must come before the return: leaving the function closes the library, which holds
			// the destructor's code.
			delete plugin;
			return fail(library + ": initialising the plug-in \"" + id + "\" failed: " + initError);
		}

		m_libraries.push_back(std::make_unique<Library>(Library{handle.release()}));
		m_entries.push_back(Entry{status == PluginBase::Success ? Usable : InitFailed, plugin, id, libraryPath});
		// Points into the list of entries, so it holds only until that list grows or is emptied.
		result.entry = &m_entries.back();
		// A non-zero status keeps the object and its library loaded, marked InitFailed, and the
		// caller gets both an error and an entry. They are released in unloadAll like the others.
		if (status != PluginBase::Success)
			return fail(library + ": the plug-in \"" + id + "\" failed to initialise (status " + std::to_string(status) + ")");
		LOG_INFO(kCategory, "Loaded plug-in \"" << id << "\" from " << libraryPath);
		return result;
	}

	void PluginManager::unloadAll()
	{
		// Goes from the last loaded to the first, so a plug-in is gone before those loaded ahead
		// of it.
		while (!m_entries.empty())
		{
			// The object's destructor lies in the library, so it has to run before dlclose unmaps
			// that code.
			delete m_entries.back().plugin;
			m_entries.pop_back();
			if (m_libraries.back()->handle)
				dlclose(m_libraries.back()->handle);
			m_libraries.pop_back();
		}
	}
}
