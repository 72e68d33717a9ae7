#pragma once

#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// How many stored values of the image's newest copy are NaN or infinite; integer pixels have none.
	/// A newer GPU copy is read into a temporary buffer, so the image keeps the copies it had. −1 when the
	/// pixels cannot be read (a GPU-only image without a current context).
	long long nonFiniteValueCount(const SharedImage& image);

	/// Why the given frames of the set cannot be computed with, or empty when they can: the frames that hold
	/// NaN or infinite values (the first ten, then how many more) and the number of such values. Frames
	/// whose pixels cannot be read are passed over. Nothing is logged.
	std::string nonFiniteFramesProblem(const SharedImageSet& set, const std::vector<int>& frames);
}
