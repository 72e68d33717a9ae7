#pragma once

#include <compare>
#include <cstdint>
#include <stdexcept>

namespace Ostrelan
{
	/// A count of bytes (or of cost units measured like bytes).
	class ByteSize
	{
	public:
		constexpr ByteSize() = default;
		constexpr ByteSize(uint64_t bytes)
			: m_bytes(bytes)
		{
		}

		constexpr uint64_t bytes() const { return m_bytes; }

		constexpr ByteSize operator+(ByteSize other) const { return ByteSize(m_bytes + other.m_bytes); }
		/// Throws std::underflow_error when other is larger: a negative size has no meaning.
		constexpr ByteSize operator-(ByteSize other) const
		{
			if (other.m_bytes > m_bytes)
				throw std::underflow_error("ByteSize subtraction below zero");
			return ByteSize(m_bytes - other.m_bytes);
		}
		constexpr ByteSize& operator+=(ByteSize other) { return *this = *this + other; }
		constexpr ByteSize& operator-=(ByteSize other) { return *this = *this - other; }

		friend constexpr auto operator<=>(ByteSize, ByteSize) = default;

	private:
		uint64_t m_bytes = 0;
	};
}
