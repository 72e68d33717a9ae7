/*
 * Splits projection indices into the ordered lists that the solvers visit in turn. The mode chosen
 * beforehand decides which of three splitters compute runs, and the result lands in m_sets, which
 * the accessors read. The paired split builds on the interleaved one: it divides the first sweep
 * that way, then matches frames of the second sweep by angle.
 */
#include "ct/reconstruction/solvers/ProjectionSets.h"

#include "ct/Legacy/ConeBeamGeometry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

namespace Ostrelan::CT
{
	namespace
	{
		using Sets = std::vector<std::vector<int>>;

		int subsetCount(int n, int k)
		{
			return n / k + (n % k != 0 ? 1 : 0);
		}

		// Each subset takes every m-th index from its offset. Indices past the end are dropped, so
		// a subset can be shorter than k but never empty: n = 10 and k = 4 give m = 3 and the
		// subsets {0, 3, 6, 9}, {1, 4, 7}, {2, 5, 8}.
		Sets interleaved(int n, int k)
		{
			const int m = subsetCount(n, k);
			const std::vector<int> offsets = ProjectionSets::interleavedOffsets(m);
			Sets sets;
			for (int offset : offsets)
			{
				std::vector<int> subset;
				for (int j = 0; j < k; ++j)
				{
					const long long index = offset + static_cast<long long>(j) * m;
					if (index < n)
						subset.push_back(int(index));
				}
				sets.push_back(std::move(subset));
			}
			return sets;
		}

		Sets random(int n, int k)
		{
			const auto ticks = std::chrono::steady_clock::now().time_since_epoch();
			std::mt19937 generator(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ticks).count()));
			std::vector<int> permutation(size_t(n), 0);
			for (int i = 0; i < n; ++i)
			{
				// Inside-out shuffle: the value at j moves to the new slot i and i takes its
				// place, so entries 0 .. i hold a permutation of 0 .. i after each step.
				const int j = std::uniform_int_distribution<int>(0, i)(generator);
				permutation[size_t(i)] = permutation[size_t(j)];
				permutation[size_t(j)] = i;
			}
			Sets sets;
			const int m = subsetCount(n, k);
			for (int s = 0; s < m; ++s)
			{
				const int end = int(std::min(static_cast<long long>(s + 1) * k, static_cast<long long>(n)));
				sets.emplace_back(permutation.begin() + static_cast<long long>(s) * k, permutation.begin() + end);
			}
			return sets;
		}

		double angleDistance(double x, double y)
		{
			// Takes the wrap at 360 degrees into account: 350 and 10 give min(340, 700, 20) = 20.
			return std::min({std::abs(x - y), std::abs(x + 360.0 - y), std::abs(x - 360.0 - y)});
		}

		/// The frame in [first, last) nearest in angle to a; the lower index wins ties.
		int nearestFrameByAngle(const std::vector<double>& angles, double a, int first, int last)
		{
			int best = first;
			for (int i = first + 1; i < last; ++i)
				if (angleDistance(a, angles[size_t(i)]) < angleDistance(a, angles[size_t(best)]))
					best = i;
			return best;
		}

		/// Empty when the angles do not describe two sweeps of n frames.
		Sets paired(const std::vector<double>& angles, int n, int k)
		{
			if (int(angles.size()) != n || n < 2)
				return {};
			int b = n;
			for (int i = 1; i < n; ++i)
				if (angles[size_t(i)] - angles[size_t(i - 1)] < 0)
				{
					b = i;
					break;
				}
			if (b == n)
				return {};
			// An odd k is rounded down, so k = 5 gives halves of 2. Below k = 2, h would be 0 and
			// subsetCount would divide by zero; compute rules that out.
			const int h = k / 2;
			Sets first = interleaved(b, h);
			Sets second(first.size());
			std::vector<bool> taken(size_t(n), false);
			for (size_t s = 0; s < first.size(); ++s)
				for (int r : first[s])
				{
					const int c = nearestFrameByAngle(angles, angles[size_t(r)], b, n);
					second[s].push_back(c);
					taken[size_t(c)] = true;
				}
			// Second-sweep frames that no first-sweep frame chose would otherwise be left out.
			// They fill the last subset up to h pairs, then open new ones, and their first-sweep
			// partners may repeat.
			for (int j = b; j < n; ++j)
			{
				if (taken[size_t(j)])
					continue;
				if (int(second.back().size()) >= h)
				{
					first.emplace_back();
					second.emplace_back();
				}
				first.back().push_back(nearestFrameByAngle(angles, angles[size_t(j)], 0, b));
				second.back().push_back(j);
			}
			Sets sets;
			for (size_t s = 0; s < first.size(); ++s)
			{
				std::vector<int> subset;
				const size_t length = first[s].size();
				// A short half repeats from its start, so each subset has 2h entries: with h = 4,
				// a half of three frames is visited as 0, 1, 2, 0.
				for (int t = 0; t < h; ++t)
					subset.push_back(first[s][size_t(t) % length]);
				for (int t = 0; t < h; ++t)
					subset.push_back(second[s][size_t(t) % length]);
				sets.push_back(std::move(subset));
			}
			return sets;
		}
	}

	ProjectionSets::ProjectionSets(const ConeBeamGeometry* geometry)
		: m_geometry(geometry)
	{
	}

	std::vector<int> ProjectionSets::interleavedOffsets(int m)
	{
		std::vector<int> offsets{0};
		if (m <= 0)
			return offsets;
		auto appendValue = [&offsets](int value) {
			if (std::find(offsets.begin(), offsets.end(), value) == offsets.end())
				offsets.push_back(value);
		};
		auto append = [&appendValue, m](double e) { appendValue(int(m * e)); };
		double e = 0.5;
		append(e);
		// The passes halve the spacing of the positions e in [0, 1) each time, so every offset below m is
		// reached once the spacing is finer than 1/m; the bound only guards against rounding.
		for (int f = 1; int(offsets.size()) < m; f *= 2)
		{
			if (f > 4 * m)
			{
				for (int value = 0; value < m; ++value)
					appendValue(value);
				break;
			}
			for (int i = 0; i < f; ++i)
			{
				// The added 0.5 jumps to the opposite half of the range, and the small step moves
				// to a position not yet visited: pass f = 1 gives 0.25, 0.75 and pass f = 2 gives
				// 0.375, 0.875, 0.625, 0.125.
				e += (i == 0 ? 1.0 / (4.0 * f) : 1.0 / (2.0 * f)) + 0.5;
				while (e >= 1.0)
					e -= 1.0;
				append(e);
				e += 0.5;
				while (e >= 1.0)
					e -= 1.0;
				append(e);
			}
		}
		return offsets;
	}

	void ProjectionSets::compute(int n, int subsetSize)
	{
		if (n <= 0)
			return;
		switch (m_mode)
		{
		case Interleaved:
			m_sets = subsetSize >= 1 ? interleaved(n, subsetSize) : Sets{};
			break;
		case Random:
			m_sets = subsetSize >= 1 ? random(n, subsetSize) : Sets{};
			break;
		case PairedSweeps:
			if (m_geometry)
				m_sets = subsetSize >= 2 ? paired(m_geometry->m_angles, n, subsetSize) : Sets{};
			break;
		default:
			break;
		}
	}
}
