/*
 * Estimates how much memory the process can still get as the smallest of several bounds, read from
 * /proc, the resource limits and the control group's files. A limit that cannot be read counts as
 * the largest 64-bit value and so drops out of the minimum. Path text passes through as it is.
 */
#include "host/core/Platform.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace Ostrelan::Platform
{
	std::string widen(const std::string& text) { return text; }

	std::string widen(const char* text, std::size_t len)
	{
		if (!text)
			return {};
		// An explicit length copies that many bytes, embedded zeros included.
		if (len == std::string::npos)
			len = std::strlen(text);
		return std::string(text, len);
	}

	std::uint64_t physicalMemoryBytes()
	{
		const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
		// sysconf gives -1 for a value it cannot tell. Both factors are widened first so that the
		// product is formed in 64 bits.
		return pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
	}

	namespace
	{
		/// A "Name:   value kB" entry of a /proc status file, in bytes; 0 when absent.
		std::uint64_t procEntryBytes(const char* file, const std::string& name)
		{
			std::ifstream in(file);
			// Comparing the colon as well keeps a longer name with the same beginning from
			// matching.
			for (std::string line; std::getline(in, line);)
				if (line.compare(0, name.size() + 1, name + ":") == 0)
				{
					std::istringstream value(line.substr(name.size() + 1));
					std::uint64_t kb = 0;
					if (value >> kb)
						return kb * 1024;
				}
			return 0;
		}

		/// The soft limit of a resource, the largest value for none.
		std::uint64_t softLimit(int resource)
		{
			struct rlimit limit = {};
			if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
				return std::numeric_limits<std::uint64_t>::max();
			return std::uint64_t(limit.rlim_cur);
		}

		/// Room left under the memory limit of the control group (version 2) the process runs in.
		std::uint64_t controlGroupRoom()
		{
			std::ifstream self("/proc/self/cgroup");
			std::string line, group;
			while (std::getline(self, line))
				if (line.compare(0, 3, "0::") == 0)
					group = line.substr(3);
			const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
			if (group.empty())
				return none;
			// The root group's "/" is dropped so that the paths below get no doubled slash.
			const std::string folder = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
			std::ifstream maxFile(folder + "/memory.max"), currentFile(folder + "/memory.current");
			std::uint64_t max = 0, current = 0;
			if (!(maxFile >> max))
				return none; // "max", or no such file
			// When the usage cannot be read, current stays 0 and the whole limit counts as room.
			currentFile >> current;
			return max > current ? max - current : 0;
		}
	}

	std::uint64_t memoryAvailableToProcess()
	{
		const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
		std::uint64_t room = none;
		const std::uint64_t available = procEntryBytes("/proc/meminfo", "MemAvailable");
		if (available > 0)
			room = available + procEntryBytes("/proc/meminfo", "SwapFree");
		else if (const std::uint64_t physical = physicalMemoryBytes(); physical > 0)
			room = physical;
		if (const std::uint64_t limit = softLimit(RLIMIT_AS); limit != none)
		{
			const std::uint64_t used = procEntryBytes("/proc/self/status", "VmSize");
			// Compares before subtracting, since the unsigned difference would wrap once the usage
			// passes the limit.
			room = std::min(room, limit > used ? limit - used : 0);
		}
		if (const std::uint64_t limit = softLimit(RLIMIT_DATA); limit != none)
		{
			const std::uint64_t used = procEntryBytes("/proc/self/status", "VmData");
			room = std::min(room, limit > used ? limit - used : 0);
		}
		room = std::min(room, controlGroupRoom());
		// 0 is reserved for "nothing known", so an exhausted bound reports 1: a 4 GiB limit with 5
		// GiB in use gives room 0, returned as 1.
		return room == none ? 0 : std::max<std::uint64_t>(room, 1);
	}
}
