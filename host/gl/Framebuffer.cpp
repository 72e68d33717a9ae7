/*
 * Wraps an OpenGL framebuffer object through direct state access, so that attaching, choosing draw
 * buffers and checking completeness leave the current bindings alone. The attach methods record
 * the attachment points they use, and that record drives `setDrawBuffers` and `detachAll`; draw
 * buffers are therefore chosen after attaching.
 */
#include "host/gl/Framebuffer.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/Texture.h"
#include "host/lib/GlContextQuery.h"

#include <algorithm>

namespace Ostrelan::GL
{
	Framebuffer::Guard::Guard(bool capture)
	{
		if (!capture)
			return;
		glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_draw);
		glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_read);
		m_active = true;
	}

	Framebuffer::Guard::Guard(Guard&& other) noexcept
		: m_draw(other.m_draw)
		, m_read(other.m_read)
		, m_active(other.m_active)
	{
		// The moved-from guard is switched off, so the bindings are restored once, by the guard
		// that took over.
		other.m_active = false;
	}

	Framebuffer::Guard::~Guard()
	{
		if (m_active && hasCurrentContext())
		{
			// The two bindings are restored apart because they can differ: draw 5 and read 0 come
			// back as 5 and 0.
			glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(m_draw));
			glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(m_read));
		}
	}

	Framebuffer::Framebuffer()
	{
		if (hasCurrentContext())
			glCreateFramebuffers(1, &m_id);
	}

	Framebuffer::~Framebuffer()
	{
		if (m_id != 0 && hasCurrentContext())
			glDeleteFramebuffers(1, &m_id);
	}

	bool Framebuffer::bind()
	{
		if (m_id == 0 || !hasCurrentContext())
			return false;
		glBindFramebuffer(GL_FRAMEBUFFER, m_id);
		return true;
	}

	Framebuffer::Guard Framebuffer::guardedBind()
	{
		if (m_id == 0 || !hasCurrentContext())
			return Guard(false);
		// The capture has to come before `bind`, or the guard would restore this framebuffer
		// itself.
		Guard guard(true);
		bind();
		return guard;
	}

	bool Framebuffer::attach(const Texture& texture, unsigned attachment, int level)
	{
		if (m_id == 0 || !texture.isValid() || !hasCurrentContext())
			return false;
		glNamedFramebufferTexture(m_id, attachment, texture.id(), level);
		// A second texture on the same point replaces the first, so the point is recorded once; GL
		// rejects a draw buffer list that names a point twice.
		if (std::find(m_attachments.begin(), m_attachments.end(), attachment) == m_attachments.end())
			m_attachments.push_back(attachment);
		return true;
	}

	bool Framebuffer::attachLayer(const Texture& texture, unsigned attachment, int layer, int level)
	{
		if (m_id == 0 || !texture.isValid() || !hasCurrentContext())
			return false;
		// A texture that is not 3-D has no layer to choose, so `layer` is ignored.
		if (texture.is3D())
			glNamedFramebufferTextureLayer(m_id, attachment, texture.id(), level, layer);
		else
			glNamedFramebufferTexture(m_id, attachment, texture.id(), level);
		if (std::find(m_attachments.begin(), m_attachments.end(), attachment) == m_attachments.end())
			m_attachments.push_back(attachment);
		return true;
	}

	void Framebuffer::setDrawBuffers()
	{
		if (m_id == 0 || !hasCurrentContext())
			return;
		std::vector<GLenum> buffers;
		for (unsigned a : m_attachments)
			if (a >= GL_COLOR_ATTACHMENT0 && a <= GL_COLOR_ATTACHMENT15)
				buffers.push_back(a);
		// Fragment output i goes to entry i of the list: attaching colour 2 and then colour 0
		// still sends output 0 to colour 0 and output 1 to colour 2.
		std::sort(buffers.begin(), buffers.end());
		if (buffers.empty())
			glNamedFramebufferDrawBuffer(m_id, GL_NONE);
		else
			glNamedFramebufferDrawBuffers(m_id, GLsizei(buffers.size()), buffers.data());
	}

	void Framebuffer::detachAll()
	{
		if (m_id == 0 || !hasCurrentContext())
			return;
		for (unsigned a : m_attachments)
			glNamedFramebufferTexture(m_id, a, 0, 0);
		m_attachments.clear();
	}

	bool Framebuffer::isComplete() const
	{
		if (m_id == 0 || !hasCurrentContext())
			return false;
		return glCheckNamedFramebufferStatus(m_id, GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
	}
}
