#pragma once

#include "host/core/Pcg64Engine.h"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace Ostrelan::Random
{
	/// Draws uniformly distributed numbers from a PCG64 engine. A default-constructed generator is
	/// seeded with 0, so runs are reproducible unless a caller reseeds it. Not thread-safe: one
	/// generator per user.
	class Generator
	{
	public:
		using result_type = uint64_t;

		explicit Generator(uint64_t seed = 0);

		void reseed(uint64_t seed);

		/// A real number in [lo, hi); with lo > hi the bounds swap roles, giving [hi, lo). Equal
		/// bounds give that value.
		template <typename T>
		T getUniformReal(T lo, T hi);

		/// An integer in [lo, hi], both bounds included; with lo > hi the bounds swap roles. Every
		/// value of the range is equally likely.
		template <typename T>
		T getUniformInteger(T lo, T hi);

		/// The next raw 64-bit number of the engine.
		uint64_t operator()() { return m_engine(); }
		static constexpr uint64_t min() { return Pcg64Engine::min(); }
		static constexpr uint64_t max() { return Pcg64Engine::max(); }

		Pcg64Engine& engine() { return m_engine; }

	private:
		/// A uniform 64-bit number in [0, range), unbiased; range 0 stands for 2^64.
		uint64_t uniformBelow(uint64_t range);

		Pcg64Engine m_engine;
	};

	template <typename T>
	T Generator::getUniformInteger(T lo, T hi)
	{
		static_assert(std::is_integral_v<T> && sizeof(T) <= 8, "getUniformInteger needs an integer type of at most 64 bits");
		if (lo > hi)
			std::swap(lo, hi);
		// Offsets are taken in unsigned 64-bit arithmetic, which is exact for every range of T.
		const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1u;
		return static_cast<T>(static_cast<uint64_t>(lo) + uniformBelow(span));
	}

	extern template float Generator::getUniformReal<float>(float, float);
	extern template double Generator::getUniformReal<double>(double, double);
}
