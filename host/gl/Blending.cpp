/*
 * Saves the blend switch, factors and equations on construction, applies the preset, and writes
 * the saved state back once, on end() or destruction.
 */
#include "host/gl/Blending.h"

#include "host/gl/GlHeaders.h"
#include "host/lib/GlContextQuery.h"

namespace Ostrelan::GL
{
	Blending::Blending(int preset)
	{
		if (!hasCurrentContext())
			return;
		m_active = true;
		m_enabled = glIsEnabled(GL_BLEND);
		glGetIntegerv(GL_BLEND_SRC_RGB, &m_src);
		glGetIntegerv(GL_BLEND_DST_RGB, &m_dst);
		glGetIntegerv(GL_BLEND_SRC_ALPHA, &m_srcAlpha);
		glGetIntegerv(GL_BLEND_DST_ALPHA, &m_dstAlpha);
		glGetIntegerv(GL_BLEND_EQUATION_RGB, &m_equation);
		glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &m_equationAlpha);
		// Any preset other than 1 turns blending off, so 2 acts like 0.
		if (preset == 1)
		{
			glEnable(GL_BLEND);
			glBlendEquation(GL_FUNC_ADD);
			glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
		}
		else
			glDisable(GL_BLEND);
	}

	Blending::~Blending()
	{
		end();
	}

	void Blending::end()
	{
		// Without a current context the object stays active, so a later end() can still restore.
		if (!m_active || !hasCurrentContext())
			return;
		m_active = false;
		m_enabled ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
		glBlendFuncSeparate(GLenum(m_src), GLenum(m_dst), GLenum(m_srcAlpha), GLenum(m_dstAlpha));
		glBlendEquationSeparate(GLenum(m_equation), GLenum(m_equationAlpha));
	}
}
