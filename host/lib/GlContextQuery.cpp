#include "host/lib/GlContextQuery.h"

#include <EGL/egl.h>

namespace Ostrelan::GL
{
	bool hasCurrentContext()
	{
		// The current context is per thread in EGL, so the answer needs no lock.
		return eglGetCurrentContext() != EGL_NO_CONTEXT;
	}

	const void* currentContextHandle()
	{
		return eglGetCurrentContext();
	}
}
