#pragma once

#include "host/core/ByteBuffer.h"

#include <cstddef>
#include <string_view>

namespace Ostrelan
{
	/// A non-owning view of bytes that live elsewhere (for example in a library's read-only data).
	class ByteBufferView
	{
	public:
		ByteBufferView() = default;
		ByteBufferView(const char* data, size_t size)
			: m_data(data)
			, m_size(size)
		{
		}
		/// A view of a buffer; valid while the buffer lives and keeps its size.
		ByteBufferView(const ByteBuffer& buffer)
			: m_data(buffer.data())
			, m_size(buffer.size())
		{
		}

		const char* data() const { return m_data; }
		size_t size() const { return m_size; }
		bool empty() const { return m_size == 0; }
		std::string_view asStringView() const { return {m_data, m_size}; }

		/// A new buffer holding a copy of the bytes.
		ByteBuffer copy() const { return ByteBuffer(*this); }

	private:
		const char* m_data = nullptr;
		size_t m_size = 0;
	};
}
