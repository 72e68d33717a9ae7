/*
 * Writes a binary mask by comparing an image with a threshold. The public function turns the
 * run-time pixel type into a template argument, and the typed helper does the comparison and
 * detects from the mask's dirty counters whether anything was written. The counters must be read
 * before the assignment.
 */
#include "ct/reconstruction/decorators/beamhardening/ThresholdMask.h"

#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"

namespace Ostrelan::CT
{
	namespace
	{
		template <typename T>
		bool writeTyped(SharedImage& source, float threshold, SharedImage& mask)
		{
			using namespace ImageMath;
			const Array<SharedImage, T> input(&source);
			const auto masked = (input < threshold).template castTo<int>();
			const int memBefore = mask.dirtyMemCount();
			const int glBefore = mask.dirtyGlCount();
			Array<SharedImage> target(&mask);
			target.assign(masked);
			// The assignment declares the mask written exactly when it wrote it, on the CPU or on the GPU.
			return mask.dirtyMemCount() != memBefore || mask.dirtyGlCount() != glBefore;
		}
	}

	bool writeThresholdMask(SharedImage& source, float threshold, SharedImage& mask)
	{
		const PixelType type = source.descriptor().pixelType;
		bool written = false;
		// The tag's type carries the pixel type into writeTyped. For an unsupported type written
		// stays false, so known is tested first to log the right reason.
		const bool known = dispatchPixelType(type, [&](auto tag) { written = writeTyped<decltype(tag)>(source, threshold, mask); });
		if (!known)
		{
			LOG_ERROR("CT.ImageMath", "Cannot write a threshold mask from an image of pixel type " << int(type) << "; the mask is not written.");
			return false;
		}
		if (!written)
			LOG_ERROR("CT.ImageMath", "The threshold mask could not be written.");
		return written;
	}
}
