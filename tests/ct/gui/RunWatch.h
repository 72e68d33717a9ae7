#pragma once

// A watch on the GUI thread over a panel's run: a timer ticking every 20 ms measures the longest pause of
// the event loop while the run goes on, and may press the window's Cancel (a real click) once the run has
// gone on for a while.

#include "host/gui/GuiProgress.h"
#include "host/gui/GuiThread.h"
#include "host/gui/MainWindowBase.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace Ostrelan::GuiTest
{
	class RunWatch
	{
	public:
		/// Starts ticking. With `cancelAfterMs` > 0, Cancel is clicked on the first tick that comes that
		/// long after the first tick that saw the run going.
		explicit RunWatch(MainWindowBase& window, int cancelAfterMs = 0)
			: m_window(window)
			, m_cancelAfterMs(cancelAfterMs)
		{
			m_last = Clock::now();
			m_timer.setInterval(20);
			QObject::connect(&m_timer, &QTimer::timeout, [this]() { tick(); });
			m_timer.start();
		}

		void stop() { m_timer.stop(); }

		/// The longest pause of the event loop that ended while the run was going (ms).
		double longestGapMs() const { return m_longest; }
		/// Ticks that came while the run was going.
		int ticksDuringRun() const { return m_ticksDuringRun; }
		bool cancelPressed() const { return m_cancelPressed; }
		/// Ticks during the run that saw the host's GL context lent to a worker thread: the work was off
		/// the GUI thread while the GUI thread's event loop turned.
		int ticksWithWorkOffTheGuiThread() const { return m_ticksOffThread; }

	private:
		using Clock = std::chrono::steady_clock;

		void tick()
		{
			const Clock::time_point now = Clock::now();
			const double gap = std::chrono::duration<double, std::milli>(now - m_last).count();
			m_last = now;
			if (!m_window.runningAlgorithm())
				return;
			m_ticksOffThread += GuiThread::contextLent();
			if (m_ticksDuringRun++ == 0)
				m_runSeen = now;
			else
				m_longest = std::max(m_longest, gap);
			if (m_cancelAfterMs > 0 && !m_cancelPressed &&
				now - m_runSeen >= std::chrono::milliseconds(m_cancelAfterMs))
			{
				m_cancelPressed = true;
				QTest::mouseClick(m_window.progress()->cancelButton(), Qt::LeftButton);
			}
		}

		MainWindowBase& m_window;
		int m_cancelAfterMs = 0;
		QTimer m_timer;
		Clock::time_point m_last;
		Clock::time_point m_runSeen;
		double m_longest = 0.0;
		int m_ticksDuringRun = 0;
		int m_ticksOffThread = 0;
		bool m_cancelPressed = false;
	};
}
