#pragma once

#include "host/lib/Progress.h"

namespace Ostrelan
{
	/// A progress that passes every report of its tasks on to a parent progress (when it has one), and
	/// that sees the parent's cancel request. Derived classes override a hook to watch the reports and
	/// call the base hook to pass them on; the reports arrive synchronously on the thread that changes
	/// the task.
	class NestedProgress : public Progress
	{
	public:
		explicit NestedProgress(Progress* parent = nullptr);

		void setParentProgress(Progress* parent) { m_parent = parent; }
		Progress* parentProgress() const { return m_parent; }

		bool wasCanceled(const Task* task = nullptr) const override;
		void onTaskAdded(Task* task) override;
		void onTaskUpdated(const Task* task) override;
		void onTaskRemoved(Task* task) override;
		void onTaskRequestsThreadSafety(Task* task) override;

	private:
		Progress* m_parent = nullptr;
	};
}
