#include "host/core/RandomGenerator.h"

#include <cmath>
#include <limits>
#include <utility>

namespace Ostrelan::Random
{
	Generator::Generator(uint64_t seed)
		: m_engine(seed)
	{
	}

	void Generator::reseed(uint64_t seed) { m_engine.reseed(seed); }

	uint64_t Generator::uniformBelow(uint64_t range)
	{
		if (range == 0)
			return m_engine();
		// Lemire's multiply-and-reject: the high word of draw x range is uniform once the few low
		// words that would favour some values are rejected.
		unsigned __int128 product = static_cast<unsigned __int128>(m_engine()) * range;
		uint64_t low = static_cast<uint64_t>(product);
		if (low < range)
		{
			const uint64_t threshold = (0 - range) % range;
			while (low < threshold)
			{
				product = static_cast<unsigned __int128>(m_engine()) * range;
				low = static_cast<uint64_t>(product);
			}
		}
		return static_cast<uint64_t>(product >> 64);
	}

	template <typename T>
	T Generator::getUniformReal(T lo, T hi)
	{
		static_assert(std::is_floating_point_v<T>);
		if (lo > hi)
			std::swap(lo, hi);
		// A uniform fraction in [0, 1) with as many random bits as the mantissa holds.
		constexpr int bits = std::numeric_limits<T>::digits;
		const T fraction = static_cast<T>(m_engine() >> (64 - bits)) * std::ldexp(T(1), -bits);
		if (!(lo < hi))
			return lo;
		const T width = hi - lo;
		T value = std::isfinite(width) ? lo + fraction * width : lo * (T(1) - fraction) + hi * fraction;
		// Rounding of the sum can reach the upper bound, which the range excludes.
		if (value >= hi)
			value = std::nextafter(hi, lo);
		if (value < lo)
			value = lo;
		return value;
	}

	template float Generator::getUniformReal<float>(float, float);
	template double Generator::getUniformReal<double>(double, double);
}
