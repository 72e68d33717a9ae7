#pragma once

#include "host/dicom/IOD.h"

#include <cstdint>
#include <optional>

namespace Ostrelan::Dicom
{
	/// The IOD of grey images of one or more frames with uncompressed pixel data: one frame per Number of
	/// Frames (1 when absent), 8 or 16 bits allocated, signed or unsigned by Pixel Representation, spacing
	/// from Pixel Spacing or else Imager Pixel Spacing (row spacing first). Sizes are checked against the
	/// length of Pixel Data before any frame is listed; any other layout is refused with an error.
	class MultiFrameImageIOD : public IOD
	{
	public:
		MultiFrameImageIOD(DcmDataset& dataset, const std::string& sopClassUid);
		~MultiFrameImageIOD() override;

		std::vector<FrameDescriptor> loadFrames() override;
		bool loadFrameData(const FrameDescriptor& frame, MemImage& image, int slice) override;

	private:
		struct PixelLayout
		{
			ImageDescriptor descriptor;
			int frames = 1;
			uint64_t frameBytes = 0;
		};

		/// The layout of the pixel data, or nothing (with an error recorded) when it cannot be read.
		std::optional<PixelLayout> readPixelLayout();

		std::optional<PixelLayout> m_layout;
	};
}
