/*
 * Clamps negative voxels to zero once, at the end event, so values between iterations may still be
 * negative.
 */
#include "ct/reconstruction/handlers/PositivityHandler.h"

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	void PositivityHandler::endImpl(SharedImageSet& solution, Event, Progress*)
	{
		ImageMath::Array<SharedImageSet> x(&solution);
		x.assign(ImageMath::select(x < 0.0, ImageMath::Scalar<double>(0.0), x));
	}
}
