/*
 * Keeps one GL buffer per attribute location and one vertex array object that ties them together,
 * using direct state access so that uploads leave the current bindings alone. Both setAttribute
 * overloads end in set, which checks, uploads and describes the channel. The vertex array is
 * created by the first accepted upload, so the constructor needs no context. Drawing binds it for
 * the call and then puts back the one bound before.
 */
#include "host/gl/VertexBuffer.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/IndexBuffer.h"
#include "host/lib/GlContextQuery.h"

#include <algorithm>

namespace Ostrelan::GL
{
	VertexBuffer::VertexBuffer(unsigned usage)
		: m_usage(usage)
	{
	}

	VertexBuffer::~VertexBuffer()
	{
		if (!hasCurrentContext())
			return;
		for (const Channel& c : m_channels)
			glDeleteBuffers(1, &c.buffer);
		if (m_vertexArray != 0)
			glDeleteVertexArrays(1, &m_vertexArray);
	}

	bool VertexBuffer::setAttribute(unsigned location, const std::vector<float>& values, int components)
	{
		return set(location, values.data(), values.size(), components, false);
	}

	bool VertexBuffer::setAttribute(unsigned location, const std::vector<double>& values, int components)
	{
		return set(location, values.data(), values.size(), components, true);
	}

	bool VertexBuffer::set(unsigned location, const void* data, size_t count, int components, bool isDouble)
	{
		// The values must fill whole vertices: 12 values with 3 components make 4 vertices, while
		// 10 are refused.
		if (!hasCurrentContext() || components < 1 || components > 4 || count % size_t(components) != 0)
			return false;
		if (m_vertexArray == 0)
			glCreateVertexArrays(1, &m_vertexArray);
		auto it = std::find_if(m_channels.begin(), m_channels.end(), [&](const Channel& c) { return c.location == location; });
		// Zero passes the remainder test above, so an empty list gets here; removing a channel
		// that does not exist also succeeds.
		if (count == 0)
		{
			if (it != m_channels.end())
			{
				glDisableVertexArrayAttrib(m_vertexArray, location);
				glDeleteBuffers(1, &it->buffer);
				m_channels.erase(it);
			}
			return true;
		}
		if (it == m_channels.end())
		{
			Channel c;
			c.location = location;
			glCreateBuffers(1, &c.buffer);
			m_channels.push_back(c);
			// Sorting keeps the lowest location at the front, where vertexCount reads it.
			std::sort(m_channels.begin(), m_channels.end(),
				[](const Channel& a, const Channel& b) { return a.location < b.location; });
			// Looked up again because push_back and sort leave the old iterator useless.
			it = std::find_if(m_channels.begin(), m_channels.end(), [&](const Channel& c) { return c.location == location; });
		}
		const size_t valueSize = isDouble ? sizeof(double) : sizeof(float);
		glNamedBufferData(it->buffer, GLsizeiptr(count * valueSize), data, m_usage);
		it->components = components;
		it->vertices = int(count / size_t(components));
		it->isDouble = isDouble;
		// Each channel has its own buffer, bound at the binding point of its location.
		glVertexArrayVertexBuffer(m_vertexArray, location, it->buffer, 0, GLsizei(size_t(components) * valueSize));
		// The L variant keeps 64-bit values for dvec inputs; the plain format would convert them
		// to float.
		if (isDouble)
			glVertexArrayAttribLFormat(m_vertexArray, location, components, GL_DOUBLE, 0);
		else
			glVertexArrayAttribFormat(m_vertexArray, location, components, GL_FLOAT, GL_FALSE, 0);
		glVertexArrayAttribBinding(m_vertexArray, location, location);
		glEnableVertexArrayAttrib(m_vertexArray, location);
		return true;
	}

	int VertexBuffer::vertexCount() const
	{
		return m_channels.empty() ? 0 : m_channels.front().vertices;
	}

	bool VertexBuffer::draw(unsigned primitive, const IndexBuffer* indices) const
	{
		if (!hasCurrentContext() || m_vertexArray == 0 || vertexCount() == 0)
			return false;
		GLint previous = 0;
		glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
		glBindVertexArray(m_vertexArray);
		if (indices && indices->id() != 0)
		{
			// Primitive restart is state of the context, not of the vertex array, so it is saved
			// here and put back after the draw.
			const GLboolean restart = glIsEnabled(GL_PRIMITIVE_RESTART);
			GLint restartIndex = 0;
			glGetIntegerv(GL_PRIMITIVE_RESTART_INDEX, &restartIndex);
			glEnable(GL_PRIMITIVE_RESTART);
			glPrimitiveRestartIndex(IndexBuffer::RestartIndex);
			// Attached for this draw only, so the vertex array keeps no reference to the caller's
			// index buffer.
			glVertexArrayElementBuffer(m_vertexArray, indices->id());
			// With an element buffer attached the last argument is a byte offset, so null means
			// its start.
			glDrawElements(primitive, indices->count(), GL_UNSIGNED_SHORT, nullptr);
			glVertexArrayElementBuffer(m_vertexArray, 0);
			glPrimitiveRestartIndex(GLuint(restartIndex));
			restart ? glEnable(GL_PRIMITIVE_RESTART) : glDisable(GL_PRIMITIVE_RESTART);
		}
		else
			glDrawArrays(primitive, 0, vertexCount());
		glBindVertexArray(GLuint(previous));
		return true;
	}
}
