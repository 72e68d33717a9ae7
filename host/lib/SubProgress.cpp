/*
 * Maps the progress of an inner operation onto a slice of an outer task. computeWithin() puts a
 * SubProgress in place of the operation's own progress while it computes; task updates then pass
 * through report(), and cancel queries also ask the outer task.
 */
#include "host/lib/SubProgress.h"

#include "host/lib/Algorithm.h"

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	SubProgress::SubProgress(Progress::Task& outer, double begin, double end, int resolution)
		: m_outer(outer)
		, m_begin(begin)
		, m_end(end)
		, m_resolution(std::max(resolution, 1))
	{
	}

	bool SubProgress::wasCanceled(const Task* task) const
	{
		return Progress::wasCanceled(task) || m_outer.wasCanceled();
	}

	void SubProgress::report(double subFraction, bool force)
	{
		// With a range of 0.2 to 0.6 and resolution 100, a subFraction of 0.505 becomes step 50
		// and sets 0.2 + 0.4 · 50 / 100 = 0.4.
		const int quantised = int(std::floor(std::clamp(subFraction, 0.0, 1.0) * m_resolution));
		if (!force && quantised == m_lastReported)
			return;
		m_lastReported = quantised;
		m_outer.setFraction(m_begin + (m_end - m_begin) * double(quantised) / m_resolution);
	}

	void SubProgress::onTaskUpdated(const Task* task)
	{
		if (task)
			report(task->fraction(), false);
	}

	void SubProgress::onTaskRemoved(Task* task)
	{
		// Only a task that completed its steps fills the range; one removed early leaves the outer
		// task where it was.
		if (task && task->numSteps() > 0 && task->currentStep() >= task->numSteps())
			report(1.0, true);
	}

	namespace
	{
		int computeWith(Algorithm& operation, Progress* progress)
		{
			// Put back also when compute throws: the progress handed over may not outlive this call.
			struct Restore
			{
				Algorithm& operation;
				Progress* before;
				~Restore() { operation.setProgress(before); }
			} restore{operation, operation.progress()};
			operation.setProgress(progress);
			operation.compute();
			return operation.status();
		}
	}

	int computeWithin(Algorithm& operation, Progress::Task& task, double begin, double end)
	{
		SubProgress part(task, begin, end);
		return computeWith(operation, &part);
	}

	int computeWithin(Algorithm& operation, Progress::Task* task, double begin, double end)
	{
		if (!task)
			return computeWith(operation, nullptr);
		return computeWithin(operation, *task, begin, end);
	}
}
