/*
 * Each task hook hands its task on to the parent and does nothing without one, while a cancel
 * request counts from either level.
 */
#include "host/lib/NestedProgress.h"

namespace Ostrelan
{
	NestedProgress::NestedProgress(Progress* parent)
		: m_parent(parent)
	{
	}

	bool NestedProgress::wasCanceled(const Task* task) const
	{
		// The parent is asked only when this progress has no cancel request itself.
		return Progress::wasCanceled(task) || (m_parent && m_parent->wasCanceled(task));
	}

	void NestedProgress::onTaskAdded(Task* task)
	{
		if (m_parent)
			m_parent->onTaskAdded(task);
	}

	void NestedProgress::onTaskUpdated(const Task* task)
	{
		if (m_parent)
			m_parent->onTaskUpdated(task);
	}

	void NestedProgress::onTaskRemoved(Task* task)
	{
		if (m_parent)
			m_parent->onTaskRemoved(task);
	}

	void NestedProgress::onTaskRequestsThreadSafety(Task* task)
	{
		if (m_parent)
			m_parent->onTaskRequestsThreadSafety(task);
	}
}
