/*
 * Turns pending OpenGL errors into one exception. checkAndThrow empties the error flags through
 * glGetError, names each with errorName and joins them into the message.
 */
#include "host/gl/Debug.h"

#include "host/gl/GlHeaders.h"
#include "host/lib/GlContextQuery.h"

#include <stdexcept>
#include <string>

namespace Ostrelan::GL::Debug
{
	const char* errorName(unsigned error)
	{
		switch (error)
		{
			case GL_NO_ERROR: return "GL_NO_ERROR";
			case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
			case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
			case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
			case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
			case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
			case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
			case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
			case GL_CONTEXT_LOST: return "GL_CONTEXT_LOST";
			default: return "unknown GL error";
		}
	}

	void checkAndThrow(bool enabled, const char* file, int line)
	{
		// Asking for errors is meaningful only with a current context, so this test precedes
		// glGetError.
		if (!enabled || !hasCurrentContext())
			return;
		std::string text;
		// GL keeps one flag per kind of error; a lost context keeps reporting, so the loop is bounded.
		for (int i = 0; i < 16; ++i)
		{
			// Each call returns one flag and clears it, so errors left by earlier code are
			// reported here too.
			const GLenum e = glGetError();
			if (e == GL_NO_ERROR)
				break;
			if (!text.empty())
				text += ", ";
			text += errorName(e);
		}
		if (text.empty())
			return;
		std::string where;
		// A negative line is left out: "a.cpp" with 12 gives " at a.cpp:12", with -1 " at a.cpp".
		if (file)
			where = std::string(" at ") + file + (line >= 0 ? ":" + std::to_string(line) : std::string());
		throw std::runtime_error("OpenGL error: " + text + where);
	}
}
