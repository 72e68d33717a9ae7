#pragma once

// Exact lengths of line segments inside simple solids: the reference line integrals of the projection tests.

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <utility>

namespace Ostrelan::TestSupport
{
	/// Length of the segment from a to b inside the axis-aligned box [lo, hi] (slab method).
	inline double boxChord(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
	{
		const Eigen::Vector3d d = b - a;
		double t0 = 0.0, t1 = 1.0;
		for (int k = 0; k < 3; ++k)
		{
			if (std::abs(d[k]) < 1e-12)
			{
				if (a[k] < lo[k] || a[k] > hi[k])
					return 0.0;
				continue;
			}
			double ta = (lo[k] - a[k]) / d[k], tb = (hi[k] - a[k]) / d[k];
			if (ta > tb)
				std::swap(ta, tb);
			t0 = std::max(t0, ta);
			t1 = std::min(t1, tb);
		}
		return t1 > t0 ? (t1 - t0) * d.norm() : 0.0;
	}
}
