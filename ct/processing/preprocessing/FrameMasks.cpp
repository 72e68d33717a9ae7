/*
 * Overwrites the pixels that a frame's mask excludes with one constant. For each masked input
 * frame, a 1/0 image is made from the mask and the input frame, then blended into the output frame
 * of the same index, so both sets are walked in step. When the output is a separate set, the loop
 * also decides whether the mask object can go along.
 */
#include "ct/processing/preprocessing/FrameMasks.h"

#include "ct/processing/preprocessing/PreProcessingExpressions.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"
#include "host/core/LoggingTimer.h"
#include "host/gl/GlMask.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mask.h"
#include "host/lib/TypedImage.h"

#include <memory>

namespace Ostrelan::CT::PreProcessing
{
	namespace
	{
		/// The 1/0 image of the mask over the frame: rendered on the GPU when the frame lives there and the mask
		/// has a GPU form, otherwise (or when that yields nothing) made on the CPU. Null when neither works.
		std::shared_ptr<SharedImage> maskImage(const Mask& mask, const SharedImage& frame)
		{
			if (frame.hasGl())
			{
				const GlMask* glMask = mask.glMask();
				// Without a GPU form of the mask, the frame's GPU image is not requested, and the
				// CPU path below takes over.
				const GlImage* gl = glMask ? frame.gl() : nullptr;
				if (std::unique_ptr<GlImage> image = gl ? glMask->createExplicitMaskGl(*gl, false) : nullptr)
					return std::make_shared<SharedImage>(std::move(image));
			}
			std::unique_ptr<TypedImage<uint8_t>> image = mask.createExplicitMask(frame, Mask::CreateDefault);
			if (!image)
				return nullptr;
			return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image)));
		}

		bool fillMasked(const Mask& mask, const SharedImage& frame, SharedImage& target, double u, int index)
		{
			const std::shared_ptr<SharedImage> k = maskImage(mask, frame);
			if (!k)
			{
				LOG_ERROR(kLogCategory, "applyMasks(): the mask of frame " << index << " gives no mask image; the frame is left as it is.");
				return false;
			}
			// The target is operand and destination at once: kept pixels are multiplied by 1 and
			// the others replaced by u. The mask image is finished before this write, so a mask
			// that depends on pixel values still sees the unfilled frame when working in place.
			return evaluateInto(target, maskFillExpr(MaskLeaf(k.get()), FrameLeaf(&target), u));
		}
	}

	bool applyMasks(SharedImageSet* input, SharedImageSet* output, bool inPlace, std::optional<double> fill)
	{
		LoggingTimer timer("applyMasks()", kTimerCategory, true, 1, true);
		if (!checkSets(input, output, "applyMasks()"))
			return false;
		const double u = fill.value_or(fullScaleValue(*output));
		bool ok = true;
		for (int i = 0; i < input->size(); ++i)
		{
			const std::shared_ptr<Mask> mask = input->mask(i);
			if (!mask)
				continue;
			// The call stands left of the && so that it still runs after an earlier frame has
			// failed; swapping the operands would skip the remaining frames.
			ok = fillMasked(*mask, *input->get(i), *output->get(i), u, i) && ok;
			// In place, the frame already carries its mask.
			if (inPlace)
				continue;
			if (!mask->requiresPixelValue())
				output->setMask(mask, i);
			else
			{
				LOG_WARN(kLogCategory, "The image's mask requires pixel values which will be different after calibration. Thus the mask is "
									   "not copied to the output.");
				// Clearing explicitly also removes a mask the output frame may have had before.
				output->setMask(nullptr, i);
			}
		}
		return ok;
	}
}
