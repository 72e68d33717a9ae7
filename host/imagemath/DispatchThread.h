#pragma once

#include <functional>
#include <memory>

namespace Ostrelan::Threading
{
	class ThreadPool;
}

namespace Ostrelan::ImageMath::internal
{
	/// Queues a copy of the task on the pool, creating the pool (one thread per core) in the holder on the
	/// first call. The caller may destroy its task right after the call; it waits for the pool and destroys
	/// it when all its tasks are queued. An exception leaving a task is logged, never lost silently.
	void dispatchThread(const std::function<void()>& task, std::unique_ptr<Threading::ThreadPool>& pool);

	/// True on a thread that is running a task queued by dispatchThread (such threads never touch GL).
	bool isPoolThread();
}
