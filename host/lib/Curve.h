#pragma once

#include <vector>

namespace Ostrelan
{
	/// A smooth function through given points: monotone piecewise cubic Hermite interpolation
	/// (Fritsch–Carlson slopes), so that it never overshoots between points and keeps monotone data
	/// monotone. Beyond the first and the last point it continues along the end tangents. The points are
	/// sorted by x; points with equal x are merged into one with their mean y. One point gives a constant,
	/// none gives 0. evaluate is const and keeps no state, so it may run on many threads at once.
	class Curve
	{
	public:
		Curve() = default;
		/// xs and ys pair up entry by entry; extra entries of the longer list and non-finite pairs are ignored.
		Curve(const std::vector<double>& xs, const std::vector<double>& ys);

		double evaluate(double x) const;
		int size() const { return int(m_x.size()); }

	private:
		std::vector<double> m_x, m_y, m_slope;
	};
}
