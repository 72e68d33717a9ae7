/*
 * Renders a view into a framebuffer of its own and copies the picture to main memory. render keeps
 * the GL objects while the size stays the same and rebuilds them when it changes; it then clears,
 * draws, reads back and flips the rows into m_pixels. release serves the destructor, the size
 * change and a failed set-up alike.
 */
#include "host/gl/GlRenderTarget.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlView.h"
#include "host/gl/StateGuard.h"
#include "host/lib/GlContextQuery.h"

#include <algorithm>

namespace Ostrelan
{
	GlRenderTarget::GlRenderTarget() = default;

	GlRenderTarget::~GlRenderTarget() { release(); }

	void GlRenderTarget::release()
	{
		if (GL::hasCurrentContext())
		{
			if (m_fbo)
				glDeleteFramebuffers(1, &m_fbo);
			if (m_colour)
				glDeleteTextures(1, &m_colour);
			if (m_depth)
				glDeleteRenderbuffers(1, &m_depth);
		}
		// Zeroed handles make a second release harmless and let the next render allocate afresh.
		m_fbo = m_colour = m_depth = 0;
		m_width = m_height = 0;
	}

	bool GlRenderTarget::render(GlView& view, int width, int height, const Eigen::Vector4f& background)
	{
		if (width <= 0 || height <= 0 || !GL::hasCurrentContext())
			return false;
		if (width != m_width || height != m_height || !m_fbo)
		{
			release();
			GLint previousTexture = 0, previousRenderbuffer = 0;
			glGetIntegerv(GL_TEXTURE_BINDING_2D, &previousTexture);
			glGetIntegerv(GL_RENDERBUFFER_BINDING, &previousRenderbuffer);
			glGenTextures(1, &m_colour);
			glBindTexture(GL_TEXTURE_2D, m_colour);
			glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
			glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
			glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
			glBindTexture(GL_TEXTURE_2D, GLuint(previousTexture));
			glGenRenderbuffers(1, &m_depth);
			glBindRenderbuffer(GL_RENDERBUFFER, m_depth);
			glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
			glBindRenderbuffer(GL_RENDERBUFFER, GLuint(previousRenderbuffer));
			// Lives until the end of this block, so the framebuffer binding is back in place
			// before the guard for the drawing records it, and also after a failed set-up.
			GL::StateGuard bindings(GL::StateGuard::Output);
			glGenFramebuffers(1, &m_fbo);
			glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
			glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_colour, 0);
			glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_depth);
			const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
			if (!complete)
			{
				release();
				return false;
			}
			// Recorded only for a complete framebuffer; after a failure the size stays 0 x 0.
			m_width = width;
			m_height = height;
		}
		GL::StateGuard guard(GL::StateGuard::Output | GL::StateGuard::Depth | GL::StateGuard::Raster);
		GLfloat previousClear[4] = {0, 0, 0, 0};
		glGetFloatv(GL_COLOR_CLEAR_VALUE, previousClear);
		glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
		glViewport(0, 0, width, height);
		// The scissor test and the write masks limit glClear as well as drawing, so leftovers from
		// the caller could keep parts of the old picture or depth.
		glDisable(GL_SCISSOR_TEST);
		glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
		glDepthMask(GL_TRUE);
		glClearColor(background[0], background[1], background[2], background[3]);
		glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
		// Put back before the view renders, so the view sees the caller's clear colour and not the
		// background.
		glClearColor(previousClear[0], previousClear[1], previousClear[2], previousClear[3]);
		view.resize(width, height);
		view.render();
		std::vector<std::uint8_t> rows(size_t(width) * size_t(height) * 4);
		GLint previousPack = 4;
		glGetIntegerv(GL_PACK_ALIGNMENT, &previousPack);
		// Rows must be packed without gaps for the stride below: at an alignment of 8, a row 3
		// pixels wide would take 16 bytes instead of 12.
		glPixelStorei(GL_PACK_ALIGNMENT, 1);
		glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
		glPixelStorei(GL_PACK_ALIGNMENT, previousPack);
		// GL's first row is the bottom one.
		m_pixels.resize(rows.size());
		// With a height of 3, output row 0 is copied from read row 2 and output row 2 from read
		// row 0.
		const size_t stride = size_t(width) * 4;
		for (int y = 0; y < height; ++y)
			std::copy_n(rows.data() + size_t(height - 1 - y) * stride, stride, m_pixels.data() + size_t(y) * stride);
		return true;
	}
}
