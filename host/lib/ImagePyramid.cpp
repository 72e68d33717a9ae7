/*
 * Builds a chain of images in which each level is computed from the one before it, not from the
 * original. Both createLevels and propagateDown climb this chain through downsample, which reads a
 * level's CPU pixels, turns them into float unless integer levels are kept, reduces them and
 * attaches spacing, matrix and mask. createLevels discards the old level objects, so pointers to
 * them end there, while propagateDown refills the existing ones. The borrowed image must outlive
 * the pyramid.
 */
#include "host/lib/ImagePyramid.h"

#include "host/lib/ImageProcessing.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <atomic>

namespace Ostrelan
{
	namespace
	{
		/// The common case in parallel: float block means, partial blocks over the pixels they hold.
		std::unique_ptr<MemImage> meanOfBlocks(const TypedImage<float>& in, const Eigen::Vector3i& f)
		{
			const Eigen::Vector3i d = in.dimensions();
			Eigen::Vector3i n;
			// Division rounded up, so a partial block still gets a pixel: 5 pixels by a factor of
			// 2 give (5 + 2 - 1) / 2 = 3.
			for (int k = 0; k < 3; ++k)
				n[k] = (d[k] + f[k] - 1) / f[k];
			ImageDescriptor descriptor = in.descriptor();
			descriptor.setDimensions(n);
			std::unique_ptr<TypedImage<float>> out = TypedImage<float>::create(descriptor);
			if (!out)
				return nullptr;
			const float* src = in.pointer();
			float* dst = out->pointer();
#pragma omp parallel for collapse(2)
			for (int z = 0; z < n[2]; ++z)
				for (int y = 0; y < n[1]; ++y)
					for (int x = 0; x < n[0]; ++x)
					{
						// The rounded-up size leaves at least one pixel in a block, so count is
						// not zero: with 5 pixels, block 2 holds pixel 4 alone and divides by 1.
						double sum = 0.0;
						int count = 0;
						for (int zz = z * f[2]; zz < std::min(d[2], (z + 1) * f[2]); ++zz)
							for (int yy = y * f[1]; yy < std::min(d[1], (y + 1) * f[1]); ++yy)
								for (int xx = x * f[0]; xx < std::min(d[0], (x + 1) * f[0]); ++xx, ++count)
									sum += src[(size_t(zz) * size_t(d[1]) + size_t(yy)) * size_t(d[0]) + size_t(xx)];
						dst[(size_t(z) * size_t(n[1]) + size_t(y)) * size_t(n[0]) + size_t(x)] = float(sum / count);
					}
			return out;
		}
	}

	ImagePyramid::ImagePyramid(SharedImage& image, bool maximum, bool integerLevels, bool carryMask)
		: m_image(image)
		, m_maximum(maximum)
		, m_integerLevels(integerLevels)
		, m_carryMask(carryMask)
	{
	}

	ImagePyramid::~ImagePyramid() = default;

	namespace ImagePyramidDetail
	{
		std::atomic<std::uint64_t>& computedLevels()
		{
			static std::atomic<std::uint64_t> count{0};
			return count;
		}
	}

	std::unique_ptr<SharedImage> ImagePyramid::downsample(const SharedImage& from) const
	{
		const MemImage* mem = from.mem();
		if (!mem)
			return nullptr;
		std::unique_ptr<MemImage> source;
		if (!m_integerLevels && mem->type() != PixelType::Float)
		{
			source = ImageProcessing::createConverted(*mem, PixelType::Float);
			if (!source)
				return nullptr;
			mem = source.get();
		}
		const Eigen::Vector3i dims = mem->dimensions();
		// An axis already down to one pixel is left alone, so a flat image is halved only in x and
		// y.
		const Eigen::Vector3i factors(dims[0] > 1 ? 2 : 1, dims[1] > 1 ? 2 : 1, dims[2] > 1 ? 2 : 1);
		std::unique_ptr<MemImage> out = (!m_maximum && mem->type() == PixelType::Float && mem->channels() == 1)
											? meanOfBlocks(static_cast<const TypedImage<float>&>(*mem), factors)
											: ImageProcessing::createDownsampled(*mem, factors, true, m_maximum ? 2 : 1);
		if (!out)
			return nullptr;
		// Keep the extent: n pixels of spacing s become ⌈n/2⌉ pixels of spacing n·s/⌈n/2⌉.
		const Eigen::Vector3i small = out->dimensions();
		// For 5 pixels of spacing 1 the level has 3 pixels of spacing 5 / 3, again 5 in total.
		Eigen::Vector3d spacing = mem->spacing();
		for (int k = 0; k < 3; ++k)
			spacing[k] = spacing[k] * dims[k] / small[k];
		out->setSpacing(spacing, mem->descriptor().isMetric);
		auto level = std::make_unique<SharedImage>(std::move(out));
		level->setMatrix(from.matrix());
		// The mask is resized from the image's own one rather than from the previous level's, so
		// resizing errors do not add up.
		if (m_carryMask)
			if (std::shared_ptr<Mask> mask = m_image.mask())
				level->setMask(std::shared_ptr<Mask>(mask->resizedMask(small)));
		if (uploadLevels)
			level->gl();
		ImagePyramidDetail::computedLevels().fetch_add(1, std::memory_order_relaxed);
		return level;
	}

	std::uint64_t ImagePyramid::levelsComputed() { return ImagePyramidDetail::computedLevels().load(std::memory_order_relaxed); }

	void ImagePyramid::createLevels(int n)
	{
		m_levels.clear();
		for (int j = 1; j < n; ++j)
		{
			// Reads the level pushed in the previous round; a failure ends the pyramid early with
			// the levels built so far.
			std::unique_ptr<SharedImage> next = downsample(*level(j - 1));
			if (!next)
				break;
			m_levels.push_back(std::move(next));
		}
	}

	bool ImagePyramid::propagateDown(int j)
	{
		if (j < 0 || j >= numLevels())
			return false;
		for (int i = j + 1; i < numLevels(); ++i)
		{
			// Level i - 1 was refreshed in the round before. A failure here leaves the lower
			// levels new and the rest old.
			std::unique_ptr<SharedImage> next = downsample(*level(i - 1));
			if (!next)
				return false;
			// Keep the level object (others hold handles on it): take over pixels and mask.
			SharedImage& target = *m_levels[size_t(i - 1)];
			target.assign(next->sharedMem());
			target.setMask(next->mask());
		}
		return true;
	}

	SharedImage* ImagePyramid::level(int j) const
	{
		if (j == 0)
			return &m_image;
		if (j < 0 || j >= numLevels())
			return nullptr;
		return m_levels[size_t(j - 1)].get();
	}

	std::shared_ptr<SharedImage> ImagePyramid::levelHandle(int j) const
	{
		SharedImage* l = level(j);
		return l ? std::shared_ptr<SharedImage>(l, [](SharedImage*) {}) : nullptr;
	}
}
