#pragma once

#include <cstddef>
#include <vector>

namespace Ostrelan
{
	class ByteBufferView;

	/// An owned, writable block of bytes.
	class ByteBuffer
	{
	public:
		ByteBuffer() = default;
		/// A buffer of size bytes, all zero.
		explicit ByteBuffer(size_t size);
		/// A copy of the bytes of a view.
		explicit ByteBuffer(const ByteBufferView& view);

		char* data() { return m_bytes.data(); }
		const char* data() const { return m_bytes.data(); }
		size_t size() const { return m_bytes.size(); }
		bool empty() const { return m_bytes.empty(); }

		bool operator==(const ByteBuffer& other) const = default;

	private:
		std::vector<char> m_bytes;
	};
}
