#include "fuzz/common/FuzzSupport.h"

#include "host/core/Log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace Ostrelan::Fuzz
{
	namespace
	{
		std::string makeScratchFolder()
		{
			// Shared memory when the system offers it: readers that open files run thousands of times a second.
			std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
			std::string pattern = base + "/ostrelan-fuzz-XXXXXX";
			if (!mkdtemp(pattern.data()))
				throw std::runtime_error("cannot create a scratch folder in " + base);
			return pattern;
		}

		void removeScratchFolder()
		{
			std::error_code ignored;
			std::filesystem::remove_all(scratchFolder(), ignored);
		}
	}

	void quietLogs()
	{
		static const bool done = [] {
			Log::setConsoleOutput(false);
			return true;
		}();
		(void)done;
	}

	const std::string& scratchFolder()
	{
		// Never destroyed: the exit handler that removes the folder runs after static destructors would.
		static const std::string* folder = [] {
			auto* f = new std::string(makeScratchFolder());
			std::atexit(removeScratchFolder);
			return f;
		}();
		return *folder;
	}

	std::string writeScratchFile(const std::string& name, std::string_view bytes)
	{
		const std::string path = scratchFolder() + "/" + name;
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out.write(bytes.data(), std::streamsize(bytes.size()));
		return path;
	}
}
