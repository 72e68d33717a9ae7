#include "app/TerminalProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <utility>

namespace Ostrelan::App
{
	namespace
	{
		constexpr int kBarWidth = 30;
	}

	TerminalProgress::TerminalProgress(std::ostream& out, bool interactive, Clock clock)
		: m_out(out)
		, m_interactive(interactive)
		, m_clock(std::move(clock))
	{
	}

	void TerminalProgress::onTaskAdded(Task* task)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_tasks.empty())
		{
			m_start = now();
			m_lastDraw = m_start;
			m_lastTenth = -1;
			m_lastFraction = 0.0;
			m_lastCount = -1;
		}
		m_tasks.push_back(task);
		draw(m_tasks.size() == 1);
	}

	void TerminalProgress::onTaskUpdated(const Task*)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		draw(false);
	}

	void TerminalProgress::onTaskRemoved(Task* task)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = std::find(m_tasks.begin(), m_tasks.end(), task);
		if (it == m_tasks.end())
			return;
		const bool outermost = it == m_tasks.begin();
		if (outermost)
		{
			// The outermost task ends: its line is complete.
			std::ostringstream line;
			// After a cancel request the task ends whether or not the work was done; what became of it is the
			// caller's to say.
			line << std::fixed << std::setprecision(1) << task->text() << (wasCanceled() ? ": ended after " : ": done in ")
				 << elapsedSeconds() << " s";
			if (m_interactive)
				m_out << "\r\033[K" << line.str() << "\n";
			else
				m_out << line.str() << "\n";
			m_out.flush();
			m_lineOpen = false;
			m_tasks.clear();
			return;
		}
		m_tasks.erase(it, m_tasks.end());
		draw(false);
	}

	double TerminalProgress::overallFraction() const
	{
		double position = 0.0;
		double width = 1.0;
		for (const Task* t : m_tasks)
		{
			position += width * std::clamp(t->fraction(), 0.0, 1.0);
			if (t->numSteps() <= 0)
				break;
			// A nested task runs inside the current step of the task that encloses it.
			if (t->currentStep() >= t->numSteps())
				break;
			width /= t->numSteps();
		}
		return std::clamp(position, 0.0, 1.0);
	}

	const Progress::Task* TerminalProgress::openEndedTask() const
	{
		// The walk of overallFraction: the first task without steps ends the refinement; without a
		// fraction of its own either, nothing tells how far it is.
		for (const Task* t : m_tasks)
		{
			if (t->numSteps() <= 0)
				return t->fraction() > 0.0 ? nullptr : t;
			if (t->currentStep() >= t->numSteps())
				return nullptr;
		}
		return nullptr;
	}

	std::string TerminalProgress::countText(const Task* openEnded) const
	{
		if (!openEnded)
			return {};
		const std::string count = openEnded->currentStep() > 0 ? std::to_string(openEnded->currentStep()) + " done" : "";
		if (openEnded == m_tasks.front())
			return count.empty() ? "" : ": " + count;
		if (openEnded->text().empty() && count.empty())
			return {};
		return " / " + openEnded->text() + (openEnded->text().empty() || count.empty() ? "" : ": ") + count;
	}

	std::chrono::steady_clock::time_point TerminalProgress::now() const
	{
		return m_clock ? m_clock() : std::chrono::steady_clock::now();
	}

	double TerminalProgress::elapsedSeconds() const
	{
		return std::chrono::duration<double>(now() - m_start).count();
	}

	void TerminalProgress::draw(bool force)
	{
		// The position a run reaches while it stops (a caller closing its steps) is no progress: after a
		// cancel request the line stays as it was.
		if (m_tasks.empty() || wasCanceled())
			return;
		const double fraction = overallFraction();
		// While a task of unknown length runs, the position stands still for as long as it takes: the rate
		// so far tells nothing about the time left.
		const Task* openEnded = openEndedTask();
		const std::string left = openEnded ? std::string() : timeLeft(fraction);
		const auto time = now();
		if (m_interactive)
		{
			if (!force && time - m_lastDraw < std::chrono::milliseconds(100))
				return;
			m_lastDraw = time;
			const Task* front = m_tasks.front();
			const Task* back = m_tasks.back();
			const int filled = int(fraction * kBarWidth + 0.5);
			std::ostringstream line;
			line << "\r\033[K[" << std::string(filled, '#') << std::string(kBarWidth - filled, ' ') << "] ";
			// A task of unknown length that is the whole run has no position, only its count (below).
			if (openEnded == front)
				line << "      ";
			else
				line << std::setw(3) << int(fraction * 100.0) << " % ";
			line << std::fixed << std::setprecision(1) << std::setw(6) << elapsedSeconds()
				 << " s" << left << "  " << front->text() << countText(openEnded);
			if (back != front && back != openEnded && !back->text().empty() && back->text() != front->text())
				line << " / " << back->text();
			m_out << line.str();
			m_out.flush();
			m_lineOpen = true;
			return;
		}
		// A line at every tenth, and at least every ten seconds while the position or the count of a task
		// of unknown length moves. Nested tasks can make the computed position step back briefly; the log
		// only moves forward.
		const int tenth = int(fraction * 10.0);
		const int count = openEnded ? openEnded->currentStep() : -1;
		const bool moved = fraction > m_lastFraction || (openEnded && count != m_lastCount);
		const bool stale = time - m_lastDraw >= std::chrono::seconds(10) && moved;
		if (!force && tenth <= m_lastTenth && !stale)
			return;
		m_lastTenth = std::max(tenth, m_lastTenth);
		m_lastFraction = std::max(fraction, m_lastFraction);
		m_lastCount = count;
		m_lastDraw = time;
		// A task of unknown length that is the whole run has no position to print, only its count.
		const Task* front = m_tasks.front();
		m_out << front->text() << ": ";
		if (openEnded == front)
			m_out << (count > 0 ? std::to_string(count) + " done" : "working");
		else
			m_out << int(fraction * 100.0) << " %";
		m_out << " after " << std::fixed << std::setprecision(1) << elapsedSeconds() << " s" << left
			  << (openEnded == front ? "" : countText(openEnded)) << "\n";
		m_out.flush();
	}

	std::string TerminalProgress::timeLeft(double fraction) const
	{
		// The rate so far, once there is enough of it to go by.
		const double elapsed = elapsedSeconds();
		if (fraction < 0.02 || fraction >= 1.0 || elapsed < 1.0)
			return {};
		const double left = elapsed * (1.0 - fraction) / fraction;
		std::ostringstream text;
		text << ", about ";
		if (left < 60.0)
			text << int(std::ceil(left)) << " s left";
		else
			text << int(left / 60.0) << " min " << int(std::fmod(left, 60.0)) << " s left";
		return text.str();
	}
}
