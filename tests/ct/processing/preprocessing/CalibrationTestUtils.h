#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

/// Raw calibration files written by the tests into a per-process folder.
namespace Ostrelan::CT::PreProcessingTest
{
	/// A path for a test file of the name.
	inline std::string rawPath(const std::string& name)
	{
		return testing::TempDir() + "/ostrelan-preprocessing-" + std::to_string(::getpid()) + "-" + name;
	}

	/// Writes the values as raw bytes of type T (host byte order) and returns the path.
	template <typename T>
	std::string writeRaw(const std::string& name, const std::vector<T>& values)
	{
		const std::string path = rawPath(name);
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
		return path;
	}
}
