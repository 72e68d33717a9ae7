#pragma once

namespace Ostrelan::GL::Debug
{
	/// Throws std::runtime_error when GL errors are pending (all of them are taken and named in the text,
	/// with the file and line when given). Does nothing when enabled is false or no context is current.
	void checkAndThrow(bool enabled = true, const char* file = nullptr, int line = -1);
	/// The name of a GL error code ("GL_INVALID_OPERATION", ...).
	const char* errorName(unsigned error);
}
