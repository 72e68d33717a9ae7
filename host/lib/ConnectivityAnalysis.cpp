/*
 * Labels connected pixels of equal value in two stages. A flood fill first gives each component a
 * provisional id and counts its pixels; then the ids are filtered by size, optionally sorted and
 * cut, and mapped to consecutive 16-bit labels. The label image is written only at the very end,
 * so an error return leaves it untouched.
 */
#include "host/lib/ConnectivityAnalysis.h"

#include "host/core/Log.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace Ostrelan::ConnectivityAnalysis
{
	namespace
	{
		// Lists the steps from a pixel to its neighbours. For 4 and 8 dz stays 0, so components
		// never cross slices, though their numbering runs on through the volume.
		std::vector<std::array<int, 3>> neighbourhood(int connectivity)
		{
			std::vector<std::array<int, 3>> offsets;
			const bool volumetric = connectivity == 6 || connectivity == 18 || connectivity == 26;
			for (int dz = volumetric ? -1 : 0; dz <= (volumetric ? 1 : 0); ++dz)
				for (int dy = -1; dy <= 1; ++dy)
					for (int dx = -1; dx <= 1; ++dx)
					{
						// Number of axes the step moves along: 1 is a face neighbour, 2 an edge
						// neighbour, 3 a corner neighbour.
						const int nonZero = (dx != 0) + (dy != 0) + (dz != 0);
						if (nonZero == 0)
							continue;
						// 4 and 6: faces only; 18: faces and edges; 8 and 26: everything.
						if ((connectivity == 4 || connectivity == 6) && nonZero > 1)
							continue;
						if (connectivity == 18 && nonZero > 2)
							continue;
						offsets.push_back({dx, dy, dz});
					}
			return offsets;
		}
	}

	template <typename T>
	int computeConnectedComponents(const TypedImage<T>& image, TypedImage<uint16_t>& labels, int connectivity,
								   int minimumSize, int maximumCount, T foreground)
	{
		if (connectivity != 4 && connectivity != 8 && connectivity != 6 && connectivity != 18 && connectivity != 26)
		{
			LOG_ERROR("ConnectivityAnalysis", "Unsupported connectivity " << connectivity << ".");
			return -1;
		}
		const int w = image.width(), h = image.height(), d = image.slices();
		if (labels.width() != w || labels.height() != h || labels.slices() != d || labels.channels() != 1)
		{
			LOG_ERROR("ConnectivityAnalysis", "The labels image must have the size of the image and one channel.");
			return -1;
		}
		const auto offsets = neighbourhood(connectivity);
		const size_t count = size_t(w) * size_t(h) * size_t(d);
		// Component of every pixel (0: background), found by flood fill in scan order.
		std::vector<int> component(count, 0);
		// Entry 0 stands for the background, so ids start at 1 and index this vector directly.
		std::vector<size_t> sizes{0};
		// An explicit stack instead of recursion, so a large component cannot exhaust the call
		// stack.
		std::vector<size_t> stack;
		auto at = [&](int x, int y, int z) { return (size_t(z) * size_t(h) + size_t(y)) * size_t(w) + size_t(x); };
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const size_t start = at(x, y, z);
					if (component[start] != 0 || !(image.at(x, y, z) == foreground))
						continue;
					const int id = int(sizes.size());
					sizes.push_back(0);
					component[start] = id;
					stack.push_back(start);
					while (!stack.empty())
					{
						const size_t p = stack.back();
						stack.pop_back();
						++sizes[size_t(id)];
						// Inverse of at(). With w = 4 and h = 3, index 17 gives x = 1, y = 4 % 3 =
						// 1 and z = 17 / 12 = 1.
						const int px = int(p % size_t(w)), py = int((p / size_t(w)) % size_t(h)), pz = int(p / (size_t(w) * size_t(h)));
						for (const auto& o : offsets)
						{
							const int nx = px + o[0], ny = py + o[1], nz = pz + o[2];
							// Must come before at(), because a step off the right edge would
							// otherwise give the index of a pixel in the next row.
							if (nx < 0 || ny < 0 || nz < 0 || nx >= w || ny >= h || nz >= d)
								continue;
							const size_t q = at(nx, ny, nz);
							if (component[q] == 0 && image.at(nx, ny, nz) == foreground)
							{
								// Marked when pushed, not when popped, so a pixel reached from
								// several neighbours enters the stack once and is counted once.
								component[q] = id;
								stack.push_back(q);
							}
						}
					}
				}

		std::vector<int> kept;
		for (int id = 1; id < int(sizes.size()); ++id)
			if (minimumSize <= 0 || sizes[size_t(id)] >= size_t(minimumSize))
				kept.push_back(id);
		if (maximumCount > 0)
		{
			// The stable sort keeps equal sizes in scan order. For sizes 5, 9, 5 and a limit of 2,
			// id 2 gets label 1, id 1 gets label 2, and id 3 becomes background.
			std::stable_sort(kept.begin(), kept.end(), [&](int a, int b) { return sizes[size_t(a)] > sizes[size_t(b)]; });
			if (int(kept.size()) > maximumCount)
				kept.resize(size_t(maximumCount));
		}
		// Checked before the cast to uint16_t below, where label 65536 would wrap to 0 and merge
		// with the background.
		if (kept.size() > std::numeric_limits<uint16_t>::max())
		{
			LOG_ERROR("ConnectivityAnalysis", "Found " << kept.size() << " components, more than the labels can hold.");
			return -1;
		}
		// Starts at 0, so the background and every component that was not kept end up as 0.
		std::vector<uint16_t> labelOf(sizes.size(), 0);
		for (size_t i = 0; i < kept.size(); ++i)
			labelOf[size_t(kept[i])] = uint16_t(i + 1);
		uint16_t* out = labels.pointer();
		for (size_t i = 0; i < count; ++i)
			out[i] = labelOf[size_t(component[i])];
		return int(kept.size());
	}

	// The template body lives in this source file, so a further pixel type needs its own
	// instantiation line here.
	template int computeConnectedComponents<uint8_t>(const TypedImage<uint8_t>&, TypedImage<uint16_t>&, int, int, int, uint8_t);
	template int computeConnectedComponents<uint16_t>(const TypedImage<uint16_t>&, TypedImage<uint16_t>&, int, int, int, uint16_t);
	template int computeConnectedComponents<float>(const TypedImage<float>&, TypedImage<uint16_t>&, int, int, int, float);
}
