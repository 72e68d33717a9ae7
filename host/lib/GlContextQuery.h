#pragma once

namespace Ostrelan::GL
{
	/// True when an OpenGL context is current on the calling thread. Safe to call from any thread; GPU
	/// paths use it to decline on threads that hold no context (pool threads, OpenMP workers).
	bool hasCurrentContext();
	/// An opaque handle of the context current on the calling thread (null when there is none), so that
	/// GL objects can tell whether the current context is the one they were made in.
	const void* currentContextHandle();
}
