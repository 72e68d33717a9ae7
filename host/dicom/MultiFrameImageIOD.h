#pragma once

#include "host/dicom/IOD.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class DcmElement;
class DcmFileCache;

namespace Ostrelan::Dicom
{
	/// The IOD of grey images of one or more frames: one frame per Number of Frames (1 when absent), 8 or
	/// 16 bits allocated, signed or unsigned by Pixel Representation, spacing from Pixel Spacing or else
	/// Imager Pixel Spacing (row spacing first). Pixel data may be uncompressed or compressed in a transfer
	/// syntax that DCMTK decodes (JPEG, JPEG-LS, RLE); compressed frames are decoded one at a time.
	///
	/// The frames hold what the values mean: bits outside Bits Stored / High Bit are dropped (and the value
	/// sign-extended when signed), MONOCHROME1 is inverted within the stored range so that higher means
	/// brighter as in MONOCHROME2, and Rescale Slope / Intercept are applied. Without a rescale the pixel type
	/// is the stored one; an integral rescale gives the smallest integer type holding every result, any
	/// other rescale float.
	///
	/// Sizes are checked against the pixel data (its length, or the number of compressed fragments) before
	/// any frame is listed; colour, palette colour and any other layout are refused with an error.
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
			/// The frames as they are handed out.
			ImageDescriptor descriptor;
			int frames = 1;
			/// Bytes of one frame as stored (uncompressed).
			uint64_t frameBytes = 0;
			int bitsAllocated = 16;
			int bitsStored = 16;
			int highBit = 15;
			bool isSigned = false;
			bool monochrome1 = false;
			double slope = 1.0;
			double intercept = 0.0;
			bool encapsulated = false;
			/// RLE: one fragment per frame.
			bool rle = false;
			/// Compressed: the fragment (from 0, after the offset table) where each frame starts.
			std::vector<uint32_t> firstFragment;
			/// Whether the stored samples are the frame's values as they are (no masking, inversion or rescale).
			bool verbatim = true;
		};

		/// The layout of the pixel data, or nothing (with an error recorded) when it cannot be read.
		std::optional<PixelLayout> readPixelLayout();
		/// The stored samples of one frame into `m_frame`.
		bool readStoredFrame(int frameNumber);
		/// Whether the fragment that starts a frame begins with a sound RLE header or JPEG marker sequence
		/// (DCMTK's decoders trust what they find there).
		bool fragmentHeaderIsSound(DcmElement& pixelData, uint32_t fragmentIndex);

		std::optional<PixelLayout> m_layout;
		/// One frame's stored samples (reused from frame to frame).
		std::vector<uint8_t> m_frame;
		std::unique_ptr<DcmFileCache> m_fileCache;
	};
}
