/*
 * Advances a 128-bit linear congruential state modulo 2^128 and mixes each new state down to 64
 * bits. The constructors set the increment before they reseed, because seeding already steps with
 * it.
 */
#include "host/core/Pcg64Engine.h"

namespace Ostrelan::Random
{
	namespace
	{
		constexpr unsigned __int128 make128(uint64_t high, uint64_t low)
		{
			return (static_cast<unsigned __int128>(high) << 64) | low;
		}

		// The multiplier and the default increment of the reference PCG64.
		constexpr unsigned __int128 kMultiplier = make128(2549297995355413924ULL, 4865540595714422341ULL);
		constexpr unsigned __int128 kDefaultIncrement = make128(6364136223846793005ULL, 1442695040888963407ULL);
	}

	Pcg64Engine::Pcg64Engine(uint64_t seed)
		: m_increment(kDefaultIncrement)
	{
		reseed(seed);
	}

	// The shift and the set low bit keep the increment odd, which the full period needs: stream 3
	// gives 7.
	Pcg64Engine::Pcg64Engine(uint64_t seed, uint64_t stream)
		: m_increment((static_cast<State>(stream) << 1) | 1u)
	{
		reseed(seed);
	}

	void Pcg64Engine::reseed(uint64_t seed)
	{
		m_state = 0;
		step();
		m_state += seed;
		step();
	}

	void Pcg64Engine::step() { m_state = m_state * kMultiplier + m_increment; }

	uint64_t Pcg64Engine::operator()()
	{
		step();
		const uint64_t folded = static_cast<uint64_t>(m_state >> 64) ^ static_cast<uint64_t>(m_state);
		const unsigned rotation = static_cast<unsigned>(m_state >> 122);
		// The mask turns a left shift of 64 into 0 when rotation is 0; shifting by the full width
		// is undefined.
		return (folded >> rotation) | (folded << ((64u - rotation) & 63u));
	}

	void Pcg64Engine::discard(uint64_t n)
	{
		// Jump ahead in O(log n): compose the affine step x -> a x + c with itself.
		State accMult = 1, accPlus = 0, curMult = kMultiplier, curPlus = m_increment;
		// Each set bit of n applies one doubled jump: n = 5 takes the jumps of 1 and 4 steps.
		while (n > 0)
		{
			if (n & 1u)
			{
				accMult *= curMult;
				accPlus = accPlus * curMult + curPlus;
			}
			// Needs the multiplier as it was before the squaring below.
			curPlus = (curMult + 1) * curPlus;
			curMult *= curMult;
			n >>= 1;
		}
		m_state = accMult * m_state + accPlus;
	}
}
