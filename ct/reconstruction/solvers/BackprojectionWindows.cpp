/*
 * Cuts the frame range into fixed windows first and filters by selection second, so gaps shrink
 * windows without shifting them.
 */
#include "ct/reconstruction/solvers/BackprojectionWindows.h"

#include "host/lib/Selection.h"

namespace Ostrelan::CT::detail
{
	std::vector<std::vector<int>> backprojectionWindows(const Selection& selection, int frames, int subsetSize)
	{
		std::vector<std::vector<int>> windows;
		if (subsetSize < 1 || frames < 1)
			return windows;
		for (int first = 0; first < frames; first += subsetSize)
		{
			// Five frames in twos, with 1 and 4 selected, give {1}, {} and {4}.
			std::vector<int>& window = windows.emplace_back();
			for (int i = first; i < frames && i < first + subsetSize; ++i)
				if (selection.isSelected(i, Selection::EmptyIsAll))
					window.push_back(i);
		}
		return windows;
	}
}
