/*
 * Stores a cone-beam set's metadata in a binary block and reads it back. dataBlockType and
 * createData agree on the block's type number, while writeData and readData agree on the payload's
 * layout, so a change to one side of either pair needs the same change on the other. Reading goes
 * through PayloadReader, which tracks how many bytes are left, and the set is touched only at the
 * end.
 */
#include "ct/io/ConeBeamDataLoader.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"

#include "host/core/Log.h"
#include "host/core/LogAndRefuse.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>
#include <zlib.h>

#include <array>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kConeBeamDataLoaderCategory = "CT.ConeBeamDataLoader";
		constexpr uint32_t kBaseType = 25;
		// The two flags are bits that 25 does not use, so adding them is the same as setting them
		// and the four sums 25, 153, 281 and 409 stay distinct.
		constexpr uint32_t kNotAllAlike = 128;
		constexpr uint32_t kTimestamps = 256;
		constexpr size_t kConeBeamDataLoaderMatrixBytes = 16 * sizeof(double);
		// zlib expands at most about 1032:1; settings text beyond this ceiling is no metadata.
		constexpr int64_t kMaxInflationRatio = 1032;
		constexpr int64_t kMaxTextBytes = int64_t(64) << 20;

		SharedImageSet* coneBeamSet(Data* data)
		{
			// The cast gives null for a null pointer as well, so callers need no check of their
			// own.
			auto* set = dynamic_cast<SharedImageSet*>(data);
			return set && Utils::isConeBeamData(*set) ? set : nullptr;
		}

		const SharedImageSet* coneBeamSet(const Data* data)
		{
			auto* set = dynamic_cast<const SharedImageSet*>(data);
			return set && Utils::isConeBeamData(*set) ? set : nullptr;
		}

		void putInt32(std::ostream& out, int32_t v)
		{
			// Shifting out single bytes fixes the order whatever the machine: 258 is written as 2,
			// 1, 0, 0. The shifts work on the unsigned value, so negative numbers keep their bit
			// pattern.
			const std::array<unsigned char, 4> b{uint8_t(v), uint8_t(uint32_t(v) >> 8), uint8_t(uint32_t(v) >> 16),
												 uint8_t(uint32_t(v) >> 24)};
			out.write(reinterpret_cast<const char*>(b.data()), 4);
		}

		void putMatrix(std::ostream& out, const Eigen::Matrix4d& m)
		{
			// Column-major doubles, little-endian (the machines this builds for are little-endian).
			static_assert(sizeof(double) == 8);
			std::array<double, 16> v;
			// Element (r, c) goes to index 4c + r, so m(0, 3) is the 13th value; matrices() in the
			// reader undoes exactly this.
			for (int c = 0; c < 4; ++c)
				for (int r = 0; r < 4; ++r)
					v[size_t(4 * c + r)] = m(r, c);
			out.write(reinterpret_cast<const char*>(v.data()), kConeBeamDataLoaderMatrixBytes);
		}

		/// Reads the payload through bounds-checked steps; `ok()` turns false at the first shortfall.
		class PayloadReader
		{
		public:
			// Finds the remaining size by seeking to the end and back, so the stream must be
			// seekable. If a position cannot be told, the size is 0 and the first int32 already
			// fails. The size runs to the end of the stream.
			explicit PayloadReader(std::istream& in)
				: m_in(in)
			{
				const auto start = in.tellg();
				in.seekg(0, std::ios::end);
				const auto end = in.tellg();
				in.seekg(start);
				m_left = (start >= 0 && end >= start) ? int64_t(end - start) : 0;
			}
			int64_t left() const { return m_left; }
			bool int32(int32_t& v)
			{
				unsigned char b[4];
				if (!bytes(b, 4))
					return false;
				v = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
				return true;
			}
			bool bytes(void* to, int64_t n)
			{
				if (n < 0 || n > m_left)
					return false;
				m_in.read(static_cast<char*>(to), std::streamsize(n));
				if (!m_in.good())
					return false;
				m_left -= n;
				return true;
			}
			bool matrices(int32_t count, std::vector<Eigen::Matrix4d>& out)
			{
				// Tested before the resize, so a damaged count cannot cause a huge allocation. The
				// product is formed in 64 bits, because the largest int32 count times 128 bytes
				// would overflow 32.
				if (count < 0 || int64_t(count) * int64_t(kConeBeamDataLoaderMatrixBytes) > m_left)
					return false;
				out.resize(size_t(count));
				std::array<double, 16> v;
				for (Eigen::Matrix4d& m : out)
				{
					if (!bytes(v.data(), kConeBeamDataLoaderMatrixBytes))
						return false;
					for (int c = 0; c < 4; ++c)
						for (int r = 0; r < 4; ++r)
							m(r, c) = v[size_t(4 * c + r)];
				}
				return true;
			}

		private:
			std::istream& m_in;
			int64_t m_left = 0;
		};

		bool refuse(const std::string& reason)
		{
			return logAndRefuse(false, kConeBeamDataLoaderCategory, "Cannot read the cone-beam block: " + reason, Log::WARNING);
		}
	}

	std::unique_ptr<Data> ConeBeamDataLoader::createData(uint32_t blockType, uint32_t number)
	{
		const bool known = blockType == kBaseType || blockType == kBaseType + kNotAllAlike ||
						   blockType == kBaseType + kTimestamps || blockType == kBaseType + kNotAllAlike + kTimestamps;
		// Refuses unknown types and the number 0; readData refuses the number 0 too.
		if (!known || number == 0)
			return nullptr;
		std::unique_ptr<SharedImageSet> set = Utils::makeConeBeamData();
		set->properties().removeParam("topDown");
		return set;
	}

	uint32_t ConeBeamDataLoader::dataBlockType(const Data* data)
	{
		const SharedImageSet* set = coneBeamSet(data);
		if (!set)
			return 0;
		uint32_t type = kBaseType;
		if (!set->allEqual())
			type += kNotAllAlike;
		if (set->hasTimestamps())
			type += kTimestamps;
		return type;
	}

	bool ConeBeamDataLoader::writeData(const Data* data, std::ostream& out)
	{
		const SharedImageSet* set = coneBeamSet(data);
		if (!set)
			return false;
		const ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		Properties tree("ConeBeamData");
		metadata.configuration(&tree);
		const std::string text = PropertiesIO::saveToString(tree, 0, "");

		// compressBound gives the worst case for the buffer; compress then replaces the length by
		// the bytes really produced, and only those are written.
		uLongf compressedLength = compressBound(uLong(text.size()));
		std::vector<Bytef> compressed(compressedLength);
		if (compress(compressed.data(), &compressedLength, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size())) !=
			Z_OK)
			return false;
		putInt32(out, int32_t(compressedLength));
		putInt32(out, int32_t(text.size()));
		out.write(reinterpret_cast<const char*>(compressed.data()), std::streamsize(compressedLength));
		if (!out.good())
			return false;
		// The reader learns from the settings text whether matrices follow, so this condition must
		// match the flag that the text carries.
		if (metadata.usingLegacyGeometry())
		{
			const ConeBeamGeometry& geometry = metadata.geometry();
			putInt32(out, int32_t(geometry.m_projMatrices.size()));
			for (const Eigen::Matrix4d& m : geometry.m_projMatrices)
				putMatrix(out, m);
			putInt32(out, int32_t(geometry.m_modelViewMatrices.size()));
			for (const Eigen::Matrix4d& m : geometry.m_modelViewMatrices)
				putMatrix(out, m);
		}
		return out.good();
	}

	bool ConeBeamDataLoader::readData(uint32_t number, Data* data, std::istream& in)
	{
		SharedImageSet* set = coneBeamSet(data);
		if (!set || number == 0)
			return false;
		PayloadReader reader(in);
		int32_t c = 0, r = 0;
		if (!reader.int32(c) || !reader.int32(r))
			return refuse("the payload is cut short before the text lengths");
		if (c < 0 || c > reader.left())
			return refuse("the compressed text length " + std::to_string(c) + " does not fit the payload");
		// The stated length is used for an allocation, so it is bounded first: 100 compressed
		// bytes may claim at most 103200, and never more than 64 MiB. The floor of 64 leaves room
		// for very short texts.
		if (r < 0 || r > kMaxTextBytes || int64_t(r) > std::max<int64_t>(int64_t(c) * kMaxInflationRatio, 64))
			return refuse("the text length " + std::to_string(r) + " is not plausible");
		std::vector<Bytef> compressed(static_cast<size_t>(c));
		if (!reader.bytes(compressed.data(), c))
			return refuse("the compressed text is cut short");
		std::string text(size_t(r), '\0');
		uLongf produced = uLongf(r);
		// On entry produced is the room in the buffer, on return the bytes written. A text longer
		// than stated fails here, while a shorter one passes and is cut to its real length below.
		if (uncompress(reinterpret_cast<Bytef*>(text.data()), &produced, compressed.data(), uLong(c)) != Z_OK)
			return refuse("the compressed text is damaged or longer than stated");
		text.resize(size_t(produced));
		std::unique_ptr<Properties> tree = PropertiesIO::loadFromString(text, 0);
		if (!tree)
			return refuse("the settings text cannot be parsed");

		// Read into a copy first, so that a payload damaged behind the text changes nothing.
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		ConeBeamMetadata read;
		read = metadata;
		read.configure(tree.get());
		if (read.usingLegacyGeometry())
		{
			int32_t n1 = 0, n2 = 0;
			std::vector<Eigen::Matrix4d> projections, modelViews;
			// Projections come first, then model-views, each with its own count, in the order
			// writeData puts them out.
			if (!reader.int32(n1) || !reader.matrices(n1, projections))
				return refuse("the projection matrices do not fit the payload");
			if (!reader.int32(n2) || !reader.matrices(n2, modelViews))
				return refuse("the model-view matrices do not fit the payload");
			read.geometry().m_projMatrices = std::move(projections);
			read.geometry().m_modelViewMatrices = std::move(modelViews);
		}
		metadata = read;
		return true;
	}
}
