#pragma once

#include <string>

namespace Ostrelan::Filesystem
{
	/// The name a file is written under before it is renamed over `path`: the path with ".partial" added.
	/// Every writer that replaces a file uses it, so that a write stopped half-way leaves only this name
	/// behind and the next successful write of the same file replaces it.
	inline std::string temporaryFileFor(const std::string& path) { return path + ".partial"; }
}
