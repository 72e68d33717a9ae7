#pragma once

#include <vector>

namespace Ostrelan
{
	class Selection;
}

namespace Ostrelan::CT::detail
{
	/// The subsets of the generalized backprojection: windows of subsetSize consecutive frame numbers
	/// (the last one shorter), each holding the frames of its window that the selection holds (an empty
	/// selection holds every frame). Windows without a selected frame stay in the list, empty, so that the
	/// caller can skip them. Nothing for a subsetSize below 1 or no frames.
	std::vector<std::vector<int>> backprojectionWindows(const Selection& selection, int frames, int subsetSize);
}
