/*
 * Converts a whole image set to float frames when at least one frame has another pixel type, so a
 * mixed set gets its float frames copied too. An empty set yields null.
 */
#include "ct/reconstruction/decorators/metal/MetalArtifactExpressions.h"

#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

namespace Ostrelan::CT
{
	std::unique_ptr<SharedImageSet> floatCopyUnlessFloat(const SharedImageSet& set)
	{
		bool allFloat = true;
		for (int i = 0; i < set.size(); ++i)
		{
			const PixelType type = set.get(i)->descriptor().pixelType;
			allFloat = allFloat && (type == PixelType::Float || type == PixelType::HFloat);
		}
		if (allFloat)
			return nullptr;
		auto copy = set.clone(SharedImageSet::WithoutImages);
		for (int i = 0; i < set.size(); ++i)
		{
			const SharedImage& frame = *set.get(i);
			frame.syncMem();
			const MemImage* mem = frame.mem();
			// Returning here drops the frames already converted, so the caller gets a complete
			// copy or none.
			if (!mem)
				return nullptr;
			const ImageDescriptor& d = mem->descriptor();
			auto converted = TypedImage<float>::create(ImageDescriptor(PixelType::Float, d.width, d.height, d.slices, d.channels));
			for (size_t k = 0; k < mem->size(); ++k)
				(*converted)[k] = float(d.storageToOriginal(mem->valueDouble(k)));
			auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(converted)));
			// Spacing and matrix are carried over so that the converted frame keeps its place in
			// the world.
			image->setSpacing(frame.spacing(), d.isMetric);
			image->setMatrix(frame.matrix());
			copy->add(image);
		}
		return copy;
	}
}
