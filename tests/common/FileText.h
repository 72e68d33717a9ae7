#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace Ostrelan::TestSupport
{
	/// The whole content of a file, byte for byte; empty when it cannot be read.
	inline std::string readFile(const std::filesystem::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
}
