/*
 * Reads the chosen groups of GL state into a heap-allocated snapshot when a guard is built and
 * writes them back when it is destroyed. The snapshot exists only if a context was current at
 * construction, so a null pointer tells the destructor that there is nothing to restore. Both ends
 * test the same flag bits, so a group that was not asked for is neither read nor written.
 */
#include "host/gl/StateGuard.h"

#include "host/gl/GlHeaders.h"
#include "host/lib/GlContextQuery.h"

namespace Ostrelan::GL
{
	// Apart from the zero viewport and scissor box, the initial values are the GL defaults. Groups
	// not named in the flags keep them, and the destructor never reads those.
	struct StateGuard::Saved
	{
		// Depth
		GLboolean depthTest = GL_FALSE, depthMask = GL_TRUE, polygonOffsetFill = GL_FALSE;
		GLint depthFunc = GL_LESS;
		GLfloat offsetFactor = 0.f, offsetUnits = 0.f;
		// Raster
		GLboolean cullFace = GL_FALSE, scissorTest = GL_FALSE;
		GLint cullFaceMode = GL_BACK;
		GLboolean colorMask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
		GLint scissorBox[4] = {0, 0, 0, 0};
		// Output
		GLboolean blend = GL_FALSE;
		GLint blendSrcRgb = GL_ONE, blendDstRgb = GL_ZERO, blendSrcAlpha = GL_ONE, blendDstAlpha = GL_ZERO;
		GLint blendEqRgb = GL_FUNC_ADD, blendEqAlpha = GL_FUNC_ADD;
		GLint viewport[4] = {0, 0, 0, 0};
		// Kept apart because the draw and read targets may name different framebuffers.
		GLint drawFramebuffer = 0, readFramebuffer = 0;
	};

	// Flags combine by bitwise or: 1 | 8 = 9 saves depth and output state and leaves raster state
	// alone.
	StateGuard::StateGuard(int flags)
		: m_flags(flags)
	{
		if (!hasCurrentContext())
			return;
		m_saved = std::make_unique<Saved>();
		Saved& s = *m_saved;
		if (flags & Depth)
		{
			s.depthTest = glIsEnabled(GL_DEPTH_TEST);
			glGetBooleanv(GL_DEPTH_WRITEMASK, &s.depthMask);
			glGetIntegerv(GL_DEPTH_FUNC, &s.depthFunc);
			s.polygonOffsetFill = glIsEnabled(GL_POLYGON_OFFSET_FILL);
			glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &s.offsetFactor);
			glGetFloatv(GL_POLYGON_OFFSET_UNITS, &s.offsetUnits);
		}
		if (flags & Raster)
		{
			s.cullFace = glIsEnabled(GL_CULL_FACE);
			glGetIntegerv(GL_CULL_FACE_MODE, &s.cullFaceMode);
			glGetBooleanv(GL_COLOR_WRITEMASK, s.colorMask);
			s.scissorTest = glIsEnabled(GL_SCISSOR_TEST);
			glGetIntegerv(GL_SCISSOR_BOX, s.scissorBox);
		}
		if (flags & Output)
		{
			s.blend = glIsEnabled(GL_BLEND);
			glGetIntegerv(GL_BLEND_SRC_RGB, &s.blendSrcRgb);
			glGetIntegerv(GL_BLEND_DST_RGB, &s.blendDstRgb);
			glGetIntegerv(GL_BLEND_SRC_ALPHA, &s.blendSrcAlpha);
			glGetIntegerv(GL_BLEND_DST_ALPHA, &s.blendDstAlpha);
			glGetIntegerv(GL_BLEND_EQUATION_RGB, &s.blendEqRgb);
			glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &s.blendEqAlpha);
			glGetIntegerv(GL_VIEWPORT, s.viewport);
			glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &s.drawFramebuffer);
			glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &s.readFramebuffer);
		}
	}

	StateGuard::~StateGuard()
	{
		// The context may have gone since construction, and the GL calls below need a current one.
		if (!m_saved || !hasCurrentContext())
			return;
		const Saved& s = *m_saved;
		auto setEnabled = [](GLenum cap, GLboolean on) { on ? glEnable(cap) : glDisable(cap); };
		if (m_flags & Depth)
		{
			setEnabled(GL_DEPTH_TEST, s.depthTest);
			glDepthMask(s.depthMask);
			// glGetIntegerv delivers enums as signed integers, hence the casts back.
			glDepthFunc(GLenum(s.depthFunc));
			setEnabled(GL_POLYGON_OFFSET_FILL, s.polygonOffsetFill);
			glPolygonOffset(s.offsetFactor, s.offsetUnits);
		}
		if (m_flags & Raster)
		{
			setEnabled(GL_CULL_FACE, s.cullFace);
			glCullFace(GLenum(s.cullFaceMode));
			glColorMask(s.colorMask[0], s.colorMask[1], s.colorMask[2], s.colorMask[3]);
			setEnabled(GL_SCISSOR_TEST, s.scissorTest);
			glScissor(s.scissorBox[0], s.scissorBox[1], s.scissorBox[2], s.scissorBox[3]);
		}
		if (m_flags & Output)
		{
			setEnabled(GL_BLEND, s.blend);
			glBlendFuncSeparate(GLenum(s.blendSrcRgb), GLenum(s.blendDstRgb), GLenum(s.blendSrcAlpha),
				GLenum(s.blendDstAlpha));
			glBlendEquationSeparate(GLenum(s.blendEqRgb), GLenum(s.blendEqAlpha));
			glViewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
			// Each target is bound by itself; GL_FRAMEBUFFER would set both to the same object.
			glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(s.drawFramebuffer));
			glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(s.readFramebuffer));
		}
	}
}
