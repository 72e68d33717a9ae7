#include "host/core/Platform.h"

#include <cstring>

#include <unistd.h>

namespace Ostrelan::Platform
{
	std::string widen(const std::string& text) { return text; }

	std::string widen(const char* text, std::size_t len)
	{
		if (!text)
			return {};
		if (len == std::string::npos)
			len = std::strlen(text);
		return std::string(text, len);
	}

	std::uint64_t physicalMemoryBytes()
	{
		const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
		return pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
	}
}
