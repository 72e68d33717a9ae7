#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ostrelan::Platform
{
	/// The platform's form of a path for opening files. Linux opens files by their UTF-8 bytes,
	/// so the text passes through unchanged.
	std::string widen(const std::string& text);
	/// The first len bytes of text (all of it up to the terminating zero when len is npos).
	std::string widen(const char* text, std::size_t len = std::string::npos);
	/// The machine's physical memory in bytes (0 when the system does not tell).
	std::uint64_t physicalMemoryBytes();
	/// The most memory this process can still obtain, in bytes: the least of the machine's available
	/// memory (free, reclaimable and free swap), the room left under the process's address-space and data
	/// limits (RLIMIT_AS, RLIMIT_DATA) and under its control group's memory limit. What the machine has is
	/// no promise to a process limited below it. 0 when nothing tells.
	std::uint64_t memoryAvailableToProcess();
}
