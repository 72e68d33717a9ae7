/*
 * Gives the DRR set a mask built for the shot's pixel type over the shot mask, unless a matching
 * one is already there.
 */
#include "ct/registration/DrrZeroMask.h"

#include "host/core/Log.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT::DrrZeroMask
{
	namespace
	{
		template <typename T>
		void installFor(int channels, const std::shared_ptr<Mask>& shotMask, SharedImageSet& drr)
		{
			if (isOver<T>(drr.mask(-1).get(), shotMask.get()))
				return;
			drr.setMask(create<T>(channels, shotMask), -1);
		}
	}

	bool install(const SharedImageSet& shots, int frame, const std::shared_ptr<Mask>& shotMask, SharedImageSet& drr)
	{
		const SharedImage* shot = shots.get(frame);
		if (!shot || !shotMask)
			return false;
		const ImageDescriptor& d = shot->descriptor();
		// A shot with six channels is treated as having four.
		const int channels = std::clamp(d.channels, 1, 4);
		// Only the type of the lambda's argument matters; its value is unused.
		return dispatchPixelType(d.pixelType, [&](auto value) { installFor<decltype(value)>(channels, shotMask, drr); });
	}
}
