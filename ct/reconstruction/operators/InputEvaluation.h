#pragma once

#include <memory>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::ImageMath
{
	class ExprBase;
}

// Until input expressions are compiled into the GPU operators' programs, those operators read x itself
// only when the input is a plain leaf over x, evaluate any other input into a float set first, and apply
// an update once to a float copy of their result.
namespace Ostrelan::CT::detail
{
	/// Whether input is a plain leaf over x (read as it is by the operator's program).
	bool isPlainLeafOver(const ImageMath::ExprBase& input, const SharedImageSet& x);

	/// The set the operator reads: x for a plain leaf over x, otherwise input evaluated into a float copy
	/// of x's frames with the given channel count, kept alive by holder.
	const SharedImageSet& evaluatedInput(const ImageMath::ExprBase& input, const SharedImageSet& x, int channels,
		std::unique_ptr<SharedImageSet>& holder);

	/// Applies update to the listed frames of y from result, which holds the operator's output for them;
	/// the other frames keep their content and y's selection is restored afterwards.
	void applyUpdateToFrames(const ImageMath::ExprBase& update, SharedImageSet& y, SharedImageSet& result, const std::vector<int>& frames);
}
