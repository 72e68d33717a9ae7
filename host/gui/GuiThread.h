#pragma once

#include <QPointer>

#include <functional>
#include <memory>

class QObject;

namespace Ostrelan::GuiThread
{
	/// True on the thread of the application object (the only thread that may touch widgets).
	bool isCurrent();

	/// Runs `fn` on the GUI thread for a slot connected to a host signal that an algorithm may emit from
	/// a run's worker thread. On the GUI thread it runs at once. From another thread during a background
	/// run it is kept and run on the GUI thread when the run's work has returned, before the run's
	/// outcome is handled (so a slot sees the finished algorithm, never one in the middle of its work);
	/// otherwise it is queued to the GUI thread's event loop. Skipped when `context` is gone by then.
	void call(QObject* context, std::function<void()> fn);

	/// Like `call`, for a slot of a view that follows a background run as it goes (a registration's
	/// geometry, the beads a grid detection found): from the run's worker it is run on the GUI thread while
	/// the caller waits at the point of the signal, so the slot reads the algorithm in a settled state and
	/// the views show it before the work goes on. The worker hands the host's GL context to the GUI thread
	/// for that turn, so views repaint (their GL state left as the worker had it). Slots that must see the
	/// run's final status (a result handed over) use `call`. Outside a run it behaves like `call`.
	void follow(QObject* context, std::function<void()> fn);

	// The calls kept during a background run (used by the main window's run).

	/// Starts keeping the calls made from other threads (and following those made with `follow`).
	void beginKeeping();
	/// Stops following: callers waiting in `follow` return and their calls stay kept (GUI thread, before
	/// it waits for the worker, which could otherwise wait for it).
	void stopFollowing();
	/// Stops keeping and runs the kept calls in order (GUI thread).
	void runKept();

	/// True while a run's worker holds the host's GL context (views paint their last picture then).
	bool contextLent();

	/// The host's GL context handed from the GUI thread to a run's worker thread and back. There is one
	/// context in the process and every GL object of the host layer is keyed by it, so the run's GL work
	/// is done in that same context, made current on the worker while the GUI thread holds none; views
	/// paint their last picture meanwhile (they render only with a current context).
	class ContextLoan
	{
	public:
		/// On the GUI thread: releases the context current there (nothing to lend without one).
		ContextLoan();
		/// On the GUI thread, after the worker has returned it: makes the context current again.
		~ContextLoan();
		ContextLoan(const ContextLoan&) = delete;
		ContextLoan& operator=(const ContextLoan&) = delete;

		/// Whether there was a context to lend.
		bool lent() const;
		/// On the worker: makes the lent context current there (false when EGL refused).
		bool acquire();
		/// On the worker: makes no context current there, so the GUI thread can take it back.
		void release();

		/// The lent context's handles (known to `follow`, which hands the context over for a turn).
		struct Impl;

	private:
		std::unique_ptr<Impl> m_impl;
	};
}
