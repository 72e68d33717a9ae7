/*
 * Owns one GL buffer of 16-bit indices, created by the first upload that has a current context and
 * refilled by later ones.
 */
#include "host/gl/IndexBuffer.h"

#include "host/gl/GlHeaders.h"
#include "host/lib/GlContextQuery.h"

namespace Ostrelan::GL
{
	IndexBuffer::IndexBuffer(unsigned usage)
		: m_usage(usage)
	{
	}

	IndexBuffer::~IndexBuffer()
	{
		if (m_id != 0 && hasCurrentContext())
			glDeleteBuffers(1, &m_id);
	}

	bool IndexBuffer::upload(const std::vector<uint16_t>& indices)
	{
		if (!hasCurrentContext())
			return false;
		if (m_id == 0)
			glCreateBuffers(1, &m_id);
		// Replaces the whole store, so the length may change while id() stays the same.
		glNamedBufferData(m_id, GLsizeiptr(indices.size() * sizeof(uint16_t)), indices.data(), m_usage);
		m_count = int(indices.size());
		return true;
	}
}
