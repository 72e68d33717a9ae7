#pragma once

#include "host/lib/Progress.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace Ostrelan::App
{
	/// Draws the host's progress tasks on a terminal as one bar with percentage, elapsed time, an estimate
	/// of the time left and the task's text. Nested tasks refine the position of the task that encloses
	/// them. A task of unknown length (no steps, no fraction: a search counting its evaluations) cannot
	/// refine it: while one runs the line shows its count ("12 done") and no estimate, since the position
	/// stands still however long it takes. On a terminal the line is redrawn in place (at most ten times a
	/// second); elsewhere (a log file, CI) a line is written when a task starts, at every tenth, at least
	/// every ten seconds while the position or the count moves, and when it ends. After a cancel request
	/// nothing more is drawn until the outermost task ends ("ended after", not "done in").
	class TerminalProgress : public Progress
	{
	public:
		using Clock = std::function<std::chrono::steady_clock::time_point()>;

		/// `clock` replaces the steady clock (tests); empty for the steady clock.
		TerminalProgress(std::ostream& out, bool interactive, Clock clock = {});

		void onTaskAdded(Task* task) override;
		void onTaskUpdated(const Task* task) override;
		void onTaskRemoved(Task* task) override;

	private:
		double overallFraction() const;
		/// The first task of unknown length that the position reaches down to, or null.
		const Task* openEndedTask() const;
		/// How far a task of unknown length is: " / its text: 12 done" (": 12 done" for the outermost task);
		/// empty without one.
		std::string countText(const Task* openEnded) const;
		void draw(bool force);
		std::chrono::steady_clock::time_point now() const;
		double elapsedSeconds() const;
		/// ", about 12 s left" from the rate so far; empty while there is too little to go by.
		std::string timeLeft(double fraction) const;

		std::ostream& m_out;
		bool m_interactive;
		Clock m_clock;
		std::mutex m_mutex;
		std::vector<const Task*> m_tasks;
		std::chrono::steady_clock::time_point m_start;
		std::chrono::steady_clock::time_point m_lastDraw;
		int m_lastTenth = -1;
		double m_lastFraction = 0.0;
		/// The count of the task of unknown length at the last line written (log form).
		int m_lastCount = -1;
		bool m_lineOpen = false;
	};
}
