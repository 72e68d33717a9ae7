#pragma once

#include "ct/io/ProjectionRawFileLoader.h"

#include <memory>
#include <string>

namespace Ostrelan
{
	template <typename T>
	class TypedImage;
}

namespace Ostrelan::CT
{
	/// The raw-file loader with eighteen more frame sizes (one of them 32-bit float) that also reads
	/// header frames: files ending in "img" that start with a 64-byte header.
	///
	/// Header frame layout (little-endian unsigned 16-bit fields): magic 0x4D49 at 0 (the bytes "IM"),
	/// comment length c at 2, width at 4, height at 6, image type at 12 (2 = 16-bit samples); the comment
	/// follows the header, the pixels (unsigned 16-bit, row by row, the file's byte order) start at
	/// byte 64 + c. Every file of a header-frame series is read with its own header.
	class ProjectionRawFileLoaderExtra : public ProjectionRawFileLoader
	{
	public:
		explicit ProjectionRawFileLoaderExtra(SharedImageSet& target);
		~ProjectionRawFileLoaderExtra() override;

		/// Raw mode: as the base. Header-frame mode: reads every (frameSkip + 1)-th file with its own header;
		/// after each visited file, read or not, the step becomes its position in the visiting order + 1.
		void load(int frameSkip) override;
		/// Headerless frames of a known size when the folder holds more than one (or exactly one without a
		/// valid header); otherwise the files ending in "img" when the first of them has a valid header,
		/// whose size then becomes the chosen format. Every scan sets the mode from what it found. A folder
		/// whose frames (of either form) have more than one size is refused with an error, as is one where
		/// neither form is found; the error names the reason.
		int scanDirectory(const std::string& directory) override;

		/// Whether the last scan found header frames.
		bool headerFrameMode() const { return m_itexMode; }

		/// Reads one header frame; null (with a warning for a file that opens) when it cannot be read whole.
		static std::unique_ptr<TypedImage<unsigned short>> loadITEX(const std::string& path);
		/// Whether the file starts with a valid header (magic, image type 2, non-zero size); then the
		/// descriptor becomes its unsigned 16-bit frame format.
		static bool readITEXHeader(const std::string& path, ImageDescriptor& descriptor);

	private:
		/// The header frames of the folder; 0 when there are none, or (with the reason) when they mix sizes.
		int scanHeaderFrames(const std::string& directory, std::string& reason);
		void loadHeaderFrames(int frameSkip);

		bool m_itexMode = false;
	};
}
