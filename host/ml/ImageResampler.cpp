/*
 * Moves every frame of an image set onto a target grid and blanks what the source did not cover.
 * resample() pairs frames with descriptors, lets ImageResamplingAlgorithm compute a new set, and
 * then runs zeroOutside() on each output frame. That last pass maps output voxels back into the
 * source grid, which is why the source geometry is collected beforehand.
 */
#include "host/ml/ImageResampler.h"

#include "host/core/Log.h"
#include "host/core/PixelType.h"
#include "host/lib/Data.h"
#include "host/lib/ImageResamplingAlgorithm.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

namespace Ostrelan::ML
{
	namespace
	{
		const char* const category = "ML.ImageResampler";

		/// Sets every voxel of the target whose centre maps outside the source frame (beyond half a
		/// pixel from the outermost centres) to 0.
		template <typename T>
		void zeroOutside(TypedImage<T>& target, const ImageDescriptorWorld& targetWorld, const ImageDescriptorWorld& sourceWorld)
		{
			const ImageDescriptor& td = target.descriptor();
			const Eigen::Matrix4d map = sourceWorld.worldToPixelMatrix() * targetWorld.pixelToWorldMatrix();
			// Voxel centres lie at whole indices, so a width of 4 covers -0.5 to 3.5.
			const Eigen::Vector3d upper(sourceWorld.width - 0.5, sourceWorld.height - 0.5, sourceWorld.slices - 0.5);
			// Absorbs rounding in the matrix product, so a centre exactly on the border still
			// counts as inside.
			const double tolerance = 1e-9;
			T* values = target.pointer();
			for (int z = 0; z < td.slices; ++z)
				for (int y = 0; y < td.height; ++y)
					for (int x = 0; x < td.width; ++x)
					{
						const Eigen::Vector4d p = map * Eigen::Vector4d(x, y, z, 1.0);
						bool inside = true;
						for (int k = 0; k < 3; ++k)
							inside = inside && p[k] >= -0.5 - tolerance && p[k] <= upper[k] + tolerance;
						if (inside)
							continue;
						for (int c = 0; c < td.channels; ++c)
							values[td.index(x, y, z, c)] = T(0);
					}
		}
	}

	std::unique_ptr<SharedImageSet> ImageResampler::resample(SharedImageSet& images, const std::vector<ImageDescriptorWorld>& descriptors,
															 bool nearest)
	{
		const int frames = images.size();
		// With 5 frames, 1 or 5 descriptors are accepted and 2 are refused.
		if (frames == 0 || descriptors.empty() || (descriptors.size() != 1 && int(descriptors.size()) != frames))
		{
			LOG_ERROR(category, "Cannot resample " << frames << " frames onto " << descriptors.size() << " descriptors.");
			return nullptr;
		}
		std::vector<ImageDescriptorWorld> targets;
		std::vector<ImageDescriptorWorld> sources;
		for (int i = 0; i < frames; ++i)
		{
			// The copy is needed because the channel count is taken from each source frame,
			// whatever the given descriptor says.
			ImageDescriptorWorld target = descriptors.size() == 1 ? descriptors[0] : descriptors[size_t(i)];
			target.channels = images.get(i)->descriptor().channels;
			targets.push_back(target);
			sources.push_back(images.get(i)->descriptorWorld());
		}

		ImageResamplingAlgorithm algorithm(&images);
		algorithm.p_resamplingMode = int(ImageResamplingAlgorithm::TargetDescriptors);
		// Linear interpolation would invent labels: halfway between 1 and 3 it gives 2, which
		// neither voxel had.
		const bool useNearest = nearest || images.modality() == Data::LabelMap;
		algorithm.p_interpolationMode = int(useNearest ? ImageResamplingAlgorithm::Nearest : ImageResamplingAlgorithm::Linear);
		algorithm.p_createNewImage = true;
		algorithm.setTargetDescriptors(targets);
		algorithm.compute();
		if (algorithm.status() != ImageResamplingAlgorithm::Success)
		{
			LOG_ERROR(category, "Resampling failed.");
			return nullptr;
		}
		auto output = algorithm.takeOutput().extractFirstImage();
		if (!output || output->size() != frames)
		{
			LOG_ERROR(category, "Resampling gave no image set.");
			return nullptr;
		}
		for (int i = 0; i < frames; ++i)
		{
			SharedImage* image = output->get(i);
			MemImage* mem = image->mem();
			if (!mem)
				return nullptr;
			// The grid is read from the output image, so the blanking follows the geometry that
			// was really produced.
			const ImageDescriptorWorld targetWorld = image->descriptorWorld();
			dispatchPixelType(mem->descriptor().pixelType, [&](auto tag) {
				using T = decltype(tag);
				if (auto* typed = dynamic_cast<TypedImage<T>*>(mem))
					zeroOutside(*typed, targetWorld, sources[size_t(i)]);
			});
			image->setDirtyMem();
		}
		return output;
	}
}
