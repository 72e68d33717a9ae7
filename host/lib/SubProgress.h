#pragma once

#include "host/lib/Progress.h"

namespace Ostrelan
{
	class Algorithm;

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

	/// Runs `operation.compute()` as the part [begin, end] of `task`: the operation reports to a SubProgress
	/// over that range, so the outer bar moves inside it and a cancel of the outer progress stops the
	/// operation. The operation's progress is put back to what it was afterwards, so that it never points at
	/// the SubProgress once it is gone. Returns the operation's status (Algorithm::Cancelled after a cancel).
	int computeWithin(Algorithm& operation, Progress::Task& task, double begin, double end);
	/// The same for an optional task: without one the operation computes without progress.
	int computeWithin(Algorithm& operation, Progress::Task* task, double begin, double end);
}
