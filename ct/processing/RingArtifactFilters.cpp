/*
 * Splits a polar image into a corrected image and a ring estimate, by two steps run in turn on
 * shared buffers. `medianStep` moves small deviations from `polar` into `ring` and leaves the rest
 * in `filtered`; `meanStep` must follow, as it rebuilds `polar` from both and smooths `ring`. Up
 * to rounding, polar + ring keeps its sum through each such round.
 */
#include "ct/processing/RingArtifactFilters.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Ostrelan::CT::RingArtifactFilters
{
	double clippedMean(const float* values, size_t n)
	{
		double sum = 0.0, squares = 0.0;
		for (size_t i = 0; i < n; ++i)
		{
			sum += values[i];
			squares += double(values[i]) * values[i];
		}
		const double mean = n > 0 ? sum / double(n) : 0.0;
		if (n < 3)
			return mean;
		// Rounding can make the variance of equal values slightly negative: its root would be NaN.
		const double sigma = std::sqrt(std::max(0.0, squares / double(n) - mean * mean));
		double kept = 0.0;
		size_t count = 0;
		// For 0, 0, 0, 10 the mean is 2.5 and sigma about 4.33, so 10 drops out and the result is
		// 0.
		for (size_t i = 0; i < n; ++i)
			if (std::abs(values[i] - mean) <= sigma)
			{
				kept += values[i];
				++count;
			}
		return count > 0 ? kept / double(count) : mean;
	}

	void medianStep(const float* polar, float* filtered, float* ring, int angles, int radii, int radius, double threshold, bool first)
	{
		radius = std::max(radius, 0);
#pragma omp parallel for schedule(static)
		for (int a = 0; a < angles; ++a)
		{
			std::vector<float> samples(size_t(2 * radius + 1));
			const int opposite = (a + angles / 2) % angles;
			for (int r = 0; r < radii; ++r)
			{
				for (int j = -radius; j <= radius; ++j)
				{
					// At r = 0 with radius 2 the window reads rows 2 and 1 of the opposite column,
					// then rows 0, 1, 2 of this one.
					const int k = std::min(r + j, radii - 1);
					// Past the centre the window continues on the other side; never beyond the outer row.
					samples[size_t(j + radius)] = k < 0 ? polar[opposite + size_t(angles) * size_t(std::min(-k, radii - 1))]
														: polar[a + size_t(angles) * size_t(k)];
				}
				std::nth_element(samples.begin(), samples.begin() + radius, samples.end());
				const float median = samples[size_t(radius)];
				const size_t i = a + size_t(angles) * size_t(r);
				if (first)
					ring[i] = 0.f;
				const float difference = polar[i] - median;
				// The comparison is strict: with threshold 0 nothing reaches the ring.
				if (threshold > std::abs(double(difference)))
				{
					ring[i] += difference;
					filtered[i] = median;
				}
				else
					filtered[i] = polar[i];
			}
		}
	}

	void meanStep(float* polar, const float* filtered, float* ring, int angles, int radii, int window)
	{
		window = std::clamp(window, 1, std::max(angles, 1));
#pragma omp parallel for schedule(static)
		for (int r = 0; r < radii; ++r)
		{
			float* ringRow = ring + size_t(angles) * size_t(r);
			// Later windows, and those wrapping round, still need values that the loop below
			// overwrites.
			const std::vector<float> before(ringRow, ringRow + angles);
			const double whole = window == angles ? clippedMean(before.data(), before.size()) : 0.0;
			std::vector<float> values(static_cast<size_t>(window));
			for (int a = 0; a < angles; ++a)
			{
				double g = whole;
				if (window < angles)
				{
					// The division truncates: window 5 spans −2 … 2, window 4 spans −2 … 1. Adding
					// `angles` lifts the negative remainders into range.
					for (int j = -window / 2, n = 0; n < window; ++j, ++n)
						values[size_t(n)] = before[size_t(((a + j) % angles + angles) % angles)];
					g = clippedMean(values.data(), values.size());
				}
				const size_t i = a + size_t(angles) * size_t(r);
				polar[i] = float(double(filtered[i] + ring[i]) - g);
				ring[i] = float(g);
			}
		}
	}
}
