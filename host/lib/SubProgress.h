#pragma once

#include "host/lib/Progress.h"

namespace Ostrelan
{
	/// A progress that maps the work of its tasks into a range [begin, end] of a task of another
	/// progress: a sub-task that is half done moves the outer task to begin + (end − begin)/2 of its
	/// work (Task::setFraction). resolution bounds how often the outer task is updated: only when the
	/// position has moved by at least 1/resolution of the range, or a sub-task has finished. Cancel
	/// requests of the outer task's progress reach the sub-tasks. The outer task must outlive this object.
	class SubProgress : public Progress
	{
	public:
		SubProgress(Progress::Task& outer, double begin, double end, int resolution = 100);

		bool wasCanceled(const Task* task = nullptr) const override;
		void onTaskUpdated(const Task* task) override;
		void onTaskRemoved(Task* task) override;

	private:
		void report(double subFraction, bool force);

		Progress::Task& m_outer;
		double m_begin;
		double m_end;
		int m_resolution;
		int m_lastReported = -1;
	};
}
