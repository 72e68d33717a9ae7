#include "ct/imagemath/FanCropVolume.h"

#include "ct/imagemath/CropFan.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <memory>

namespace Ostrelan::CT
{
	namespace
	{
		/// 1 inside the crop region, 0 outside, on the volume's grid; null when the GPU cannot render it.
		std::shared_ptr<SharedImage> renderCropMask(const CropFan& leaf, const ImageDescriptorWorld& volume)
		{
			ImageDescriptor descriptor = volume.descriptor();
			descriptor.pixelType = PixelType::Float;
			descriptor.channels = 1;
			descriptor.shift = 0.0;
			descriptor.scale = 1.0;
			auto mask = std::make_shared<SharedImage>(MemImage::create(descriptor));
			if (!mask->syncGl())
				return nullptr;
			ImageMath::Array<SharedImage> target(mask.get());
			if (!target.assignGl(leaf))
				return nullptr;
			return mask;
		}

		/// volume <- volume x mask. A float volume reads the float mask as it is, on the GPU where the
		/// volume lives there; any other type reads it through a float view, on the CPU.
		bool applyMask(SharedImageSet& volume, SharedImageSet& mask)
		{
			ImageMath::Array<SharedImageSet> x(&volume);
			const PixelType type = volume.get(-1)->descriptor().pixelType;
			if (type == PixelType::Float || type == PixelType::HFloat)
				return (x * ImageMath::Array<SharedImageSet>(&mask)).polyWrapper().eval(x);
			return (x * ImageMath::Array<SharedImageSet, float, 0>(&mask)).polyWrapper().eval(x);
		}
	}

	FanCropResult cropVolumeToFan(SharedImageSet& volume, const SharedImageSet& projections, CropFanMode mode, double radius)
	{
		const SharedImage* focused = volume.get(-1);
		if (!focused)
			return FanCropResult::Cropped;
		const ImageDescriptorWorld grid = focused->descriptorWorld();
		const CropFan leaf(projections, grid, mode, radius);
		std::shared_ptr<SharedImage> mask = renderCropMask(leaf, grid);
		if (!mask)
			return FanCropResult::NotRendered;
		SharedImageSet maskSet(mask);
		return applyMask(volume, maskSet) ? FanCropResult::Cropped : FanCropResult::NotApplied;
	}
}
