/*
 * Runs tasks on a lazily created pool and marks the executing thread for the length of each task,
 * so isPoolThread can answer without a lock.
 */
#include "host/imagemath/DispatchThread.h"

#include "host/core/Log.h"
#include "host/core/ThreadPool.h"

#include <exception>
#include <thread>

namespace Ostrelan::ImageMath::internal
{
	namespace
	{
		thread_local bool t_inPoolTask = false;
	}

	void dispatchThread(const std::function<void()>& task, std::unique_ptr<Threading::ThreadPool>& pool)
	{
		if (!pool)
		{
			// hardware_concurrency may return 0 when the count is unknown; one thread is used
			// then.
			const unsigned cores = std::thread::hardware_concurrency();
			pool = std::make_unique<Threading::ThreadPool>(cores > 0 ? cores : 1);
		}
		std::function<void()> copy = task;
		pool->enqueue([copy = std::move(copy)]() {
			t_inPoolTask = true;
			try
			{
				copy();
			}
			catch (const std::exception& e)
			{
				LOG_ERROR("ImageMath", "A frame evaluation task failed: " << e.what());
			}
			catch (...)
			{
				LOG_ERROR("ImageMath", "A frame evaluation task failed with an unknown exception.");
			}
			// Reached after a caught exception too, so the mark never outlasts its task.
			t_inPoolTask = false;
		});
	}

	bool isPoolThread()
	{
		return t_inPoolTask;
	}
}
