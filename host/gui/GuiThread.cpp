#include "host/gui/GuiThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <EGL/egl.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace Ostrelan::GuiThread
{
	namespace
	{
		struct Kept
		{
			std::mutex mutex;
			bool keeping = false;
			std::vector<std::pair<QPointer<QObject>, std::function<void()>>> calls;
		};
		Kept& kept()
		{
			static Kept k;
			return k;
		}
		std::atomic<bool> g_lent{false};
	}

	bool contextLent() { return g_lent; }

	bool isCurrent()
	{
		const QCoreApplication* app = QCoreApplication::instance();
		return app && QThread::currentThread() == app->thread();
	}

	void call(QObject* context, std::function<void()> fn)
	{
		if (!fn)
			return;
		if (isCurrent())
		{
			fn();
			return;
		}
		{
			Kept& k = kept();
			std::lock_guard<std::mutex> lock(k.mutex);
			if (k.keeping)
			{
				k.calls.emplace_back(QPointer<QObject>(context), std::move(fn));
				return;
			}
		}
		if (context)
			QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
	}

	void beginKeeping()
	{
		Kept& k = kept();
		std::lock_guard<std::mutex> lock(k.mutex);
		k.keeping = true;
	}

	void runKept()
	{
		std::vector<std::pair<QPointer<QObject>, std::function<void()>>> calls;
		{
			Kept& k = kept();
			std::lock_guard<std::mutex> lock(k.mutex);
			k.keeping = false;
			calls.swap(k.calls);
		}
		for (auto& [context, fn] : calls)
			if (context)
				fn();
	}

	struct ContextLoan::Impl
	{
		EGLDisplay display = EGL_NO_DISPLAY;
		EGLContext context = EGL_NO_CONTEXT;
		EGLSurface draw = EGL_NO_SURFACE;
		EGLSurface read = EGL_NO_SURFACE;
	};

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
			g_lent = true;
	}

	ContextLoan::~ContextLoan()
	{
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
