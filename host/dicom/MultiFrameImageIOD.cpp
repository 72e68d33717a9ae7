#include "host/dicom/MultiFrameImageIOD.h"

#include "host/dicom/Codecs.h"
#include "host/dicom/ElementReader.h"
#include "host/lib/MemImage.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace Ostrelan::Dicom
{
	namespace
	{
		/// More frames than this in one instance are refused as implausible.
		constexpr int kMaxFrames = 1 << 20;

		/// The single integer value of an attribute at the top level; `fallback` when it is absent or empty
		/// (an empty value is what a Type 2 attribute without a known value holds).
		std::optional<int> readInteger(DcmItem& item, const DcmTagKey& key, int fallback)
		{
			const detail::RawElement raw = detail::readElement(item, TagProxy(key), EVR_IS, false);
			if (!raw.exists || (raw.text.empty() && raw.bytes.empty()))
				return fallback;
			if (!raw.numeric || raw.numbers.size() != 1 || raw.numbers[0] != std::floor(raw.numbers[0]) ||
				std::abs(raw.numbers[0]) > 2147483647.0)
				return std::nullopt;
			return int(raw.numbers[0]);
		}

		/// (column spacing, row spacing) from a two-valued spacing attribute, searched also in nested items.
		std::optional<Eigen::Vector2d> readSpacing(DcmItem& item, const DcmTagKey& key)
		{
			const detail::RawElement raw = detail::readElement(item, TagProxy(key), EVR_DS, true);
			if (!raw.numeric || raw.numbers.size() != 2 || !(raw.numbers[0] > 0.0) || !(raw.numbers[1] > 0.0))
				return std::nullopt;
			return Eigen::Vector2d(raw.numbers[1], raw.numbers[0]);
		}

		PixelType storedPixelType(int bits, bool isSigned)
		{
			if (bits == 8)
				return isSigned ? PixelType::Byte : PixelType::UByte;
			return isSigned ? PixelType::Short : PixelType::UShort;
		}

		/// The smallest integer type that holds [low, high]; float when none does.
		PixelType integerTypeFor(double low, double high)
		{
			struct Range
			{
				PixelType type;
				double low, high;
			};
			for (const Range& r : {Range{PixelType::UByte, 0.0, 255.0}, Range{PixelType::Byte, -128.0, 127.0},
								   Range{PixelType::UShort, 0.0, 65535.0}, Range{PixelType::Short, -32768.0, 32767.0},
								   Range{PixelType::Int, -2147483648.0, 2147483647.0}})
				if (low >= r.low && high <= r.high)
					return r.type;
			return PixelType::Float;
		}

		bool isIntegral(double v) { return std::isfinite(v) && v == std::floor(v) && std::abs(v) <= 2147483647.0; }

		/// Whether an RLE fragment's header is sound for a grey frame of `segments` byte planes: at least the
		/// 64 header bytes, that many segments, the first right after the header and each starting inside
		/// the fragment after the one before. (DCMTK's decoder trusts the header.)
		bool rleHeaderIsSound(const uint8_t* bytes, size_t length, uint32_t segments)
		{
			if (!bytes || length < 64)
				return false;
			uint32_t header[16];
			std::memcpy(header, bytes, sizeof(header));
			if (gLocalByteOrder != EBO_LittleEndian)
				for (uint32_t& v : header)
					v = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
			if (header[0] != segments || header[1] != 64)
				return false;
			for (uint32_t i = 1; i <= segments; ++i)
				if (header[i] >= length || (i > 1 && header[i] <= header[i - 1]))
					return false;
			return true;
		}

		/// Frame headers: SOF0–SOF15 but DHT, JPG and DAC for JPEG; SOF55 for JPEG-LS.
		bool isFrameHeaderMarker(uint8_t m, bool jpegLs)
		{
			if (jpegLs)
				return m == 0xF7;
			return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
		}

		/// Marker segments that may come before the frame header: APPn, COM, DRI, and DQT, DHT, DAC for
		/// JPEG or LSE for JPEG-LS.
		bool isTableMarker(uint8_t m, bool jpegLs)
		{
			if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE || m == 0xDD)
				return true;
			return jpegLs ? m == 0xF8 : (m == 0xDB || m == 0xC4 || m == 0xCC);
		}

		/// Whether a JPEG or JPEG-LS stream starts soundly: SOI, then the marker segments that may precede
		/// a frame header (each inside the data), then the frame header of the syntax. Anything else (fill
		/// bytes, other markers, a scan first, the other syntax's frame header) is refused: DCMTK's own scan
		/// for the bit depth can loop without end on such data.
		bool jpegHeaderIsSound(const uint8_t* d, size_t n, bool jpegLs)
		{
			if (!d || n < 4 || d[0] != 0xFF || d[1] != 0xD8)
				return false;
			size_t p = 2;
			while (p + 4 <= n)
			{
				const uint8_t m = d[p + 1];
				if (d[p] != 0xFF || !(isFrameHeaderMarker(m, jpegLs) || isTableMarker(m, jpegLs)))
					return false;
				const size_t length = (size_t(d[p + 2]) << 8) | d[p + 3];
				if (length < 2 || p + 2 + length > n)
					return false;
				if (isFrameHeaderMarker(m, jpegLs))
					return length >= 8;
				p += 2 + length;
			}
			return false;
		}

		/// The trimmed text of a string attribute at the top level ("" when absent).
		std::string readText(DcmItem& item, const DcmTagKey& key)
		{
			const detail::RawElement raw = detail::readElement(item, TagProxy(key), EVR_CS, false);
			std::string text = raw.text;
			while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
				text.pop_back();
			while (!text.empty() && text.front() == ' ')
				text.erase(text.begin());
			return text;
		}
	}

	MultiFrameImageIOD::MultiFrameImageIOD(DcmDataset& dataset, const std::string& sopClassUid)
		: IOD(dataset, sopClassUid)
	{
		registerDecoders();
	}

	MultiFrameImageIOD::~MultiFrameImageIOD() = default;

	std::optional<MultiFrameImageIOD::PixelLayout> MultiFrameImageIOD::readPixelLayout()
	{
		DcmItem& item = dataset();
		const auto refuse = [this](int code, const std::string& message, const DcmTagKey& key) {
			registerError(Error(code, 1, message, TagProxy(key)));
			return std::optional<PixelLayout>();
		};
		// Structured reports, RT objects, DICOMDIRs and the like are not images at all.
		DcmElement* pixelData = nullptr;
		if (item.findAndGetElement(DCM_PixelData, pixelData, OFFalse).bad() || !pixelData)
			return refuse(1, "The DICOM object holds no image pixel data", DCM_PixelData);

		const std::optional<int> rows = readInteger(item, DCM_Rows, 0);
		const std::optional<int> columns = readInteger(item, DCM_Columns, 0);
		const std::optional<int> bits = readInteger(item, DCM_BitsAllocated, 0);
		const std::optional<int> representation = readInteger(item, DCM_PixelRepresentation, 0);
		const std::optional<int> samples = readInteger(item, DCM_SamplesPerPixel, 1);
		const std::optional<int> frames = readInteger(item, DCM_NumberOfFrames, 1);
		if (!rows || !columns || *rows <= 0 || *columns <= 0)
			return refuse(1, "Rows and Columns are missing or not positive", DCM_Rows);
		const std::string photometric = readText(item, DCM_PhotometricInterpretation);
		if (photometric == "PALETTE COLOR")
			return refuse(2, "Palette colour images are not supported (Photometric Interpretation PALETTE COLOR)",
						  DCM_PhotometricInterpretation);
		if (!photometric.empty() && photometric != "MONOCHROME1" && photometric != "MONOCHROME2")
			return refuse(2, "Colour images are not supported (Photometric Interpretation " + photometric + ")",
						  DCM_PhotometricInterpretation);
		if (!samples || *samples != 1)
			return refuse(2, "Only grey images with one sample per pixel are supported", DCM_SamplesPerPixel);
		if (!bits || (*bits != 8 && *bits != 16))
			return refuse(2, "Only 8 or 16 bits allocated per pixel are supported", DCM_BitsAllocated);
		if (!representation || (*representation != 0 && *representation != 1))
			return refuse(2, "Invalid Pixel Representation", DCM_PixelRepresentation);
		const std::optional<int> bitsStored = readInteger(item, DCM_BitsStored, *bits);
		if (!bitsStored || *bitsStored < 1 || *bitsStored > *bits)
			return refuse(2, "Bits Stored does not fit Bits Allocated", DCM_BitsStored);
		const std::optional<int> highBit = readInteger(item, DCM_HighBit, *bitsStored - 1);
		if (!highBit || *highBit < *bitsStored - 1 || *highBit >= *bits)
			return refuse(2, "High Bit does not fit Bits Stored and Bits Allocated", DCM_HighBit);
		if (!frames || *frames < 1 || *frames > kMaxFrames)
			return refuse(2, "Invalid Number of Frames", DCM_NumberOfFrames);

		PixelLayout layout;
		layout.frames = *frames;
		layout.bitsAllocated = *bits;
		layout.bitsStored = *bitsStored;
		layout.highBit = *highBit;
		layout.isSigned = *representation == 1;
		layout.monochrome1 = photometric == "MONOCHROME1";
		layout.frameBytes = uint64_t(*rows) * uint64_t(*columns) * uint64_t(*bits / 8);

		// The declared frame count is checked against what the pixel data can hold before anything is
		// sized by it: uncompressed, its length; compressed, its fragments (a frame takes at least one).
		const E_TransferSyntax syntax = fileDataset().getOriginalXfer();
		const DcmXfer xfer(syntax);
		layout.encapsulated = xfer.isEncapsulated() || pixelData->getLength() == DCM_UndefinedLength;
		if (layout.encapsulated)
		{
			if (!xfer.isEncapsulated() || !DcmCodecList::canChangeCoding(syntax, EXS_LittleEndianExplicit))
				return refuse(2,
							  std::string("Compressed pixel data in the transfer syntax ") + xfer.getXferName() + " (" +
								  xfer.getXferID() + ") cannot be decoded",
							  DCM_PixelData);
			auto* pixels = dynamic_cast<DcmPixelData*>(pixelData);
			DcmPixelSequence* sequence = nullptr;
			if (!pixels || pixels->getEncapsulatedRepresentation(syntax, nullptr, sequence).bad() || !sequence)
				return refuse(2, "The compressed Pixel Data cannot be read", DCM_PixelData);
			const unsigned long fragments = sequence->card() > 0 ? sequence->card() - 1 : 0;
			if (uint64_t(layout.frames) > fragments)
				return refuse(2,
							  "Number of Frames (" + std::to_string(layout.frames) + ") exceeds the " +
								  std::to_string(fragments) + " fragments of the compressed Pixel Data",
							  DCM_NumberOfFrames);
			if (layout.frameBytes > std::numeric_limits<Uint32>::max() - 1)
				return refuse(2, "A frame of the compressed Pixel Data is too large", DCM_PixelData);
			// RLE keeps each frame in exactly one fragment.
			layout.rle = syntax == EXS_RLELossless;
			if (layout.rle && uint64_t(layout.frames) != fragments)
				return refuse(2,
							  "RLE Pixel Data holds " + std::to_string(fragments) + " fragments for " +
								  std::to_string(layout.frames) + " frames",
							  DCM_PixelData);
			// Where each frame starts: one fragment per frame, or else the fragments that open a JPEG
			// stream (SOI); DCMTK is told, so that it never guesses.
			layout.firstFragment.reserve(size_t(layout.frames));
			if (uint64_t(layout.frames) == fragments)
				for (int f = 0; f < layout.frames; ++f)
					layout.firstFragment.push_back(uint32_t(f));
			else
			{
				for (unsigned long i = 1; i < sequence->card(); ++i)
				{
					DcmPixelItem* fragment = nullptr;
					Uint8* bytes = nullptr;
					if (sequence->getItem(fragment, i).good() && fragment && fragment->getLength() >= 2 &&
						fragment->getUint8Array(bytes).good() && bytes && bytes[0] == 0xFF && bytes[1] == 0xD8)
						layout.firstFragment.push_back(uint32_t(i - 1));
				}
				if (layout.firstFragment.size() != size_t(layout.frames))
					return refuse(2,
								  "The " + std::to_string(fragments) + " fragments of the compressed Pixel Data do not divide into " +
									  std::to_string(layout.frames) + " frames",
								  DCM_PixelData);
			}
		}
		else if (layout.frameBytes * uint64_t(layout.frames) > uint64_t(pixelData->getLength()))
			return refuse(2, "Pixel Data is shorter than Rows x Columns x Number of Frames", DCM_PixelData);

		// Rescale: at the top level, else in a functional group (enhanced objects).
		const detail::RawElement slope = detail::readElement(item, TagProxy(DCM_RescaleSlope), EVR_DS, true);
		const detail::RawElement intercept = detail::readElement(item, TagProxy(DCM_RescaleIntercept), EVR_DS, true);
		const bool hasSlope = slope.exists && !slope.text.empty();
		const bool hasIntercept = intercept.exists && !intercept.text.empty();
		if (hasSlope || hasIntercept)
		{
			const bool slopeOk = !hasSlope || (slope.numeric && slope.numbers.size() == 1 && slope.numbers[0] != 0.0);
			const bool interceptOk = !hasIntercept || (intercept.numeric && intercept.numbers.size() == 1);
			if (slopeOk && interceptOk)
			{
				layout.slope = hasSlope ? slope.numbers[0] : 1.0;
				layout.intercept = hasIntercept ? intercept.numbers[0] : 0.0;
			}
			else if (!slopeOk)
				registerError(Error(2, 0, "Rescale Slope cannot be applied: " + slope.text, TagProxy(DCM_RescaleSlope)));
			else
				registerError(Error(2, 0, "Rescale Intercept cannot be applied: " + intercept.text,
									TagProxy(DCM_RescaleIntercept)));
		}

		const bool identity = layout.slope == 1.0 && layout.intercept == 0.0;
		layout.verbatim = identity && !layout.monochrome1 && layout.bitsStored == layout.bitsAllocated;
		PixelType type = storedPixelType(*bits, layout.isSigned);
		if (!identity)
		{
			const double lowStored = layout.isSigned ? -std::ldexp(1.0, layout.bitsStored - 1) : 0.0;
			const double highStored =
				layout.isSigned ? std::ldexp(1.0, layout.bitsStored - 1) - 1.0 : std::ldexp(1.0, layout.bitsStored) - 1.0;
			const double a = lowStored * layout.slope + layout.intercept;
			const double b = highStored * layout.slope + layout.intercept;
			type = isIntegral(layout.slope) && isIntegral(layout.intercept) ? integerTypeFor(std::min(a, b), std::max(a, b))
																			: PixelType::Float;
		}
		layout.descriptor = ImageDescriptor(type, *columns, *rows);
		std::optional<Eigen::Vector2d> spacing = readSpacing(item, DCM_PixelSpacing);
		if (!spacing)
			spacing = readSpacing(item, DCM_ImagerPixelSpacing);
		if (spacing)
			layout.descriptor.setSpacing((*spacing)[0], (*spacing)[1], 1.0, true);
		return layout;
	}

	std::vector<FrameDescriptor> MultiFrameImageIOD::loadFrames()
	{
		m_layout = readPixelLayout();
		if (!m_layout)
			return {};
		std::vector<FrameDescriptor> frames(size_t(m_layout->frames));
		for (int i = 0; i < m_layout->frames; ++i)
		{
			frames[size_t(i)].iod = this;
			frames[size_t(i)].frameNumber = i;
			frames[size_t(i)].descriptor = m_layout->descriptor;
		}
		return frames;
	}

	bool MultiFrameImageIOD::readStoredFrame(int frameNumber)
	{
		DcmElement* element = nullptr;
		if (dataset().findAndGetElement(DCM_PixelData, element, OFFalse).bad() || !element)
			return false;
		m_frame.resize(size_t(m_layout->frameBytes) + (m_layout->frameBytes % 2));
		if (!m_layout->encapsulated)
		{
			const uint64_t offset = m_layout->frameBytes * uint64_t(frameNumber);
			if (offset > std::numeric_limits<Uint32>::max())
				return false;
			// 16-bit samples in the machine's order; 8-bit samples as the byte stream of the file.
			const E_ByteOrder order = m_layout->bitsAllocated == 8 ? EBO_LittleEndian : gLocalByteOrder;
			return element->getPartialValue(m_frame.data(), Uint32(offset), Uint32(m_layout->frameBytes), nullptr, order)
				.good();
		}
		// One compressed frame at a time, from the fragment where it starts, once its header is checked.
		const uint32_t first = m_layout->firstFragment[size_t(frameNumber)];
		if (!m_fileCache)
			m_fileCache = std::make_unique<DcmFileCache>();
		if (!fragmentHeaderIsSound(*element, first))
			return false;
		// DCMTK counts the pixel items with the offset table as item 0.
		Uint32 start = Uint32(first + 1);
		OFString colourModel;
		Uint32 size = 0;
		if (element->getUncompressedFrameSize(&fileDataset(), size).bad() || size < m_layout->frameBytes)
			return false;
		m_frame.resize(size_t(size) + (size % 2));
		const OFCondition status = element->getUncompressedFrame(&fileDataset(), Uint32(frameNumber), start, m_frame.data(),
																 Uint32(m_frame.size()), colourModel, m_fileCache.get());
		return status.good();
	}

	bool MultiFrameImageIOD::fragmentHeaderIsSound(DcmElement& pixelData, uint32_t fragmentIndex)
	{
		auto* pixels = dynamic_cast<DcmPixelData*>(&pixelData);
		DcmPixelSequence* sequence = nullptr;
		DcmPixelItem* fragment = nullptr;
		Uint8* bytes = nullptr;
		if (!pixels || pixels->getEncapsulatedRepresentation(fileDataset().getOriginalXfer(), nullptr, sequence).bad() ||
			!sequence || sequence->getItem(fragment, Uint32(fragmentIndex + 1)).bad() || !fragment)
			return false;
		const Uint32 length = fragment->getLength();
		if (length < 4 || fragment->getUint8Array(bytes).bad() || !bytes)
			return false;
		if (m_layout->rle)
			return rleHeaderIsSound(bytes, length, uint32_t(m_layout->bitsAllocated / 8));
		const E_TransferSyntax syntax = fileDataset().getOriginalXfer();
		return jpegHeaderIsSound(bytes, length, syntax == EXS_JPEGLSLossless || syntax == EXS_JPEGLSLossy);
	}

	bool MultiFrameImageIOD::loadFrameData(const FrameDescriptor& frame, MemImage& image, int slice)
	{
		if (!m_layout)
			m_layout = readPixelLayout();
		const ImageDescriptor& target = image.descriptor();
		const bool fits = m_layout && frame.frameNumber >= 0 && frame.frameNumber < m_layout->frames && slice >= 0 &&
						  slice < target.slices && target.width == m_layout->descriptor.width &&
						  target.height == m_layout->descriptor.height && target.channels == 1 &&
						  target.pixelType == m_layout->descriptor.pixelType;
		if (!fits)
		{
			registerError(Error(2, 1, "Frame " + std::to_string(frame.frameNumber) + " does not fit the pixel data",
								TagProxy(DCM_PixelData)));
			return false;
		}
		if (!readStoredFrame(frame.frameNumber))
		{
			registerError(Error(2, 1, "Pixel Data of frame " + std::to_string(frame.frameNumber) + " cannot be read",
								TagProxy(DCM_PixelData)));
			return false;
		}
		const PixelLayout& layout = *m_layout;
		const size_t count = size_t(target.width) * size_t(target.height);
		void* const out = static_cast<uint8_t*>(image.data()) + count * target.typeSize() * size_t(slice);
		if (layout.verbatim)
		{
			std::memcpy(out, m_frame.data(), size_t(layout.frameBytes));
			return true;
		}

		// The stored value: the Bits Stored bits ending at High Bit, sign-extended when signed; MONOCHROME1
		// mirrored within the stored range; then the rescale, exact in integers when it maps integers to
		// integers.
		const int shift = layout.highBit + 1 - layout.bitsStored;
		const uint32_t mask = uint32_t((uint64_t(1) << layout.bitsStored) - 1);
		const int64_t signBit = int64_t(1) << (layout.bitsStored - 1);
		const int64_t lowStored = layout.isSigned ? -signBit : 0;
		const int64_t highStored = layout.isSigned ? signBit - 1 : (int64_t(1) << layout.bitsStored) - 1;
		const bool integerMap = isIntegerPixelType(target.pixelType);
		const int64_t slope = integerMap ? int64_t(layout.slope) : 1;
		const int64_t intercept = integerMap ? int64_t(layout.intercept) : 0;
		const uint8_t* in = m_frame.data();
		const bool bytes = layout.bitsAllocated == 8;
		dispatchPixelType(target.pixelType, [&](auto zero) {
			using T = decltype(zero);
			T* values = static_cast<T*>(out);
			for (size_t i = 0; i < count; ++i)
			{
				uint32_t raw;
				if (bytes)
					raw = in[i];
				else
				{
					uint16_t word;
					std::memcpy(&word, in + 2 * i, 2);
					raw = word;
				}
				int64_t s = int64_t((raw >> shift) & mask);
				if (layout.isSigned && (s & signBit))
					s -= 2 * signBit;
				if (layout.monochrome1)
					s = lowStored + highStored - s;
				if (integerMap)
					values[i] = T(s * slope + intercept);
				else
					values[i] = T(double(s) * layout.slope + layout.intercept);
			}
		});
		return true;
	}
}
