#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Ostrelan::ImageMath::internal
{
	/// Converts an evaluated double to the element type of a target image (the image model's store rule, used
	/// by the expression engine and by the image operations that write pixels themselves).
	///
	/// Integer targets: rounded to the nearest integer with halves away from zero, then reduced modulo 2^bits of
	/// the type (300 in uchar is 44, -1 is 255). The reduction goes through a 64-bit integer so that it is
	/// defined arithmetic: NaN stores 0 and values beyond the 64-bit range are clamped to it first.
	/// Float targets take the nearest float, double targets the value itself.
	template <typename T>
	inline T storeValue(double v)
	{
		if constexpr (std::is_same_v<T, double>)
			return v;
		else if constexpr (std::is_same_v<T, float>)
		{
			if (std::isfinite(v) && std::fabs(v) > double(FLT_MAX))
				return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
			return static_cast<float>(v);
		}
		else
		{
			static_assert(std::is_integral_v<T>, "pixel types are integers or floating point");
			if (v != v)
				return T(0);
			const double r = std::round(v);
			int64_t i;
			if (r >= 9223372036854775808.0)
				i = std::numeric_limits<int64_t>::max();
			else if (r < -9223372036854775808.0)
				i = std::numeric_limits<int64_t>::min();
			else
				i = static_cast<int64_t>(r);
			// Conversion of an unsigned value to a narrower integer type is reduction modulo 2^bits.
			return static_cast<T>(static_cast<uint64_t>(i));
		}
	}
}

namespace Ostrelan::ImageMath
{
	/// The engine's rule for storing a value into an element of type T, for code that writes pixels itself.
	template <typename T>
	T storeValue(double v)
	{
		return internal::storeValue<T>(v);
	}
}
