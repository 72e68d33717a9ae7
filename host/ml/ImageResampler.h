#pragma once

#include "host/lib/ImageDescriptorWorld.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::ML
{
	/// Resamples image sets onto given grids for the machine-learning operations.
	class ImageResampler
	{
	public:
		/// Frame i of the set onto descriptor i (a single descriptor serves every frame). Each frame keeps
		/// its pixel type, channel count and value mapping and takes size, spacing and placement in the
		/// world from its descriptor. Interpolation is linear, nearest for label maps and when
		/// `nearest` is set; target voxels whose centre falls outside the source frame are 0. Null (with
		/// an error record) when the set is empty, the descriptors do not match the frames, or the
		/// resampling fails.
		static std::unique_ptr<SharedImageSet> resample(SharedImageSet& images, const std::vector<ImageDescriptorWorld>& descriptors,
														bool nearest = false);
	};
}
