/*
 * Runs queued tasks on a fixed set of threads. push adds to m_tasks under m_mutex and wakes one
 * worker; workerLoop takes tasks from the front and runs them outside the lock. join sets
 * m_stopped, wakes the workers and waits until they have emptied the queue.
 */
#include "host/core/ThreadPool.h"

#include <algorithm>

namespace Ostrelan::Threading
{
	namespace
	{
		std::atomic<uint64_t> g_totalTasksRun{0};
	}

	ThreadPool::ThreadPool(size_t n)
	{
		const size_t count = std::max<size_t>(1, n);
		m_workers.reserve(count);
		for (size_t i = 0; i < count; ++i)
			m_workers.emplace_back([this] { workerLoop(); });
	}

	ThreadPool::~ThreadPool() { join(); }

	uint64_t ThreadPool::totalTasksRun() { return g_totalTasksRun.load(); }

	void ThreadPool::push(std::function<void()> task)
	{
		{
			std::lock_guard lock(m_mutex);
			if (m_stopped)
				throw std::runtime_error("Called enqueue() on stopped ThreadPool");
			m_tasks.push(std::move(task));
		}
		m_taskAvailable.notify_one();
	}

	void ThreadPool::workerLoop()
	{
		for (;;)
		{
			std::function<void()> task;
			{
				std::unique_lock lock(m_mutex);
				m_taskAvailable.wait(lock, [this] { return m_stopped || !m_tasks.empty(); });
				// A stopped pool still drains its queue before its threads end.
				if (m_tasks.empty())
					return;
				task = std::move(m_tasks.front());
				m_tasks.pop();
				// Counted under the same lock as the pop: otherwise waitUntilFinished could see an
				// empty queue and m_running at 0 while this task has yet to run.
				++m_running;
			}
			// The packaged task stores any exception in its future; nothing escapes here.
			task();
			// Drops the task's captures before m_running falls, so they are released by the time
			// waitUntilFinished reports true.
			task = nullptr;
			m_tasksRun.fetch_add(1);
			g_totalTasksRun.fetch_add(1);
			{
				std::lock_guard lock(m_mutex);
				--m_running;
				if (m_running == 0 && m_tasks.empty())
					m_allDone.notify_all();
			}
		}
	}

	void ThreadPool::join()
	{
		// Serialises concurrent joins (a call of join racing the destructor's).
		std::lock_guard joinLock(m_joinMutex);
		if (m_joined)
			return;
		{
			std::lock_guard lock(m_mutex);
			m_stopped = true;
		}
		m_taskAvailable.notify_all();
		for (auto& worker : m_workers)
			if (worker.joinable())
				worker.join();
		m_joined = true;
	}

	bool ThreadPool::waitUntilFinished(std::chrono::milliseconds timeout)
	{
		std::unique_lock lock(m_mutex);
		return m_allDone.wait_for(lock, timeout, [this] { return m_running == 0 && m_tasks.empty(); });
	}
}
