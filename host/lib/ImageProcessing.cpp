/*
 * Derives new CPU images from existing ones by conversion, normalisation, cropping, block
 * reduction and quarter turns, and flips an image in place. Crops and turns share one byte copier
 * that asks a callback for the source of each target pixel, so they work without knowing the pixel
 * type; conversion and reduction compute values and dispatch on it. Arguments that are refused
 * give null, or false for the flip, and a null from MemImage::create is passed on. Apart from the
 * flip, the input is left unchanged.
 */
#include "host/lib/ImageProcessing.h"

#include "host/core/StoreRules.h"
#include "host/lib/MemImage.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		/// Bytes of one pixel (all its channels).
		size_t pixelBytes(const ImageDescriptor& d) { return d.typeSize() * size_t(d.channels); }

		/// A new image of the descriptor with every pixel copied from the source pixel that `source` names.
		template <typename SourceOf>
		std::unique_ptr<MemImage> remapped(const MemImage& image, const ImageDescriptor& target, SourceOf source)
		{
			// The target must have the source's pixel type and channel count, as the byte sizes
			// are taken from the source. The callback may run on several threads at once and must
			// return a position inside the source, which is not checked.
			std::unique_ptr<MemImage> result = MemImage::create(target);
			if (!result)
				return nullptr;
			const ImageDescriptor& d = image.descriptor();
			const size_t bytes = pixelBytes(d);
			const auto* src = static_cast<const unsigned char*>(image.data());
			auto* dst = static_cast<unsigned char*>(result->data());
#pragma omp parallel for schedule(static) if (target.slices > 8)
			for (int z = 0; z < target.slices; ++z)
				for (int y = 0; y < target.height; ++y)
					for (int x = 0; x < target.width; ++x)
					{
						const Eigen::Vector3i s = source(x, y, z);
						// index() counts values, hence the factor typeSize(). Channels are
						// interleaved, so one copy moves the whole pixel.
						std::memcpy(dst + target.index(x, y, z) * d.typeSize(), src + d.index(s.x(), s.y(), s.z()) * d.typeSize(), bytes);
					}
			return result;
		}

		template <typename T>
		void downsample(const TypedImage<T>& src, TypedImage<T>& dst, const Eigen::Vector3i& b, int reduction)
		{
			const ImageDescriptor& sd = src.descriptor();
			const ImageDescriptor& dd = dst.descriptor();
#pragma omp parallel for schedule(static) if (dd.slices > 8)
			for (int z = 0; z < dd.slices; ++z)
				for (int y = 0; y < dd.height; ++y)
					for (int x = 0; x < dd.width; ++x)
						for (int c = 0; c < dd.channels; ++c)
						{
							const Eigen::Vector3i lo(x * b.x(), y * b.y(), z * b.z());
							// Clips a partial block at the image edge: with width 5 and factor 2,
							// target x = 2 covers source pixel 4 alone, and the mean then divides
							// by the pixels really read.
							const Eigen::Vector3i hi = (lo + b).cwiseMin(sd.dimensions());
							double sum = 0.0, count = 0.0;
							double mx = -std::numeric_limits<double>::infinity(), mn = std::numeric_limits<double>::infinity();
							for (int k = lo.z(); k < hi.z(); ++k)
								for (int j = lo.y(); j < hi.y(); ++j)
									for (int i = lo.x(); i < hi.x(); ++i)
									{
										const double v = double(src.at(i, j, k, c));
										sum += v;
										count += 1.0;
										// A NaN loses these comparisons and is passed over by
										// maximum and minimum, whereas it turns the sum into NaN.
										mx = std::max(mx, v);
										mn = std::min(mn, v);
									}
							// Reduction 0 keeps the block's first pixel. A block of 2, 4, 6, 8
							// gives 2 for reduction 0, 5 for the mean (1), 8 for the maximum (2)
							// and 2 for the minimum (3). These are stored values, not original
							// ones.
							double v = double(src.at(lo.x(), lo.y(), lo.z(), c));
							if (reduction == 1)
								v = sum / count;
							else if (reduction == 2)
								v = mx;
							else if (reduction == 3)
								v = mn;
							dst.at(x, y, z, c) = ImageMath::storeValue<T>(v);
						}
		}
	}

	std::unique_ptr<MemImage> ImageProcessing::createFloat(const MemImage& image, int normalization)
	{
		// Mode 0 keeps the stored numbers, mode 2 maps the full range of an integer type to 0 … 1,
		// and other modes are refused.
		if (normalization == 0)
			return createConverted(image, PixelType::Float);
		if (normalization != 2)
			return nullptr;
		ImageDescriptor d = image.descriptor();
		// stored' = (stored − low) / range, so original = stored' · range / scale + low / scale − shift.
		double low = 0.0, range = 1.0;
		// Types that are not integral keep low 0 and range 1, so their values pass through
		// unscaled.
		dispatchPixelType(d.pixelType, [&](auto tag) {
			using T = decltype(tag);
			if constexpr (std::is_integral_v<T>)
			{
				low = double(std::numeric_limits<T>::min());
				range = double(std::numeric_limits<T>::max()) - low;
			}
		});
		d.pixelType = PixelType::Float;
		// Must come before the scale changes, as it needs the old one. For a signed 8-bit type
		// with shift 0 and scale 1, low is -128 and range 255: the shift becomes 128, the scale 1
		// / 255, and stored -128 turns into 0, which still maps back to -128.
		d.shift -= low / d.scale;
		d.scale /= range;
		std::unique_ptr<MemImage> result = MemImage::create(d);
		if (!result)
			return nullptr;
		auto& out = static_cast<TypedImage<float>&>(*result);
		const int64_t n = int64_t(out.size());
#pragma omp parallel for schedule(static) if (n > (int64_t(1) << 20))
		for (int64_t i = 0; i < n; ++i)
			out[size_t(i)] = float((image.valueDouble(size_t(i)) - low) / range);
		return result;
	}

	std::unique_ptr<MemImage> ImageProcessing::createConverted(const MemImage& image, PixelType type)
	{
		// Shift and scale are kept, so stored numbers are carried over as they are and not
		// stretched to the new type's range.
		ImageDescriptor d = image.descriptor();
		d.pixelType = type;
		std::unique_ptr<MemImage> result = MemImage::create(d);
		if (!result)
			return nullptr;
		dispatchPixelType(type, [&](auto tag) {
			using T = decltype(tag);
			auto& out = static_cast<TypedImage<T>&>(*result);
			const int64_t n = int64_t(out.size());
#pragma omp parallel for schedule(static) if (n > (int64_t(1) << 20))
			for (int64_t i = 0; i < n; ++i)
				out[size_t(i)] = ImageMath::storeValue<T>(image.valueDouble(size_t(i)));
		});
		return result;
	}

	std::unique_ptr<MemImage> ImageProcessing::createCropped(const MemImage& image, const Eigen::Vector3i& size, const Eigen::Vector3i& offset)
	{
		const ImageDescriptor& d = image.descriptor();
		const Eigen::Vector3i dims = d.dimensions();
		Eigen::Vector3i box = size, start = offset;
		for (int k = 0; k < 3; ++k)
		{
			// A size of -1 takes the whole axis and ignores its offset; an offset of -1 centres
			// the box, rounding down: 5 of 10 pixels start at 2.
			if (size[k] == -1)
			{
				box[k] = dims[k];
				start[k] = 0;
			}
			else if (offset[k] == -1)
				start[k] = (dims[k] - box[k]) / 2;
			// Also catches a box larger than the axis: 5 on an axis of 4 centres to start 0, which
			// exceeds 4 - 5 = -1. Subtracting avoids the overflow that start + box could cause.
			if (box[k] < 1 || start[k] < 0 || start[k] > dims[k] - box[k])
				return nullptr;
		}
		ImageDescriptor out = d;
		// Spacing stays, so the physical size shrinks. Image coordinates are relative to the new
		// centre, so an off-centre crop shifts them for the same pixel.
		out.setDimensions(box, false);
		return remapped(image, out, [&](int x, int y, int z) { return Eigen::Vector3i(x + start.x(), y + start.y(), z + start.z()); });
	}

	std::unique_ptr<MemImage> ImageProcessing::createDownsampled(const MemImage& image, const Eigen::Vector3i& factors, bool keepPartialBlocks,
		int reduction)
	{
		const ImageDescriptor& d = image.descriptor();
		if ((factors.array() < 1).any() || reduction < 0 || reduction > 3)
			return nullptr;
		Eigen::Vector3i dims;
		// 10 pixels by factor 4 give 3 blocks with the partial one and 2 without.
		for (int k = 0; k < 3; ++k)
			dims[k] = keepPartialBlocks ? (d.dimensions()[k] + factors[k] - 1) / factors[k] : d.dimensions()[k] / factors[k];
		// Without partial blocks, a factor larger than the axis leaves nothing, for example 2 on a
		// single slice.
		if ((dims.array() < 1).any())
			return nullptr;
		ImageDescriptor out = d;
		out.setDimensions(dims, false);
		// Follows the factor, not the extent: 5 pixels of 1 mm by 2 with partial blocks become 3
		// of 2 mm, 6 mm in all.
		out.setSpacing(Eigen::Vector3d(d.spacing.array() * factors.cast<double>().array()), d.isMetric);
		std::unique_ptr<MemImage> result = MemImage::create(out);
		if (!result)
			return nullptr;
		dispatchPixelType(d.pixelType, [&](auto tag) {
			using T = decltype(tag);
			downsample(static_cast<const TypedImage<T>&>(image), static_cast<TypedImage<T>&>(*result), factors, reduction);
		});
		return result;
	}

	std::unique_ptr<MemImage> ImageProcessing::createRotated(const MemImage& image, int axis, int angle, int flipAxis)
	{
		// The remainder keeps the sign in C++, so 360 is added: -90 becomes 270.
		const int quarter = ((angle % 360) + 360) % 360;
		if (axis != 2 || quarter % 90 != 0 || flipAxis < -1 || flipAxis > 1)
			return nullptr;
		const ImageDescriptor& d = image.descriptor();
		const int w = d.width, h = d.height;
		ImageDescriptor out = d;
		if (quarter == 90 || quarter == 270)
		{
			// A quarter turn exchanges width and height, and the spacings must follow their axes.
			out.setDimensions(Eigen::Vector3i(h, w, d.slices), false);
			out.setSpacing(Eigen::Vector3d(d.spacing.y(), d.spacing.x(), d.spacing.z()), d.isMetric);
		}
		std::unique_ptr<MemImage> result = remapped(image, out, [&](int x, int y, int z) {
			switch (quarter)
			{
				// These are source positions for a target pixel. With w = 3 and h = 2, target (0,
				// 0) reads (0, 1) and target (1, 2) reads (2, 0), which is clockwise when y points
				// down.
				case 90: return Eigen::Vector3i(y, h - 1 - x, z);
				case 180: return Eigen::Vector3i(w - 1 - x, h - 1 - y, z);
				case 270: return Eigen::Vector3i(w - 1 - y, x, z);
				default: return Eigen::Vector3i(x, y, z);
			}
		});
		// Flips after turning, so flipAxis refers to the axes of the rotated image.
		if (result && flipAxis >= 0)
			computeFlipped(*result, flipAxis);
		return result;
	}

	bool ImageProcessing::computeFlipped(MemImage& image, int axis)
	{
		if (axis < 0 || axis > 2)
			return false;
		const ImageDescriptor& d = image.descriptor();
		const size_t bytes = pixelBytes(d);
		auto* data = static_cast<unsigned char*>(image.data());
		const Eigen::Vector3i dims = d.dimensions();
		std::vector<unsigned char> swap(bytes);
		for (int z = 0; z < dims.z(); ++z)
			for (int y = 0; y < dims.y(); ++y)
				for (int x = 0; x < dims.x(); ++x)
				{
					Eigen::Vector3i p(x, y, z), q = p;
					q[axis] = dims[axis] - 1 - p[axis];
					// Swaps each pair once, from its lower side; doing both sides would undo the
					// flip. For 5 pixels, 0 and 4 and then 1 and 3 change places, and 2 stays.
					if (q[axis] <= p[axis])
						continue;
					unsigned char* a = data + d.index(p.x(), p.y(), p.z()) * d.typeSize();
					unsigned char* b = data + d.index(q.x(), q.y(), q.z()) * d.typeSize();
					std::memcpy(swap.data(), a, bytes);
					std::memcpy(a, b, bytes);
					std::memcpy(b, swap.data(), bytes);
				}
		return true;
	}
}
