/*
 * Lets a StateGuard save the depth state first, then switches only the depth test, by view type.
 */
#include "host/gl/ViewDepthGuard.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlView.h"
#include "host/lib/GlContextQuery.h"

namespace Ostrelan::GL
{
	ViewDepthGuard::ViewDepthGuard(const GlView& view)
		: m_guard(StateGuard::Depth)
	{
		if (!hasCurrentContext())
			return;
		if (view.type() == 1)
			glEnable(GL_DEPTH_TEST);
		else
			glDisable(GL_DEPTH_TEST);
	}
}
