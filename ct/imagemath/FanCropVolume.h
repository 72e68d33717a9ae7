#pragma once

#include "ct/imagemath/CropFanMode.h"

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	enum class FanCropResult
	{
		Cropped,
		/// The crop region could not be rendered (no GL context or no GPU form of the grid).
		NotRendered,
		/// The volume could not be multiplied by the rendered region.
		NotApplied
	};

	/// Clears the voxels of a volume outside the fan scanned by a cone-beam projection set: the crop region
	/// (`CropFan` over the grid of the volume's focused image) is rendered once on the GPU into a float
	/// mask, and every selected frame is multiplied by it on whichever device fits the frame, so volumes of
	/// every pixel type are cropped, with or without a GPU copy. Integer volumes receive rounded products.
	/// Nothing is changed unless the result is Cropped. Needs the GL context on the calling thread.
	FanCropResult cropVolumeToFan(SharedImageSet& volume, const SharedImageSet& projections, CropFanMode mode, double radius);
}
