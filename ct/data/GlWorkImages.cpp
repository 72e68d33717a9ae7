#include "ct/data/GlWorkImages.h"

#include "host/lib/GlImage.h"

namespace Ostrelan::CT::detail
{
	namespace
	{
		std::shared_ptr<GlImage> madeImage(const ImageDescriptor& descriptor)
		{
			auto image = std::make_shared<GlImage>(descriptor, 0, nullptr);
			return image->isValid() ? image : nullptr;
		}
	}

	GlWorkImages::GlWorkImages() = default;

	GlWorkImages::~GlWorkImages() = default;

	std::shared_ptr<GlImage> GlWorkImages::take(const ImageDescriptor& descriptor)
	{
		// use_count 1: the pool's reference is the only one left, so the last taker is done with it. The
		// texture's storage is what must match; spacing and value mapping are the taker's to set.
		for (const std::shared_ptr<GlImage>& image : m_images)
		{
			const ImageDescriptor& d = image->descriptor();
			if (image.use_count() == 1 && d.pixelType == descriptor.pixelType && d.dimensions() == descriptor.dimensions() &&
				d.channels == descriptor.channels && image->setSpacing(descriptor.spacing, descriptor.isMetric))
			{
				image->setShift(descriptor.shift);
				image->setScale(descriptor.scale);
				return image;
			}
		}
		std::shared_ptr<GlImage> image = madeImage(descriptor);
		if (image)
			m_images.push_back(image);
		return image;
	}

	std::shared_ptr<GlImage> workImage(GlWorkImages* workImages, const ImageDescriptor& descriptor)
	{
		return workImages ? workImages->take(descriptor) : madeImage(descriptor);
	}
}
