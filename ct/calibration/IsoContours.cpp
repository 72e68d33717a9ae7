#include "ct/calibration/PointExtractionImageOps.h"

#include "host/core/Log.h"

#include <algorithm>
#include <cstdlib>

namespace Ostrelan::CT::PointExtractionOps
{
	namespace
	{
		/// Edges crossed by the single segment of each cell case (cases 0, 5, 10 and 15 have none here).
		constexpr uint8_t kCaseEdges[16][2] = {{0, 0}, {0, 3}, {0, 1}, {1, 3}, {1, 2}, {0, 0}, {0, 2}, {2, 3},
											   {2, 3}, {0, 2}, {0, 0}, {1, 2}, {1, 3}, {0, 1}, {0, 3}, {0, 0}};

		bool hasEdge(const ContourSegment& s, int edge) { return s.edges[0] == edge || s.edges[1] == edge; }

		/// Joins s to the segment of the neighbour cell across the left edge (left = true) or the top edge.
		void link(ContourSegment& s, ContourStore& store, bool left, int width)
		{
			const int neighbourCell = left ? s.cell - 1 : s.cell - (width - 1);
			auto found = store.find(neighbourCell);
			if (found == store.end() || found->second.empty())
				return;
			std::vector<ContourSegment>& candidates = found->second;
			ContourSegment* partner = &candidates.front();
			if (candidates.size() > 1)
			{
				// Across our left edge the neighbour's segment crosses its right edge (1); across our top edge,
				// its bottom edge (2).
				const int wanted = left ? 1 : 2;
				auto it = std::find_if(candidates.begin(), candidates.end(), [&](const ContourSegment& c) { return hasEdge(c, wanted); });
				if (it == candidates.end())
					return;
				partner = &*it;
			}
			s.links.push_back(neighbourCell);
			partner->links.push_back(s.cell);
		}

		bool opposite(int a, int b) { return std::abs(a - b) == 2; }
	}

	bool MarchingSquares(const ContourSegment& current, ContourSegment& next, int& currentEnd, int& nextEnd, const ContourStore& store)
	{
		// A segment continues the contour when it crosses the edge that `current` shares with its cell at the
		// same point. Opposite edge codes alone do not say that (edge 0 of one cell and edge 2 of its right
		// neighbour are opposite codes on different edges): after one segment of a saddle cell was traced,
		// the other one, left alone in its cell, would otherwise be taken for a continuation and two
		// contours would be spliced together.
		auto meets = [&](const ContourSegment& candidate, int i, int j) {
			const Eigen::Vector2d& a = current.crossings[size_t(i)];
			const Eigen::Vector2d& b = candidate.crossings[size_t(j)];
			return opposite(current.edges[size_t(i)], candidate.edges[size_t(j)]) &&
				   (a - b).norm() <= 1e-6 * std::max({1.0, a.cwiseAbs().maxCoeff(), b.cwiseAbs().maxCoeff()});
		};
		const ContourSegment* found = nullptr;
		for (int cell : current.links)
		{
			auto entry = store.find(cell);
			if (entry == store.end())
				continue;
			for (const ContourSegment& candidate : entry->second)
			{
				for (int i = 0; i < 2 && !found; ++i)
					for (int j = 0; j < 2 && !found; ++j)
						if (meets(candidate, i, j))
							found = &candidate;
				if (found)
					break;
			}
			if (found)
				break;
		}
		if (!found)
			return false;
		next = *found;

		int matches = 0;
		for (int i = 0; i < 2; ++i)
			for (int j = 0; j < 2; ++j)
				if (meets(next, i, j))
				{
					currentEnd = i;
					nextEnd = j;
					++matches;
				}
		// Two meeting pairs only arise when a crossing falls on a cell corner; the last pair stands.
		if (matches != 1)
			LOG_DEBUG("", "MarchingSquares: Ambiguous case");
		return true;
	}

	void traceContour(const ContourSegment& start, ContourStore& store, std::vector<Eigen::Vector2d>& chain, int /*width*/,
					  int /*height*/)
	{
		ContourSegment current = start;
		bool first = true;
		int previousNextEnd = 0;
		while (true)
		{
			auto entry = store.find(current.cell);
			if (entry != store.end())
			{
				std::vector<ContourSegment>& segments = entry->second;
				if (segments.size() <= 1)
					store.erase(entry);
				else
				{
					auto same = std::find_if(segments.begin(), segments.end(),
						[&](const ContourSegment& s) { return s.edges == current.edges; });
					if (same != segments.end())
						segments.erase(same);
				}
			}

			ContourSegment next;
			int currentEnd = 0, nextEnd = 0;
			if (!MarchingSquares(current, next, currentEnd, nextEnd, store))
			{
				if (first)
				{
					chain.push_back(current.crossings[0]);
					chain.push_back(current.crossings[1]);
				}
				else
					chain.push_back(current.crossings[size_t(1 - previousNextEnd)]);
				return;
			}
			if (first)
				chain.push_back(current.crossings[size_t(1 - currentEnd)]);
			chain.push_back(current.crossings[size_t(currentEnd)]);
			first = false;
			previousNextEnd = nextEnd;
			current = std::move(next);
		}
	}

	void extractIsoContours(const float* values, int width, int height, double isoLevel,
							std::vector<std::vector<Eigen::Vector2d>>& contours, const Eigen::Vector2d& origin,
							const Eigen::Vector2d& spacing)
	{
		if (!values || width < 2 || height < 2)
			return;
		ContourStore store;
		for (int y = 0; y + 1 < height; ++y)
			for (int x = 0; x + 1 < width; ++x)
			{
				const double c[4] = {double(values[size_t(y) * width + x]), double(values[size_t(y) * width + x + 1]),
									 double(values[size_t(y + 1) * width + x + 1]), double(values[size_t(y + 1) * width + x])};
				const bool above[4] = {c[0] > isoLevel, c[1] > isoLevel, c[2] > isoLevel, c[3] > isoLevel};
				const int cellCase = int(above[0]) + 2 * int(above[1]) + 4 * int(above[2]) + 8 * int(above[3]);
				if (cellCase == 0 || cellCase == 15)
					continue;
				const Eigen::Vector2d corner[4] = {origin + spacing.cwiseProduct(Eigen::Vector2d(x, y)),
												   origin + spacing.cwiseProduct(Eigen::Vector2d(x + 1, y)),
												   origin + spacing.cwiseProduct(Eigen::Vector2d(x + 1, y + 1)),
												   origin + spacing.cwiseProduct(Eigen::Vector2d(x, y + 1))};
				const int cell = x + y * (width - 1);
				auto segment = [&](int e0, int e1) {
					ContourSegment s;
					s.cell = cell;
					s.edges = {uint8_t(e0), uint8_t(e1)};
					for (int i = 0; i < 2; ++i)
					{
						const int k = i == 0 ? e0 : e1, k1 = (k + 1) % 4;
						const double t = (isoLevel - c[k]) / (c[k1] - c[k]);
						s.crossings[size_t(i)] = (1.0 - t) * corner[k] + t * corner[k1];
					}
					return s;
				};

				if (cellCase != 5 && cellCase != 10)
				{
					ContourSegment s = segment(kCaseEdges[cellCase][0], kCaseEdges[cellCase][1]);
					if (x > 0 && above[0] != above[3])
						link(s, store, true, width);
					if (y > 0 && above[0] != above[1])
						link(s, store, false, width);
					store[cell].push_back(std::move(s));
					continue;
				}

				// Saddle: the mean of the corners decides which pair of corners the two segments cut off.
				const double mean = 0.25 * (c[0] + c[1] + c[2] + c[3]);
				const bool cutsCornersOneAndThree = (cellCase == 5) == (mean > isoLevel);
				if (cutsCornersOneAndThree)
				{
					ContourSegment first = segment(0, 1), second = segment(2, 3);
					if (y > 0)
						link(first, store, false, width);
					if (x > 0)
						link(second, store, true, width);
					store[cell].push_back(std::move(first));
					store[cell].push_back(std::move(second));
				}
				else
				{
					ContourSegment first = segment(0, 3), second = segment(1, 2);
					if (y > 0)
						link(first, store, false, width);
					if (x > 0)
						link(first, store, true, width);
					store[cell].push_back(std::move(first));
					store[cell].push_back(std::move(second));
				}
			}

		while (!store.empty())
		{
			const ContourSegment start = store.begin()->second.front();
			std::vector<Eigen::Vector2d> forward;
			traceContour(start, store, forward, width, height);
			std::vector<Eigen::Vector2d> contour;
			ContourSegment next;
			int startEnd = 0, nextEnd = 0;
			if (MarchingSquares(start, next, startEnd, nextEnd, store))
			{
				// The other direction from the start, without the point it shares with the start. That
				// segment lies in the cell below the start's (every other neighbour has a lower index and
				// would have been the start), so it meets the start with its crossing 0, its top edge, which
				// is the first point it lists.
				std::vector<Eigen::Vector2d> backward;
				traceContour(next, store, backward, width, height);
				contour.assign(backward.rbegin(), backward.rend() - (backward.empty() ? 0 : 1));
			}
			contour.insert(contour.end(), forward.begin(), forward.end());
			contours.push_back(std::move(contour));
		}
	}
}
