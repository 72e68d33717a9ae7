#pragma once

#include <memory>
#include <string>

namespace Ostrelan
{
	class ExplicitMask;
	class Image;
	class SharedImage;
}

namespace Ostrelan::CT::PreProcessing
{
	/// Reads a headerless raw dark- or flat-field file of one frame of the reference image's width and
	/// height (row after row, host byte order) into a float CPU image holding the file's values. The size
	/// of the file tells the encoding: 1 byte per pixel unsigned 8-bit, 2 unsigned 16-bit, 4 float. Empty,
	/// with an error, when the file is missing, its size is not a multiple of the pixel count or gives
	/// another byte count per pixel, or it cannot be read.
	std::unique_ptr<SharedImage> loadImageWithSameSizeAs(const Image& reference, const std::string& path);

	/// Reads a headerless raw dead-pixel mask (one byte per pixel of the reference's width and height, not 0
	/// where a pixel is dead) into a mask whose image takes the reference's spacing. The file is checked as
	/// `loadImageWithSameSizeAs` checks its files, and must hold exactly one byte per pixel; empty otherwise.
	std::unique_ptr<ExplicitMask> loadDeadPixelMask(const Image& reference, const std::string& path);
}
