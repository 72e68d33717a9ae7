#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

namespace Ostrelan::Math
{
	/// x rounded to the nearest integer, halves away from zero (2.5 -> 3, -2.5 -> -3). Values
	/// beyond the range of T are clamped to it; NaN gives 0.
	template <typename T = int>
	T round(double x)
	{
		static_assert(std::is_integral_v<T>);
		if (std::isnan(x))
			return 0;
		const double r = std::round(x);
		if (r <= static_cast<double>(std::numeric_limits<T>::lowest()))
			return std::numeric_limits<T>::lowest();
		// The maximum of a 64-bit type is not a double; anything at or above 2^63 clamps.
		if (r >= static_cast<double>(std::numeric_limits<T>::max()))
			return std::numeric_limits<T>::max();
		return static_cast<T>(r);
	}
}
