/*
 * Checksums a byte string with zlib's CRC-32.
 */
#include <zlib.h>

#include <cstdint>
#include <string>

uint32_t testCrc32(const std::string& bytes)
{
	// The inner Z_NULL call returns zlib's starting value.
	return uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}
