#include "app/TerminalProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace Ostrelan::App
{
	namespace
	{
		constexpr int kBarWidth = 30;
	}

	TerminalProgress::TerminalProgress(std::ostream& out, bool interactive)
		: m_out(out)
		, m_interactive(interactive)
	{
	}

	void TerminalProgress::onTaskAdded(Task* task)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_tasks.empty())
		{
			m_start = std::chrono::steady_clock::now();
			m_lastDraw = m_start;
			m_lastTenth = -1;
			m_lastFraction = 0.0;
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
			line << std::fixed << std::setprecision(1) << task->text() << ": done in " << elapsedSeconds() << " s";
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

	double TerminalProgress::elapsedSeconds() const
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
	}

	void TerminalProgress::draw(bool force)
	{
		if (m_tasks.empty())
			return;
		const double fraction = overallFraction();
		const auto now = std::chrono::steady_clock::now();
		if (m_interactive)
		{
			if (!force && now - m_lastDraw < std::chrono::milliseconds(100))
				return;
			m_lastDraw = now;
			const int filled = int(fraction * kBarWidth + 0.5);
			std::ostringstream line;
			line << "\r\033[K[" << std::string(filled, '#') << std::string(kBarWidth - filled, ' ') << "] " << std::setw(3)
				 << int(fraction * 100.0) << " % " << std::fixed << std::setprecision(1) << std::setw(6) << elapsedSeconds()
				 << " s" << timeLeft(fraction) << "  " << m_tasks.front()->text();
			if (m_tasks.size() > 1 && !m_tasks.back()->text().empty() && m_tasks.back()->text() != m_tasks.front()->text())
				line << " / " << m_tasks.back()->text();
			m_out << line.str();
			m_out.flush();
			m_lineOpen = true;
			return;
		}
		// A line at every tenth, and at least every ten seconds while something moves. Nested tasks can
		// make the computed position step back briefly; the log only moves forward.
		const int tenth = int(fraction * 10.0);
		const bool stale = now - m_lastDraw >= std::chrono::seconds(10) && fraction > m_lastFraction;
		if (!force && tenth <= m_lastTenth && !stale)
			return;
		m_lastTenth = std::max(tenth, m_lastTenth);
		m_lastFraction = std::max(fraction, m_lastFraction);
		m_lastDraw = now;
		m_out << m_tasks.front()->text() << ": " << int(fraction * 100.0) << " % after " << std::fixed << std::setprecision(1)
			  << elapsedSeconds() << " s" << timeLeft(fraction) << "\n";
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
