/*
 * Carries reports from a running operation to the display side and a cancel request back. A task
 * passes its opening, its changes and its end to the hooks of its progress, which do nothing
 * unless overridden, while the operation polls the cancel flag through the task. Closing,
 * destroying and overwriting a task share one path guarded by the open flag, so each reported
 * opening gets at most one removal.
 */
#include "host/lib/Progress.h"

#include <algorithm>
#include <utility>

namespace Ostrelan
{
	bool Progress::wasCanceled(const Task*) const
	{
		return m_canceled;
	}

	void Progress::onTaskAdded(Task*) {}
	void Progress::onTaskUpdated(const Task*) {}
	void Progress::onTaskRemoved(Task*) {}
	void Progress::onTaskRequestsThreadSafety(Task*) {}

	Progress::Task::Task(Progress* progress, int steps, std::string text)
		: m_progress(progress)
		, m_text(std::move(text))
		, m_steps(std::max(steps, 0))
		, m_open(true)
	{
		// Reported last, when text and steps are set and the hook can read them; displayUpdates is
		// still false here.
		if (m_progress)
			m_progress->onTaskAdded(this);
	}

	Progress::Task::~Task()
	{
		close();
	}

	Progress::Task::Task(Task&& other) noexcept
		: displayUpdates(other.displayUpdates)
		, m_progress(other.m_progress)
		, m_text(std::move(other.m_text))
		, m_steps(other.m_steps)
		, m_current(other.m_current)
		, m_fraction(other.m_fraction)
		, m_open(other.m_open)
	{
		// The progress knows the task by its address: the hand-over is reported as a removal of the old
		// object and an addition of the new one.
		if (m_open && m_progress)
		{
			m_progress->onTaskRemoved(&other);
			m_progress->onTaskAdded(this);
		}
		// An emptied source reports no second removal when it is destroyed.
		other.m_open = false;
		other.m_progress = nullptr;
	}

	Progress::Task& Progress::Task::operator=(Task&& other) noexcept
	{
		// Without this test, a self-assignment would close the running task.
		if (this == &other)
			return *this;
		close();
		displayUpdates = other.displayUpdates;
		m_progress = other.m_progress;
		m_text = std::move(other.m_text);
		m_steps = other.m_steps;
		m_current = other.m_current;
		m_fraction = other.m_fraction;
		m_open = other.m_open;
		if (m_open && m_progress)
		{
			m_progress->onTaskRemoved(&other);
			m_progress->onTaskAdded(this);
		}
		other.m_open = false;
		other.m_progress = nullptr;
		return *this;
	}

	void Progress::Task::close()
	{
		if (!m_open)
			return;
		// Cleared before the hook runs, so a nested close() returns at once.
		m_open = false;
		if (m_progress)
			m_progress->onTaskRemoved(this);
	}

	void Progress::Task::notifyUpdated()
	{
		if (m_open && m_progress)
			m_progress->onTaskUpdated(this);
	}

	void Progress::Task::setText(const std::string& text)
	{
		m_text = text;
		notifyUpdated();
	}

	void Progress::Task::setSteps(int current, int steps)
	{
		m_steps = std::max(steps, 0);
		m_current = current;
		// A negative value hands fraction() back to the step position.
		m_fraction = -1.0;
		notifyUpdated();
	}

	void Progress::Task::setCurrentStep(int step)
	{
		m_current = step;
		m_fraction = -1.0;
		notifyUpdated();
	}

	void Progress::Task::incrementStep(int increment)
	{
		setCurrentStep(m_current + increment);
	}

	double Progress::Task::fraction() const
	{
		if (m_fraction >= 0.0)
			return m_fraction;
		if (m_steps <= 0)
			return 0.0;
		// Step 3 of 4 gives 0.75; step 5 of 4 is held at 1.
		return std::clamp(double(m_current) / double(m_steps), 0.0, 1.0);
	}

	void Progress::Task::setFraction(double fraction)
	{
		m_fraction = std::clamp(fraction, 0.0, 1.0);
		notifyUpdated();
	}

	bool Progress::Task::wasCanceled() const
	{
		return m_progress && m_progress->wasCanceled(this);
	}

	void Progress::Task::requestThreadSafety()
	{
		if (m_open && m_progress)
			m_progress->onTaskRequestsThreadSafety(this);
	}
}
