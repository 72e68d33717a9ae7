/*
 * Creates images whose element type is picked at run time and moves their pixels to and from
 * headerless files. Both directions treat the buffer as plain bytes in memory order, so whoever
 * loads a file must already know its size, pixel type and byte order. Failures are logged as
 * warnings and reported by the return value.
 */
#include "host/lib/MemImage.h"

#include "host/core/Log.h"
#include "host/lib/TypedImage.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace Ostrelan
{
	std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& descriptor)
	{
		if (!descriptor.isValid())
			return nullptr;
		std::unique_ptr<MemImage> result;
		// The argument v only carries the type; result stays null if the lambda is not called.
		dispatchPixelType(descriptor.pixelType, [&](auto v) {
			using T = decltype(v);
			result = std::make_unique<TypedImage<T>>(descriptor);
		});
		return result;
	}

	bool MemImage::load(const std::string& path, int64_t offset)
	{
		if (offset < 0)
		{
			LOG_WARN("Ostrelan.MemImage", "Cannot load " << path << ": negative offset " << offset);
			return false;
		}
		std::ifstream in(path, std::ios::binary | std::ios::ate);
		if (!in)
		{
			LOG_WARN("Ostrelan.MemImage", "Cannot open " << path);
			return false;
		}
		const auto fileSize = static_cast<uint64_t>(in.tellg());
		const uint64_t needed = byteSize();
		// Testing the offset first keeps the unsigned subtraction from wrapping. With 100 bytes in
		// the file and offset 40, an image of 60 bytes loads and one of 61 does not; surplus bytes
		// are ignored.
		if (uint64_t(offset) > fileSize || fileSize - uint64_t(offset) < needed)
		{
			LOG_WARN("Ostrelan.MemImage", "Cannot load " << path << ": " << needed << " bytes needed at offset "
														  << offset << ", file holds " << fileSize);
			return false;
		}
		// Read into a temporary first so that a failing read leaves the pixels as they were.
		std::vector<char> buffer(needed);
		in.seekg(offset);
		if (!in.read(buffer.data(), std::streamsize(needed)))
		{
			LOG_WARN("Ostrelan.MemImage", "Cannot read " << path);
			return false;
		}
		if (needed > 0)
			std::memcpy(data(), buffer.data(), needed);
		return true;
	}

	bool MemImage::save(const std::string& path) const
	{
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		if (!out)
		{
			LOG_WARN("Ostrelan.MemImage", "Cannot write " << path);
			return false;
		}
		out.write(static_cast<const char*>(data()), std::streamsize(byteSize()));
		// Closing flushes buffered bytes, so the check below also catches errors that appear only
		// then.
		out.close();
		if (!out)
		{
			LOG_WARN("Ostrelan.MemImage", "Writing " << path << " failed");
			return false;
		}
		return true;
	}
}
