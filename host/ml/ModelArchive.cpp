/*
 * Follows a zip archive held in memory from its end record to the central directory and from there
 * to each entry's local header and data, and returns false with a message at the first check that
 * fails. Reader's read functions do not test bounds, so offsets taken from the bytes are checked
 * before they are followed. An entry's data goes through crcOf or inflatedCrc, and the result is
 * compared with the checksum in the central directory. No state is kept between calls.
 */
#include "host/ml/ModelArchive.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace Ostrelan::ML
{
	namespace
	{
		constexpr uint32_t kEndSignature = 0x06054b50;
		constexpr uint32_t kZip64EndSignature = 0x06064b50;
		constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
		constexpr uint32_t kCentralSignature = 0x02014b50;
		constexpr uint32_t kLocalSignature = 0x04034b50;
		// These sizes cover only the fixed part of each record; names, extra fields and comments
		// follow it and are added from the lengths the record states.
		constexpr size_t kEndSize = 22;
		constexpr size_t kCentralSize = 46;
		constexpr size_t kLocalSize = 30;
		constexpr size_t kZip64EndSize = 56;
		constexpr size_t kZip64LocatorSize = 20;

		/// Little-endian reads at offsets the caller has checked against the size.
		struct Reader
		{
			const unsigned char* data;
			size_t size;

			// Subtracting instead of adding keeps huge values from wrapping: with size 100, offset
			// 90 and length 2^64 - 1, the sum would wrap to 89, while 100 - 90 = 10 correctly
			// refuses the length.
			bool has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
			uint16_t u16(uint64_t o) const { return uint16_t(data[o] | (data[o + 1] << 8)); }
			// The high half is widened before the shift, so that no bit lands in the sign of an
			// int. The bytes 50 4B 05 06 give 0x4B50 and 0x0605, hence 0x06054B50.
			uint32_t u32(uint64_t o) const { return uint32_t(u16(o)) | (uint32_t(u16(o + 2)) << 16); }
			uint64_t u64(uint64_t o) const { return uint64_t(u32(o)) | (uint64_t(u32(o + 4)) << 32); }
		};

		bool fail(std::string& error, const std::string& message)
		{
			error = message;
			return false;
		}

		/// CRC-32 of the data, taken in pieces that fit zlib's unsigned length.
		uint32_t crcOf(const unsigned char* data, uint64_t length)
		{
			uLong crc = crc32(0L, Z_NULL, 0);
			while (length > 0)
			{
				// With a 32-bit uInt, 5 GiB of data is taken in two pieces; carrying crc from one
				// call to the next gives the same checksum as a single pass.
				const uInt piece = uInt(std::min<uint64_t>(length, std::numeric_limits<uInt>::max()));
				crc = crc32(crc, data, piece);
				data += piece;
				length -= piece;
			}
			return uint32_t(crc);
		}

		/// Inflates a raw deflate stream; false when it is damaged or its size is not the expected one.
		bool inflatedCrc(const unsigned char* data, uint64_t length, uint64_t expectedSize, uint32_t& crc)
		{
			z_stream stream{};
			// Negative window bits select raw deflate, which is how zip stores entries; a positive
			// value would make zlib expect its own header and checksum.
			if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
				return false;
			std::vector<unsigned char> buffer(1 << 16);
			uLong running = crc32(0L, Z_NULL, 0);
			uint64_t produced = 0;
			uint64_t consumed = 0;
			int result = Z_OK;
			while (result != Z_STREAM_END)
			{
				if (stream.avail_in == 0)
				{
					const uInt piece = uInt(std::min<uint64_t>(length - consumed, std::numeric_limits<uInt>::max()));
					if (piece == 0)
						break;
					stream.next_in = const_cast<unsigned char*>(data + consumed);
					stream.avail_in = piece;
					consumed += piece;
				}
				stream.next_out = buffer.data();
				stream.avail_out = uInt(buffer.size());
				result = inflate(&stream, Z_NO_FLUSH);
				if (result != Z_OK && result != Z_STREAM_END)
					break;
				const uInt out = uInt(buffer.size()) - stream.avail_out;
				produced += out;
				// Stopping as soon as the output exceeds the declared size bounds the work for an
				// entry that expands far beyond what it states.
				if (produced > expectedSize)
					break;
				running = crc32(running, buffer.data(), out);
			}
			inflateEnd(&stream);
			crc = uint32_t(running);
			// Both tests are needed: a stream may end properly at the wrong size, or reach the
			// right size without having ended.
			return result == Z_STREAM_END && produced == expectedSize;
		}
	}

	bool checkModelArchive(const std::vector<char>& bytes, std::string& error)
	{
		const Reader r{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
		if (r.size < kEndSize)
			return fail(error, "the file is too short for a zip archive");

		// The end record is the last one with its signature whose comment reaches exactly to the end.
		uint64_t end = std::numeric_limits<uint64_t>::max();
		// The comment length is a 16-bit field, so the record starts at most 22 + 65535 bytes
		// before the end. In a file of 100000 bytes, offsets 99978 down to 34443 are searched.
		const uint64_t lowest = r.size > kEndSize + 0xFFFF ? r.size - kEndSize - 0xFFFF : 0;
		// The condition decrements o before the body runs, so the first offset tried is size - 22
		// and the last is lowest, without an unsigned wrap when lowest is 0.
		for (uint64_t o = r.size - kEndSize + 1; o-- > lowest;)
			if (r.u32(o) == kEndSignature && o + kEndSize + r.u16(o + 20) == r.size)
			{
				end = o;
				break;
			}
		if (end == std::numeric_limits<uint64_t>::max())
			return fail(error, "no end record of a zip archive");

		uint64_t entries = r.u16(end + 10);
		uint64_t directorySize = r.u32(end + 12);
		uint64_t directoryOffset = r.u32(end + 16);
		// A single-disk archive has both disk numbers 0 and as many entries on this disk as in
		// total.
		if (r.u16(end + 4) != 0 || r.u16(end + 6) != 0 || r.u16(end + 8) != entries)
			return fail(error, "the archive spans several disks");
		// A field at its maximum says that the real value is in the zip64 record: 70000 entries do
		// not fit 16 bits and are written as 0xFFFF.
		if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF)
		{
			// The locator sits directly before the end record; testing end first keeps the
			// subtraction from wrapping.
			if (end < kZip64LocatorSize || r.u32(end - kZip64LocatorSize) != kZip64LocatorSignature)
				return fail(error, "the zip64 locator is missing");
			const uint64_t record = r.u64(end - kZip64LocatorSize + 8);
			if (!r.has(record, kZip64EndSize) || record + kZip64EndSize > end - kZip64LocatorSize || r.u32(record) != kZip64EndSignature)
				return fail(error, "the zip64 end record is missing or out of bounds");
			entries = r.u64(record + 32);
			directorySize = r.u64(record + 40);
			directoryOffset = r.u64(record + 48);
			if (r.u64(record + 24) != entries)
				return fail(error, "the archive spans several disks");
			// From here on, end marks where the directory must stop, which is now the start of the
			// zip64 record.
			end = record;
		}
		if (!r.has(directoryOffset, directorySize) || directoryOffset + directorySize > end)
			return fail(error, "the central directory lies outside the file");
		if (entries == 0)
			return fail(error, "the archive holds no entries");

		uint64_t o = directoryOffset;
		const uint64_t directoryEnd = directoryOffset + directorySize;
		for (uint64_t i = 0; i < entries; ++i)
		{
			// This also ends the loop for an overstated entry count, as an entry takes at least 46
			// bytes: a directory of 460 bytes fails at index 10 at the latest.
			if (o + kCentralSize > directoryEnd || r.u32(o) != kCentralSignature)
				return fail(error, "central directory entry " + std::to_string(i) + " is damaged");
			const uint16_t flags = r.u16(o + 8);
			const uint16_t method = r.u16(o + 10);
			// Checksum and sizes come from the central directory, since a local header may hold
			// zeros when the writer put them after the data.
			const uint32_t crc = r.u32(o + 16);
			uint64_t compressed = r.u32(o + 20);
			uint64_t uncompressed = r.u32(o + 24);
			const uint16_t nameLength = r.u16(o + 28);
			const uint16_t extraLength = r.u16(o + 30);
			const uint16_t commentLength = r.u16(o + 32);
			uint64_t local = r.u32(o + 42);
			const uint64_t next = o + kCentralSize + nameLength + extraLength + commentLength;
			if (next > directoryEnd)
				return fail(error, "central directory entry " + std::to_string(i) + " runs past the directory");
			const std::string name(reinterpret_cast<const char*>(r.data + o + kCentralSize), nameLength);

			// Sizes and offset saturated in the entry are in its zip64 extra field, in this order.
			uint64_t extra = o + kCentralSize + nameLength;
			const uint64_t extraEnd = extra + extraLength;
			while (extra + 4 <= extraEnd)
			{
				const uint16_t id = r.u16(extra);
				const uint16_t length = r.u16(extra + 2);
				if (extra + 4 + length > extraEnd)
					return fail(error, "entry \"" + name + "\" has a damaged extra field");
				if (id == 0x0001)
				{
					uint64_t field = extra + 4;
					const uint64_t fieldEnd = field + length;
					// Only saturated values are present in the field, packed without gaps. If just
					// the local offset is saturated, it is the first 8 bytes, not the third group.
					for (uint64_t* value : {&uncompressed, &compressed, &local})
					{
						const uint64_t saturated = 0xFFFFFFFF;
						if (*value != saturated)
							continue;
						if (field + 8 > fieldEnd)
							return fail(error, "entry \"" + name + "\" has a damaged zip64 field");
						*value = r.u64(field);
						field += 8;
					}
				}
				extra += 4 + length;
			}

			if (flags & 0x1)
				return fail(error, "entry \"" + name + "\" is encrypted");
			if (!r.has(local, kLocalSize) || r.u32(local) != kLocalSignature)
				return fail(error, "entry \"" + name + "\" has no local header at its offset");
			const uint64_t localName = local + kLocalSize;
			if (r.u16(local + 26) != nameLength || !r.has(localName, nameLength) ||
				std::string(reinterpret_cast<const char*>(r.data + localName), nameLength) != name)
				return fail(error, "entry \"" + name + "\" has another name in its local header");
			// The extra length is read from the local header because it may differ from the
			// central one. With the header at 0, a name of 10 bytes and 6 extra bytes, the data
			// starts at 46.
			const uint64_t data = local + kLocalSize + r.u16(local + 26) + r.u16(local + 28);
			if (!r.has(data, compressed) || data + compressed > directoryOffset)
				return fail(error, "entry \"" + name + "\" lies outside the file");

			uint32_t actual = 0;
			if (method == 0)
			{
				if (compressed != uncompressed)
					return fail(error, "stored entry \"" + name + "\" has different stored and original sizes");
				actual = crcOf(r.data + data, compressed);
			}
			else if (method == 8)
			{
				if (!inflatedCrc(r.data + data, compressed, uncompressed, actual))
					return fail(error, "deflated entry \"" + name + "\" does not inflate to its size");
			}
			else
				return fail(error, "entry \"" + name + "\" uses compression method " + std::to_string(method));
			if (actual != crc)
				return fail(error, "entry \"" + name + "\" fails its CRC-32 check");
			o = next;
		}
		return true;
	}
}
