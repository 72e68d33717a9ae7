#include "host/core/Platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <sys/resource.h>

using namespace Ostrelan;

namespace
{
	/// A "Name: value kB" entry of /proc/self/status, in bytes.
	std::uint64_t statusBytes(const std::string& name)
	{
		std::ifstream in("/proc/self/status");
		for (std::string line; std::getline(in, line);)
			if (line.rfind(name + ":", 0) == 0)
				return std::stoull(line.substr(name.size() + 1)) * 1024;
		return 0;
	}
}

// What the process can obtain is bounded by its address-space and data limits, less what it uses already,
// not only by the machine; without such limits it is what the machine offers.
TEST(PlatformMemory, TheProcesssLimitsBoundWhatItCanObtain)
{
	const std::uint64_t unlimited = Platform::memoryAvailableToProcess();
	ASSERT_GT(unlimited, 0u);
	const struct
	{
		const char* name;
		int resource;
		const char* usage;
	} cases[] = {{"address space", RLIMIT_AS, "VmSize"}, {"data segment", RLIMIT_DATA, "VmData"}};
	constexpr std::uint64_t room = 64ull << 20;
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		struct rlimit before = {};
		ASSERT_EQ(::getrlimit(c.resource, &before), 0);
		const std::uint64_t used = statusBytes(c.usage);
		ASSERT_GT(used, 0u);
		if (before.rlim_max != RLIM_INFINITY && before.rlim_max < used + room)
			continue;
		struct rlimit limited = before;
		limited.rlim_cur = rlim_t(used + room);
		ASSERT_EQ(::setrlimit(c.resource, &limited), 0);
		const std::uint64_t obtainable = Platform::memoryAvailableToProcess();
		ASSERT_EQ(::setrlimit(c.resource, &before), 0);
		// The usage read here and in the call may differ by what was mapped in between: a few MiB at most.
		EXPECT_LE(obtainable, room + (16ull << 20));
		EXPECT_GT(obtainable, room / 2);
		EXPECT_LT(obtainable, unlimited);
	}
}
