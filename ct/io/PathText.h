#pragma once

#include <string>

namespace Ostrelan::CT
{
	/// The last component of a path with "/" separators: the text after the last slash, or the whole
	/// text when there is none. The file system is not asked.
	inline std::string fileNameOf(const std::string& path)
	{
		const size_t slash = path.find_last_of('/');
		return slash == std::string::npos ? path : path.substr(slash + 1);
	}
}
