#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// Helpers shared by the fuzz targets: the same code runs under libFuzzer (scripts/fuzz) and in the
/// replay programs of the test suite.
namespace Ostrelan::Fuzz
{
	/// Switches the console copy of log records off (once per process): readers log every refusal, and
	/// millions of inputs would bury the fuzzer's own output.
	void quietLogs();

	/// A folder of this process for files that a reader wants to open by name; removed at exit.
	const std::string& scratchFolder();

	/// Writes the bytes to a file of the scratch folder and returns its full path.
	std::string writeScratchFile(const std::string& name, std::string_view bytes);

	inline std::string_view bytesOf(const uint8_t* data, size_t size)
	{
		return std::string_view(reinterpret_cast<const char*>(data), size);
	}
}
