#include "host/dicom/MultiFrameImageIOD.h"

#include "host/dicom/ElementReader.h"
#include "host/lib/MemImage.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cmath>

namespace Ostrelan::Dicom
{
	namespace
	{
		/// More frames than this in one instance are refused as implausible.
		constexpr int kMaxFrames = 1 << 20;

		/// The single integer value of an attribute at the top level; `fallback` when it is absent.
		std::optional<int> readInteger(DcmItem& item, const DcmTagKey& key, int fallback)
		{
			const detail::RawElement raw = detail::readElement(item, TagProxy(key), EVR_IS, false);
			if (!raw.exists)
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

		PixelType pixelTypeFor(int bits, int representation)
		{
			if (bits == 8)
				return representation == 1 ? PixelType::Byte : PixelType::UByte;
			return representation == 1 ? PixelType::Short : PixelType::UShort;
		}
	}

	MultiFrameImageIOD::MultiFrameImageIOD(DcmDataset& dataset, const std::string& sopClassUid)
		: IOD(dataset, sopClassUid)
	{
	}

	MultiFrameImageIOD::~MultiFrameImageIOD() = default;

	std::optional<MultiFrameImageIOD::PixelLayout> MultiFrameImageIOD::readPixelLayout()
	{
		DcmItem& item = dataset();
		const auto refuse = [this](int code, const std::string& message, const DcmTagKey& key) {
			registerError(Error(code, 1, message, TagProxy(key)));
			return std::optional<PixelLayout>();
		};
		const std::optional<int> rows = readInteger(item, DCM_Rows, 0);
		const std::optional<int> columns = readInteger(item, DCM_Columns, 0);
		const std::optional<int> bits = readInteger(item, DCM_BitsAllocated, 0);
		const std::optional<int> representation = readInteger(item, DCM_PixelRepresentation, 0);
		const std::optional<int> samples = readInteger(item, DCM_SamplesPerPixel, 1);
		const std::optional<int> frames = readInteger(item, DCM_NumberOfFrames, 1);
		if (!rows || !columns || *rows <= 0 || *columns <= 0)
			return refuse(1, "Rows and Columns are missing or not positive", DCM_Rows);
		if (!bits || (*bits != 8 && *bits != 16))
			return refuse(2, "Only 8 or 16 bits allocated per pixel are supported", DCM_BitsAllocated);
		if (!representation || (*representation != 0 && *representation != 1))
			return refuse(2, "Invalid Pixel Representation", DCM_PixelRepresentation);
		if (!samples || *samples != 1)
			return refuse(2, "Only grey images with one sample per pixel are supported", DCM_SamplesPerPixel);
		if (!frames || *frames < 1 || *frames > kMaxFrames)
			return refuse(2, "Invalid Number of Frames", DCM_NumberOfFrames);

		DcmElement* pixelData = nullptr;
		if (item.findAndGetElement(DCM_PixelData, pixelData, OFFalse).bad() || !pixelData)
			return refuse(1, "The instance holds no Pixel Data", DCM_PixelData);
		if (DcmXfer(fileDataset().getOriginalXfer()).isEncapsulated() || pixelData->getLength() == DCM_UndefinedLength)
			return refuse(2, "Compressed pixel data are not supported", DCM_PixelData);

		PixelLayout layout;
		layout.frames = *frames;
		layout.descriptor = ImageDescriptor(pixelTypeFor(*bits, *representation), *columns, *rows);
		layout.frameBytes = uint64_t(*rows) * uint64_t(*columns) * uint64_t(*bits / 8);
		if (layout.frameBytes * uint64_t(layout.frames) > uint64_t(pixelData->getLength()))
			return refuse(2, "Pixel Data is shorter than Rows x Columns x Number of Frames", DCM_PixelData);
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

	bool MultiFrameImageIOD::loadFrameData(const FrameDescriptor& frame, MemImage& image, int slice)
	{
		if (!m_layout)
			m_layout = readPixelLayout();
		DcmElement* pixelData = nullptr;
		const ImageDescriptor& target = image.descriptor();
		const bool fits = m_layout && frame.frameNumber >= 0 && frame.frameNumber < m_layout->frames && slice >= 0 &&
						  slice < target.slices && target.width == m_layout->descriptor.width &&
						  target.height == m_layout->descriptor.height && target.channels == 1 &&
						  target.pixelType == m_layout->descriptor.pixelType;
		if (!fits || dataset().findAndGetElement(DCM_PixelData, pixelData, OFFalse).bad() || !pixelData)
		{
			registerError(Error(2, 1, "Frame " + std::to_string(frame.frameNumber) + " does not fit the pixel data",
								TagProxy(DCM_PixelData)));
			return false;
		}
		const uint64_t offset = m_layout->frameBytes * uint64_t(frame.frameNumber);
		auto* pixels = static_cast<uint8_t*>(image.data()) + m_layout->frameBytes * uint64_t(slice);
		// 16-bit samples in the machine's order; 8-bit samples as the byte stream of the file.
		const E_ByteOrder order = target.typeSize() == 1 ? EBO_LittleEndian : gLocalByteOrder;
		if (pixelData->getPartialValue(pixels, Uint32(offset), Uint32(m_layout->frameBytes), nullptr, order).bad())
		{
			registerError(Error(2, 1, "Pixel Data of frame " + std::to_string(frame.frameNumber) + " cannot be read",
								TagProxy(DCM_PixelData)));
			return false;
		}
		return true;
	}
}
