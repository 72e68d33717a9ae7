/*
 * Fills an owned vector with zeros or with bytes copied from a view.
 */
#include "host/core/ByteBuffer.h"

#include "host/core/ByteBufferView.h"

namespace Ostrelan
{
	ByteBuffer::ByteBuffer(size_t size)
		: m_bytes(size, 0)
	{
	}

	ByteBuffer::ByteBuffer(const ByteBufferView& view)
		: m_bytes(view.data(), view.data() + view.size())
	{
	}
}
