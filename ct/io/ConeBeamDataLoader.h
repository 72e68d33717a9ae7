#pragma once

#include "host/file/OstrelanFilePlugin.h"

namespace Ostrelan::CT
{
	/// The native data file's block for cone-beam projection sets: the set's metadata as compressed
	/// settings text and, while the metadata uses the legacy geometry, its stored per-frame projection
	/// and model-view matrices. The frames themselves are in the file's own image-set block.
	///
	/// Payload (little-endian): int32 C, int32 R, C bytes of zlib-compressed settings text (R bytes
	/// uncompressed, root "ConeBeamData"); with the legacy geometry then int32 N1, N1 column-major 4×4
	/// double projection matrices, int32 N2, N2 model-view matrices. Block type 25, plus 128 when the
	/// frames are not all alike, plus 256 when the set carries timestamps.
	class ConeBeamDataLoader : public OstrelanFilePlugin
	{
	public:
		ConeBeamDataLoader() = default;
		~ConeBeamDataLoader() override = default;

		/// An empty cone-beam set (without the "topDown" property) for the types 25, 153, 281 and 409 and
		/// a number other than 0; null otherwise.
		std::unique_ptr<Data> createData(uint32_t blockType, uint32_t number) override;
		/// 25, 153, 281 or 409 for a cone-beam projection set, 0 for everything else.
		uint32_t dataBlockType(const Data* data) override;
		/// Reads a payload into the set's metadata. All or nothing: every size is checked against the
		/// payload before anything is allocated, and the metadata changes only when the whole payload
		/// was read. False, with a warning under "CT.ConeBeamDataLoader", when the payload is damaged.
		bool readData(uint32_t number, Data* data, std::istream& in) override;
		/// Writes the payload of a cone-beam set; false when nothing (or not all) could be written.
		bool writeData(const Data* data, std::ostream& out) override;
	};
}
