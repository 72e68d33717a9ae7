#pragma once

#include "host/core/PixelType.h"

#include <Eigen/Core>

#include <memory>

namespace Ostrelan
{
	class MemImage;

	/// Elementary operations on one CPU image. Each `create…` returns a new image of the same pixel type,
	/// channels and value mapping (unless said otherwise), or null when the arguments do not fit the image.
	/// Axis 0 runs along a row (x), axis 1 down the rows (y), axis 2 across the slices (z).
	class ImageProcessing
	{
	public:
		/// A float copy. Normalisation mode 0 keeps stored values and the value mapping as they are. Mode 2
		/// maps integer pixels onto [0, 1] by the range of their type: unsigned types divide by the type's
		/// maximum (v / 255, v / 65535, v / (2^32 − 1)), signed types count from the type's minimum
		/// ((v − min) / (max − min)); float and double pixels are copied unchanged. The value mapping is
		/// adjusted so that every pixel keeps its original value. Any other mode gives null.
		static std::unique_ptr<MemImage> createFloat(const MemImage& image, int normalization = 0);

		/// A copy of another pixel type holding the same stored values, value mapping kept. Integer targets take
		/// the store rule of the image model: rounded half away from zero, then wrapped (NaN stores 0).
		static std::unique_ptr<MemImage> createConverted(const MemImage& image, PixelType type);

		/// The box of `size` pixels starting at `offset`. A size component of −1 keeps that axis whole (its
		/// offset is then ignored); an offset component of −1 centres the box on that axis (an odd remainder
		/// leaves the extra pixel at the high end). Null when the box leaves the image or is empty.
		static std::unique_ptr<MemImage> createCropped(const MemImage& image, const Eigen::Vector3i& size, const Eigen::Vector3i& offset);

		/// One pixel per block of factors[0] × factors[1] × factors[2] pixels, the spacing multiplied by the
		/// factors. Blocks that do not fit whole at the end of an axis are dropped unless keepPartialBlocks is
		/// set, in which case they are reduced over the pixels they hold. Reduction 0 takes the block's first
		/// pixel, 1 the mean, 2 the maximum, 3 the minimum (integer results stored by the image model's rule).
		static std::unique_ptr<MemImage> createDownsampled(const MemImage& image, const Eigen::Vector3i& factors, bool keepPartialBlocks,
			int reduction);

		/// The image turned by a quarter-turn multiple about axis 2 (the only axis offered): 90 turns it
		/// clockwise as seen with row 0 at the top and the rows running down (the top-left pixel ends at the
		/// top right), 180 half a turn, 270 counter-clockwise. Width and height, and the x and y spacing, swap
		/// for 90 and 270. A flip axis of 0 or 1 then mirrors the turned image as `computeFlipped` does;
		/// −1 flips nothing. Null for another axis, an angle that is no multiple of 90 or another flip axis.
		static std::unique_ptr<MemImage> createRotated(const MemImage& image, int axis, int angle, int flipAxis = -1);

		/// Mirrors the image in place along the axis: 0 reverses every row (left ↔ right), 1 the order of the
		/// rows (top ↔ bottom), 2 the order of the slices. False for another axis.
		static bool computeFlipped(MemImage& image, int axis);
	};
}
