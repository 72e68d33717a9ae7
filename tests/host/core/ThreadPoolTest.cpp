#include "host/core/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

using Ostrelan::Threading::ThreadPool;
using namespace std::chrono_literals;

TEST(ThreadPool, DestructorRunsEveryQueuedTaskAfterAZeroWait)
{
	// The set evaluators queue their frames, wait 0 ms, ignore the answer and destroy the pool;
	// every frame must be written by then, although most tasks have not even started at the wait.
	for (size_t threads : {1u, 3u})
	{
		const int n = 200;
		std::atomic<int> done{0};
		const uint64_t totalBefore = ThreadPool::totalTasksRun();
		{
			auto pool = std::make_unique<ThreadPool>(threads);
			for (int i = 0; i < n; ++i)
				pool->enqueue([&done] {
					std::this_thread::sleep_for(100us);
					done.fetch_add(1);
				});
			pool->waitUntilFinished(0ms);
			pool.reset();
		}
		EXPECT_EQ(done.load(), n) << threads << " threads";
		EXPECT_GE(ThreadPool::totalTasksRun() - totalBefore, static_cast<uint64_t>(n));
	}
}

TEST(ThreadPool, EnqueueAfterJoinThrows)
{
	ThreadPool pool(2);
	std::atomic<int> done{0};
	for (int i = 0; i < 10; ++i)
		pool.enqueue([&done] { done.fetch_add(1); });
	pool.join();
	EXPECT_EQ(done.load(), 10);
	EXPECT_EQ(pool.tasksRun(), 10u);
	try
	{
		pool.enqueue([] {});
		FAIL() << "enqueue on a joined pool must throw";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_STREQ(e.what(), "Called enqueue() on stopped ThreadPool");
	}
	pool.join();  // a second join does nothing
}

TEST(ThreadPool, FuturesCarryResultsAndErrors)
{
	ThreadPool pool(0);  // at least one thread
	EXPECT_EQ(pool.numThreads(), 1u);
	auto value = pool.enqueue([] { return 6 * 7; });
	auto error = pool.enqueue([]() -> int { throw std::logic_error("Gain is zero"); });
	auto after = pool.enqueue([] { return std::string("still running"); });
	EXPECT_EQ(value.get(), 42);
	EXPECT_THROW(error.get(), std::logic_error);
	EXPECT_EQ(after.get(), "still running");  // a failing task does not stop the pool
}

TEST(ThreadPool, WaitUntilFinishedReportsWhetherAllTasksRan)
{
	ThreadPool pool(2);
	EXPECT_TRUE(pool.waitUntilFinished(0ms));  // nothing queued
	std::atomic<bool> release{false};
	pool.enqueue([&release] {
		while (!release.load())
			std::this_thread::sleep_for(1ms);
	});
	EXPECT_FALSE(pool.waitUntilFinished(0ms));
	release = true;
	EXPECT_TRUE(pool.waitUntilFinished(std::chrono::milliseconds(60000)));
	// Waiting does not stop the pool.
	EXPECT_EQ(pool.enqueue([] { return 1; }).get(), 1);
}

TEST(ThreadPool, TasksMayStartOpenMpTeams)
{
#ifndef _OPENMP
	GTEST_SKIP() << "built without OpenMP";
#else
	std::atomic<long> total{0};
	{
		ThreadPool pool(3);
		for (int t = 0; t < 6; ++t)
			pool.enqueue([&total] {
				long sum = 0;
#pragma omp parallel for reduction(+ : sum) num_threads(2)
				for (int i = 1; i <= 1000; ++i)
					sum += i;
				total.fetch_add(sum);
			});
	}
	EXPECT_EQ(total.load(), 6 * 500500L);
#endif
}
