/*
 * Keeps a set of enum flags in one integer of the enum's underlying type. A single flag converts
 * implicitly to a set, so the same operators add one flag or many, also at compile time.
 */
#pragma once

#include <type_traits>

namespace Ostrelan
{
	/// A set of values of an enumeration whose values are distinct bits.
	template <typename E>
	class Flags
	{
		static_assert(std::is_enum_v<E>, "Flags holds values of an enumeration");
		using Bits = std::underlying_type_t<E>;

	public:
		constexpr Flags() = default;
		constexpr Flags(E flag)
			: m_bits(static_cast<Bits>(flag))
		{
		}

		// With bits 5 (flags 1 and 4), test(4) compares 4 with 4 and is true, while test(2)
		// compares 0 with 2 and is false.
		constexpr bool test(E flag) const { return (m_bits & static_cast<Bits>(flag)) == static_cast<Bits>(flag); }
		constexpr Flags operator|(Flags other) const { return fromBits(m_bits | other.m_bits); }
		constexpr Flags& operator|=(Flags other)
		{
			m_bits |= other.m_bits;
			return *this;
		}
		constexpr bool operator==(const Flags&) const = default;

	private:
		static constexpr Flags fromBits(Bits bits)
		{
			Flags f;
			f.m_bits = bits;
			return f;
		}
		Bits m_bits = 0;
	};
}
