#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace Ostrelan::Threading
{
	/// A fixed set of worker threads that run queued tasks in queue order. Pool threads have no GL
	/// context. Tasks may start OpenMP teams of their own.
	///
	/// Life cycle: tasks are accepted until the pool is joined (join or the destructor); both run
	/// every task that was queued before they return. Queueing after that throws.
	class ThreadPool
	{
	public:
		/// Starts n worker threads (at least one).
		explicit ThreadPool(size_t n);
		/// Runs every queued task, then ends the threads.
		~ThreadPool();

		ThreadPool(const ThreadPool&) = delete;
		ThreadPool& operator=(const ThreadPool&) = delete;

		size_t numThreads() const { return m_workers.size(); }

		/// Queues f; the future delivers its result or its exception. Throws std::runtime_error
		/// "Called enqueue() on stopped ThreadPool" once the pool has been joined.
		template <typename F>
		auto enqueue(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>>;

		/// Stops accepting tasks, runs every queued task and ends the threads. Called twice, the
		/// second call does nothing.
		void join();

		/// Waits at most the given time until every queued task has run; true when they all have.
		/// Zero only looks. The pool keeps accepting tasks.
		bool waitUntilFinished(std::chrono::milliseconds timeout);

		/// Tasks this pool has run to their end (normally or with an exception).
		uint64_t tasksRun() const { return m_tasksRun.load(); }
		/// Tasks run by every pool of the process since it started.
		static uint64_t totalTasksRun();

	private:
		void push(std::function<void()> task);
		void workerLoop();

		std::vector<std::thread> m_workers;
		std::queue<std::function<void()>> m_tasks;
		std::mutex m_mutex;
		std::condition_variable m_taskAvailable;
		std::condition_variable m_allDone;
		size_t m_running = 0;
		bool m_stopped = false;
		bool m_joined = false;
		std::mutex m_joinMutex;
		std::atomic<uint64_t> m_tasksRun{0};
	};

	template <typename F>
	auto ThreadPool::enqueue(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>>
	{
		using Result = std::invoke_result_t<std::decay_t<F>>;
		auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(f));
		std::future<Result> future = task->get_future();
		push([task]() { (*task)(); });
		return future;
	}
}
