#pragma once

// Image expressions of the grid distortion correction.

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT::GridCorrectionExpressions
{
	/// The bead template: −√(min(max(h² − |p|², 0), h²)), the negated half thickness of a sphere of radius h
	/// seen along the viewing direction, p being a pixel's image coordinates (origin at the image centre,
	/// scaled by the spacing, so h is in the units of the spacing). Always drawn on the GPU.
	inline auto beadTemplate(const SharedImageSet& set, double h)
	{
		const auto p = ImageMath::makeCoordinates(set, ImageMath::CoordinateType::Image).xy();
		return -1.0 * (h * h - p.squaredLength()).max(0.0).min(h * h).sqrt().forceGPU();
	}

	/// Evaluates the bead template into every frame of the set (on the GPU; needs a current GL context).
	inline bool renderBeadTemplate(SharedImageSet& set, double h)
	{
		ImageMath::Array<SharedImageSet> target(&set);
		return target.tryAssign(beadTemplate(set, h));
	}
}
