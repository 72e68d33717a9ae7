#pragma once

// A watch on the GUI thread over a panel's run: a timer ticking every 20 ms counts the turns of the event
// loop while the run goes on and its work is off the GUI thread, and may press the window's Cancel (a real
// click) once the run has gone on for a while. Tests check counts of turns, not the pauses between them:
// how long a pause lasts depends on the machine's load, whether the loop turns at all does not.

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
		/// Ticks with the work off the GUI thread that come before Cancel is clicked: a window whose loop
		/// turns while the work goes on shows at least this many before the run is cancelled.
		static constexpr int kTicksBeforeCancel = 5;

		/// Starts ticking. With `cancelAfterMs` > 0, Cancel is clicked on the first tick that comes that
		/// long after the first tick that saw the run going, once kTicksBeforeCancel ticks have seen the
		/// work off the GUI thread (on a loaded machine the ticks come seldom; the run waits for them).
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

		/// The longest pause of the event loop that ended while the run was going (ms), for the test's
		/// output only: it depends on the machine's load.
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
			if (m_cancelAfterMs > 0 && !m_cancelPressed && m_ticksOffThread >= kTicksBeforeCancel &&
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
