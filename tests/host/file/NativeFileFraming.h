#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The framing of a version-2 native data file written out from docs/native-file.md, independently of
/// the reader: the tests use it to find blocks and to damage files in chosen places, the fuzz target to
/// make arbitrary bytes pass the checksums so that the payload readers are reached.
namespace NativeFileFraming
{
	constexpr size_t fileHeaderSize = 16;
	constexpr size_t blockHeaderSize = 24;
	constexpr size_t trailerSize = 16;

	struct Block
	{
		size_t offset;	// of the block header
		uint32_t type;
		uint32_t number;
		uint64_t length;
	};

	uint32_t crc32Of(const std::string& bytes);

	/// The blocks of a version-2 file, front to back, up to the trailer or the first block that does not fit.
	std::vector<Block> blocks(const std::string& file);

	/// Recomputes every checksum of a version-2 file: payload and header checksums, the trailer's block
	/// count and whole-file checksum. A missing trailer is added; a block longer than the rest is
	/// shortened to it; a file shorter than its header is returned as it is.
	std::string reseal(const std::string& file);
}
