#pragma once

#include <cstdint>
#include <limits>

namespace Ostrelan::Random
{
	/// The PCG64 generator (128-bit linear congruential state, XSL-RR output of 64 bits). The same
	/// seed and stream give the same sequence on every platform. Meets the standard's
	/// UniformRandomBitGenerator requirements.
	class Pcg64Engine
	{
	public:
		using result_type = uint64_t;

		/// Seeded with seed on the default stream.
		explicit Pcg64Engine(uint64_t seed = 0);
		/// Seeded with seed on one of 2^127 independent streams.
		Pcg64Engine(uint64_t seed, uint64_t stream);

		/// Restarts the sequence of the current stream from seed.
		void reseed(uint64_t seed);

		/// The next 64-bit number.
		uint64_t operator()();
		/// Skips n numbers.
		void discard(uint64_t n);

		static constexpr uint64_t min() { return 0; }
		static constexpr uint64_t max() { return std::numeric_limits<uint64_t>::max(); }

		bool operator==(const Pcg64Engine& other) const = default;

	private:
		using State = unsigned __int128;
		void step();

		State m_state = 0;
		State m_increment = 0;
	};
}
