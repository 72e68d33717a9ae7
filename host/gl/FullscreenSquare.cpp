/*
 * Draws a four-corner strip over the whole viewport, building its buffer and vertex array on the
 * first draw and reusing them afterwards.
 */
#include "host/gl/FullscreenSquare.h"

#include "host/gl/GlHeaders.h"
#include "host/lib/GlContextQuery.h"

namespace Ostrelan::GL
{
	FullscreenSquare& FullscreenSquare::instance()
	{
		static FullscreenSquare square;
		return square;
	}

	FullscreenSquare::~FullscreenSquare()
	{
		// At process exit the context is usually gone already; its objects went with it.
		if (m_vertexArray != 0 && hasCurrentContext())
		{
			glDeleteVertexArrays(1, &m_vertexArray);
			glDeleteBuffers(1, &m_buffer);
		}
	}

	void FullscreenSquare::create()
	{
		// In strip order the corners form the triangles 0-1-2 and 1-2-3, which share the diagonal
		// from bottom right to top left.
		static const float corners[] = {-1.f, -1.f, 1.f, -1.f, -1.f, 1.f, 1.f, 1.f};
		glCreateBuffers(1, &m_buffer);
		glNamedBufferStorage(m_buffer, sizeof(corners), corners, 0);
		glCreateVertexArrays(1, &m_vertexArray);
		glVertexArrayVertexBuffer(m_vertexArray, 0, m_buffer, 0, 2 * sizeof(float));
		glEnableVertexArrayAttrib(m_vertexArray, 0);
		glVertexArrayAttribFormat(m_vertexArray, 0, 2, GL_FLOAT, GL_FALSE, 0);
		glVertexArrayAttribBinding(m_vertexArray, 0, 0);
	}

	void FullscreenSquare::drawFilled()
	{
		if (!hasCurrentContext())
			return;
		if (m_vertexArray == 0)
			create();
		// The caller's vertex array is read first and bound again after the draw, so the caller's
		// state survives.
		GLint previous = 0;
		glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
		glBindVertexArray(m_vertexArray);
		glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
		glBindVertexArray(GLuint(previous));
	}
}
