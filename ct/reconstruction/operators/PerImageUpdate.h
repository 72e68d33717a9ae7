#pragma once

#include "ct/reconstruction/operators/Status.h"

#include <functional>
#include <string>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::ImageMath
{
	class ExprBase;
}

namespace Ostrelan::CT::detail
{
	/// False, after an error under category, when x and y hold different numbers of images or x holds none.
	bool imageCountsFit(const char* category, const SharedImageSet& x, const SharedImageSet& y);

	/// Runs an operator that computes each image of y on its own, and honours the update-expression
	/// contract for it: with an additive update every image is computed into a copy of y's image and the
	/// update writes y from it; otherwise the images are computed into y (or into a temporary set when the
	/// update reads y in another way) and the update is applied once at the end. Images for which
	/// takesPart(i) is false are left alone. compute(i, out, why) writes image i into out; when it fails,
	/// "Cannot compute image i: why." is logged under category and nothing more is written.
	/// resultChannels is the channel count of one computed image.
	Status runPerImage(const char* category, SharedImageSet& y, int resultChannels, const ImageMath::ExprBase* update,
		const std::function<bool(int)>& takesPart, const std::function<bool(int, SharedImage&, std::string&)>& compute);
}
