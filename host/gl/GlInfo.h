#pragma once

#include <string>

namespace Ostrelan::GL
{
	/// Version and identification of the current context.
	struct VersionInfo
	{
		int major = 0;
		int minor = 0;
		int release = 0;
		/// GL_VERSION, GL_VENDOR and GL_RENDERER as the driver reports them.
		std::string version;
		std::string vendor;
		std::string renderer;

		/// True when the version is at least major.minor.release.
		bool atLeast(int major, int minor, int release = 0) const;
	};

	/// The integer state value of a GL enumerant (glGetIntegerv); 0 without a current context.
	int getInt(unsigned name);
	/// The version of the current context; all zero and empty without one.
	VersionInfo versionInfo();
	/// Waits until the GPU has finished all queued work; does nothing without a current context.
	void finish();
}
