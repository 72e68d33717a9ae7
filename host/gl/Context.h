#pragma once

#include <memory>
#include <string>

namespace Ostrelan::GL
{
	/// A headless OpenGL 4.5 core context. The platforms are tried in order: Mesa's surfaceless platform,
	/// the EGL device platform, then the default display with a 1 x 1 pbuffer. All rendering goes into
	/// framebuffer objects, so the context needs no window.
	class Context
	{
	public:
		/// Creates the context and makes it current on the calling thread. Throws std::runtime_error naming
		/// what each platform answered when no context can be had.
		Context();
		/// Releases the context (and makes none current when it is current on this thread).
		~Context();

		Context(const Context&) = delete;
		Context& operator=(const Context&) = delete;

		/// Makes the context current on the calling thread; false when EGL refuses (it is current on
		/// another thread, for example).
		bool makeCurrent();
		/// Makes no context current on the calling thread.
		void doneCurrent();
		/// True when this context is the one current on the calling thread.
		bool isCurrent() const;
		/// "surfaceless", "device" or "pbuffer".
		const std::string& platform() const;

		/// Drops the work still queued on the context, for a process that ends after a failed run: nothing
		/// will read those results, and destroying the context would first run every queued command (draws
		/// into large frames take minutes on a software renderer). The context is released from the calling
		/// thread without waiting and left, with its objects, to the end of the process: the destructor no
		/// longer destroys it and makeCurrent refuses. Only for a context the process does not use again.
		void dropPendingWork();
		/// True once dropPendingWork was called.
		bool droppedPendingWork() const;

	private:
		struct Impl;
		std::unique_ptr<Impl> m_impl;
	};
}
