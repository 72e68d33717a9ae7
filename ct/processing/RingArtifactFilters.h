#pragma once

#include <cstddef>

namespace Ostrelan::CT
{
	/// The polar-image filters of the ring-artefact reduction. A polar image holds `angles` columns
	/// (angle) and `radii` rows (distance from the slice centre), element (a, r) at a + angles · r.
	namespace RingArtifactFilters
	{
		/// The mean of the values within one (population) standard deviation of their mean; fewer than
		/// three values give their plain mean. When rounding leaves no value within the deviation (all
		/// values equal up to rounding), the plain mean is the result.
		double clippedMean(const float* values, size_t n);

		/// Radial median step: for every element, the median m of the 2·radius + 1 samples along its
		/// column (rows beyond the outer edge repeat the last row; windows reaching past the centre continue
		/// in the opposite column). A sample closer to its median than `threshold` feeds the ring
		/// accumulator (ring += sample − median, filtered = median); otherwise it counts as structure
		/// (filtered = sample). `first` clears the accumulator first.
		void medianStep(const float* polar, float* filtered, float* ring, int angles, int radii, int radius, double threshold, bool first);

		/// Angular mean step: for every element, g = the clipped mean of the ring values of `window` columns
		/// about it in its row (the whole row, computed once, when the window covers it; windows wrap round
		/// and see the row as it was before the step); then polar = filtered + ring − g and ring = g.
		void meanStep(float* polar, const float* filtered, float* ring, int angles, int radii, int window);
	}
}
