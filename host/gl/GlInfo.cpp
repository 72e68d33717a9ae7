/*
 * Reads version and state values of the current OpenGL context and can wait for its queued work.
 * Each function checks for a context before its first GL call.
 */
#include "host/gl/GlInfo.h"

#include "host/gl/GlHeaders.h"
#include "host/lib/GlContextQuery.h"

#include <cstdio>

namespace Ostrelan::GL
{
	// The first part that differs decides, so 4.6.0 satisfies 4.5.3.
	bool VersionInfo::atLeast(int maj, int min, int rel) const
	{
		if (major != maj)
			return major > maj;
		if (minor != min)
			return minor > min;
		return release >= rel;
	}

	int getInt(unsigned name)
	{
		if (!hasCurrentContext())
			return 0;
		GLint value = 0;
		glGetIntegerv(name, &value);
		return value;
	}

	VersionInfo versionInfo()
	{
		VersionInfo info;
		if (!hasCurrentContext())
			return info;
		auto text = [](GLenum name) {
			const GLubyte* s = glGetString(name);
			// glGetString returns null on an error, and std::string must not be built from null.
			return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
		};
		info.version = text(GL_VERSION);
		info.vendor = text(GL_VENDOR);
		info.renderer = text(GL_RENDERER);
		glGetIntegerv(GL_MAJOR_VERSION, &info.major);
		glGetIntegerv(GL_MINOR_VERSION, &info.minor);
		// The release number, when the driver gives one, follows the second dot of GL_VERSION.
		int a = 0, b = 0, c = 0;
		// A text starting with "4.5.2" gives release 2; "4.5 " yields only two numbers and leaves
		// it 0.
		if (std::sscanf(info.version.c_str(), "%d.%d.%d", &a, &b, &c) == 3)
			info.release = c;
		return info;
	}

	void finish()
	{
		if (hasCurrentContext())
			glFinish();
	}
}
