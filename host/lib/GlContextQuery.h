#pragma once

namespace Ostrelan::GL
{
	/// True when an OpenGL context is current on the calling thread. Safe to call from any thread; GPU
	/// paths use it to decline on threads that hold no context (pool threads, OpenMP workers).
	bool hasCurrentContext();
}
