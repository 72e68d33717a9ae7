#include "host/gui/GuiThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QThread>

#include <EGL/egl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Ostrelan::GuiThread
{
	struct ContextLoan::Impl
	{
		EGLDisplay display = EGL_NO_DISPLAY;
		EGLContext context = EGL_NO_CONTEXT;
		EGLSurface draw = EGL_NO_SURFACE;
		EGLSurface read = EGL_NO_SURFACE;
	};

	namespace
	{
		struct Call
		{
			QPointer<QObject> context;
			std::function<void()> fn;
			/// Made with `follow`: run while the run goes on (the others wait for its end).
			bool followed = false;
			bool done = false;
		};
		struct Kept
		{
			std::mutex mutex;
			std::condition_variable answered;
			bool keeping = false;
			bool following = false;
			std::deque<std::shared_ptr<Call>> calls;
			/// The lent context while a waiting caller has handed it to the GUI thread for its turn.
			ContextLoan::Impl* handedBack = nullptr;
		};
		Kept& kept()
		{
			static Kept k;
			return k;
		}
		std::atomic<bool> g_lent{false};
		/// The loan of the run going on (set by the GUI thread while it lends the context).
		std::atomic<ContextLoan::Impl*> g_loan{nullptr};
		bool g_answering = false;

		/// GUI thread: runs the calls waiting for their turn, in order, with the context a waiting caller
		/// handed over; views asked to repaint by them do so before the callers go on.
		void answerFollowed()
		{
			if (!isCurrent() || g_answering)
				return;
			g_answering = true;
			Kept& k = kept();
			while (true)
			{
				std::vector<std::shared_ptr<Call>> batch;
				ContextLoan::Impl* loan = nullptr;
				{
					std::lock_guard<std::mutex> lock(k.mutex);
					if (!k.following)
						break;
					for (auto it = k.calls.begin(); it != k.calls.end();)
						if ((*it)->followed)
						{
							batch.push_back(*it);
							it = k.calls.erase(it);
						}
						else
							++it;
					if (batch.empty())
						break;
					loan = k.handedBack;
				}
				const bool holds = loan && eglMakeCurrent(loan->display, loan->draw, loan->read, loan->context) == EGL_TRUE;
				if (holds)
					g_lent = false;
				for (const std::shared_ptr<Call>& c : batch)
					if (c->context)
						c->fn();
				if (holds)
				{
					// The views the calls touched paint now, while the context is here. What the calls left
					// for the next turn goes first (a display's coalesced repaint, the layout of a view just
					// shown): by that turn the context is lent again and the views could only show their last
					// picture.
					QCoreApplication::sendPostedEvents();
					QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
					eglWaitClient();
					eglMakeCurrent(loan->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
					g_lent = true;
				}
				{
					std::lock_guard<std::mutex> lock(k.mutex);
					for (const std::shared_ptr<Call>& c : batch)
						c->done = true;
				}
				k.answered.notify_all();
			}
			g_answering = false;
		}
	}

	bool contextLent() { return g_lent; }

	bool isCurrent()
	{
		const QCoreApplication* app = QCoreApplication::instance();
		return app && QThread::currentThread() == app->thread();
	}

	namespace
	{
		/// What `call` and `follow` do first: nothing without a function, and on the GUI thread the
		/// function at once. True when that settled the call.
		bool settledAtOnce(const std::function<void()>& fn)
		{
			if (!fn)
				return true;
			if (!isCurrent())
				return false;
			fn();
			return true;
		}

		/// Keeps a call for the GUI thread (with the kept calls' mutex held).
		std::shared_ptr<Call> keep(Kept& k, QObject* context, std::function<void()> fn, bool followed)
		{
			auto c = std::make_shared<Call>();
			c->context = context;
			c->fn = std::move(fn);
			c->followed = followed;
			k.calls.push_back(c);
			return c;
		}
	}

	void call(QObject* context, std::function<void()> fn)
	{
		if (settledAtOnce(fn))
			return;
		{
			Kept& k = kept();
			std::lock_guard<std::mutex> lock(k.mutex);
			if (k.keeping)
			{
				keep(k, context, std::move(fn), false);
				return;
			}
		}
		if (context)
			QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
	}

	void follow(QObject* context, std::function<void()> fn)
	{
		if (settledAtOnce(fn))
			return;
		Kept& k = kept();
		std::unique_lock<std::mutex> lock(k.mutex);
		if (!k.keeping || !k.following)
		{
			lock.unlock();
			call(context, std::move(fn));
			return;
		}
		const std::shared_ptr<Call> c = keep(k, context, std::move(fn), true);
		// The caller that holds the lent context hands it over for the GUI thread's turn.
		ContextLoan::Impl* loan = g_loan;
		const bool handing = loan && loan->context != EGL_NO_CONTEXT && eglGetCurrentContext() == loan->context && !k.handedBack;
		if (handing)
		{
			eglWaitClient();
			eglMakeCurrent(loan->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
			k.handedBack = loan;
		}
		QMetaObject::invokeMethod(QCoreApplication::instance(), [] { answerFollowed(); }, Qt::QueuedConnection);
		k.answered.wait(lock, [&] { return c->done || !k.following; });
		if (handing)
		{
			k.handedBack = nullptr;
			eglMakeCurrent(loan->display, loan->draw, loan->read, loan->context);
		}
	}

	void beginKeeping()
	{
		Kept& k = kept();
		std::lock_guard<std::mutex> lock(k.mutex);
		k.keeping = true;
		k.following = true;
	}

	void stopFollowing()
	{
		Kept& k = kept();
		{
			std::lock_guard<std::mutex> lock(k.mutex);
			k.following = false;
		}
		k.answered.notify_all();
	}

	void runKept()
	{
		std::deque<std::shared_ptr<Call>> calls;
		{
			Kept& k = kept();
			std::lock_guard<std::mutex> lock(k.mutex);
			k.keeping = false;
			k.following = false;
			calls.swap(k.calls);
		}
		kept().answered.notify_all();
		for (const std::shared_ptr<Call>& c : calls)
			if (c->context)
				c->fn();
	}

	ContextLoan::ContextLoan()
		: m_impl(std::make_unique<Impl>())
	{
		m_impl->context = eglGetCurrentContext();
		if (m_impl->context == EGL_NO_CONTEXT)
			return;
		m_impl->display = eglGetCurrentDisplay();
		m_impl->draw = eglGetCurrentSurface(EGL_DRAW);
		m_impl->read = eglGetCurrentSurface(EGL_READ);
		// Finished commands before the hand-over, so the worker sees everything the GUI thread drew.
		eglWaitClient();
		if (!eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT))
			m_impl->context = EGL_NO_CONTEXT;
		else
		{
			g_lent = true;
			g_loan = m_impl.get();
		}
	}

	ContextLoan::~ContextLoan()
	{
		if (g_loan == m_impl.get())
			g_loan = nullptr;
		if (m_impl->context != EGL_NO_CONTEXT)
			eglMakeCurrent(m_impl->display, m_impl->draw, m_impl->read, m_impl->context);
		g_lent = false;
	}

	bool ContextLoan::lent() const { return m_impl->context != EGL_NO_CONTEXT; }

	bool ContextLoan::acquire()
	{
		return lent() && eglMakeCurrent(m_impl->display, m_impl->draw, m_impl->read, m_impl->context) == EGL_TRUE;
	}

	void ContextLoan::release()
	{
		if (lent() && eglGetCurrentContext() == m_impl->context)
		{
			eglWaitClient();
			eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
		}
	}
}
