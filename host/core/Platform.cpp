#include "host/core/Platform.h"

#include <cstring>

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
}
