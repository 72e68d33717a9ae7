/*
 * Copies the viewport rectangle between GL and a plain struct, so a caller can retrieve it, change
 * the viewport and later apply the copy.
 */
#include "host/gl/Viewport.h"

#include "host/gl/GlHeaders.h"
#include "host/lib/GlContextQuery.h"

namespace Ostrelan::GL
{
	Viewport Viewport::retrieve()
	{
		Viewport v;
		if (!hasCurrentContext())
			return v;
		GLint r[4] = {0, 0, 0, 0};
		glGetIntegerv(GL_VIEWPORT, r);
		v.x = r[0];
		v.y = r[1];
		v.width = r[2];
		v.height = r[3];
		return v;
	}

	void Viewport::apply() const
	{
		if (hasCurrentContext())
			glViewport(x, y, width, height);
	}
}
