#pragma once

#include "host/lib/Progress.h"

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace Ostrelan::App
{
	/// Draws the host's progress tasks on a terminal as one bar with percentage, elapsed time, an estimate
	/// of the time left and the task's text. Nested tasks refine the position of the task that encloses
	/// them. On a terminal the line is redrawn in place (at most ten times a second); elsewhere (a log
	/// file, CI) a line is written when a task starts, at every tenth, at least every ten seconds while
	/// the position moves, and when it ends.
	class TerminalProgress : public Progress
	{
	public:
		TerminalProgress(std::ostream& out, bool interactive);

		void onTaskAdded(Task* task) override;
		void onTaskUpdated(const Task* task) override;
		void onTaskRemoved(Task* task) override;

	private:
		double overallFraction() const;
		void draw(bool force);
		double elapsedSeconds() const;
		/// ", about 12 s left" from the rate so far; empty while there is too little to go by.
		std::string timeLeft(double fraction) const;

		std::ostream& m_out;
		bool m_interactive;
		std::mutex m_mutex;
		std::vector<const Task*> m_tasks;
		std::chrono::steady_clock::time_point m_start;
		std::chrono::steady_clock::time_point m_lastDraw;
		int m_lastTenth = -1;
		double m_lastFraction = 0.0;
		bool m_lineOpen = false;
	};
}
