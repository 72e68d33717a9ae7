#include "host/lib/ImagePyramid.h"

#include "host/lib/ImageProcessing.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

namespace Ostrelan
{
	ImagePyramid::ImagePyramid(SharedImage& image, bool maximum, bool integerLevels, bool carryMask)
		: m_image(image)
		, m_maximum(maximum)
		, m_integerLevels(integerLevels)
		, m_carryMask(carryMask)
	{
	}

	ImagePyramid::~ImagePyramid() = default;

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
		const Eigen::Vector3i factors(dims[0] > 1 ? 2 : 1, dims[1] > 1 ? 2 : 1, dims[2] > 1 ? 2 : 1);
		std::unique_ptr<MemImage> out = ImageProcessing::createDownsampled(*mem, factors, true, m_maximum ? 2 : 1);
		if (!out)
			return nullptr;
		// Keep the extent: n pixels of spacing s become ⌈n/2⌉ pixels of spacing n·s/⌈n/2⌉.
		const Eigen::Vector3i small = out->dimensions();
		Eigen::Vector3d spacing = mem->spacing();
		for (int k = 0; k < 3; ++k)
			spacing[k] = spacing[k] * dims[k] / small[k];
		out->setSpacing(spacing, mem->descriptor().isMetric);
		auto level = std::make_unique<SharedImage>(std::move(out));
		level->setMatrix(from.matrix());
		if (m_carryMask)
			if (std::shared_ptr<Mask> mask = m_image.mask())
				level->setMask(std::shared_ptr<Mask>(mask->resizedMask(small)));
		if (uploadLevels)
			level->gl();
		return level;
	}

	void ImagePyramid::createLevels(int n)
	{
		m_levels.clear();
		for (int j = 1; j < n; ++j)
		{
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
