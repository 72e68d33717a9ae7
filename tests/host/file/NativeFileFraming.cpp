/*
 * Steps through the blocks behind the file header by their stored lengths, either to list them or
 * to rewrite lengths, checksums and trailer. The two differ on a block that runs past the end:
 * blocks stops before it, reseal cuts its length to the bytes left. Fields are copied in the
 * machine's own byte order.
 */
#include "NativeFileFraming.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace NativeFileFraming
{
	namespace
	{
		const char trailerMagic[8] = {'O', 'S', 'T', 'R', 'L', 'E', 'N', 'D'};

		template <typename T>
		T get(const std::string& b, size_t at)
		{
			T v;
			std::memcpy(&v, b.data() + at, sizeof(T));
			return v;
		}

		template <typename T>
		void put(std::string& b, size_t at, T v)
		{
			std::memcpy(b.data() + at, &v, sizeof(T));
		}

		bool hasTrailer(const std::string& file)
		{
			return file.size() >= fileHeaderSize + trailerSize &&
				   std::memcmp(file.data() + file.size() - trailerSize, trailerMagic, sizeof(trailerMagic)) == 0;
		}
	}

	uint32_t crc32Of(const std::string& bytes)
	{
		return uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
	}

	std::vector<Block> blocks(const std::string& file)
	{
		std::vector<Block> out;
		const size_t end = hasTrailer(file) ? file.size() - trailerSize : file.size();
		size_t pos = fileHeaderSize;
		while (pos + blockHeaderSize <= end)
		{
			Block b{pos, get<uint32_t>(file, pos), get<uint32_t>(file, pos + 4), get<uint64_t>(file, pos + 8)};
			// Subtracting keeps a huge length from wrapping a sum; the loop condition has made
			// sure that end - pos covers a header.
			if (b.length > end - pos - blockHeaderSize)
				break;
			out.push_back(b);
			pos += blockHeaderSize + size_t(b.length);
		}
		return out;
	}

	std::string reseal(const std::string& input)
	{
		if (input.size() < fileHeaderSize)
			return input;
		std::string file = hasTrailer(input) ? input.substr(0, input.size() - trailerSize) : input;
		uint32_t count = 0;
		size_t pos = fileHeaderSize;
		while (pos < file.size())
		{
			if (file.size() - pos < blockHeaderSize)
				file.resize(pos);	// a partial header: dropped
			if (pos >= file.size())
				break;
			const uint64_t rest = file.size() - pos - blockHeaderSize;
			const uint64_t length = std::min(get<uint64_t>(file, pos + 8), rest);
			put<uint64_t>(file, pos + 8, length);
			put<uint32_t>(file, pos + 16, crc32Of(file.substr(pos + blockHeaderSize, size_t(length))));
			// The header checksum covers the first 20 bytes, which include the length and the
			// payload checksum, so those two must be written before it.
			put<uint32_t>(file, pos + 20, crc32Of(file.substr(pos, 20)));
			pos += blockHeaderSize + size_t(length);
			++count;
		}
		std::string trailer(trailerMagic, sizeof(trailerMagic));
		trailer.resize(trailerSize);
		put<uint32_t>(trailer, 8, count);
		// Taken after the loop, because it covers the rewritten headers; the trailer itself is
		// left out.
		put<uint32_t>(trailer, 12, crc32Of(file));
		return file + trailer;
	}
}
