/*
 * Tests a convolution filter wrapped in a least-recently-used cache. Small constant-valued sets go
 * through the cache, and exact log messages are counted to tell hits, additions and replacements
 * apart, so the recorder has to exist before the first run that is counted. Evicted keys are
 * compared as addresses of the input sets, while a changed selection, kernel or pixel buffer
 * outdates the entry kept for a set. Running the filter needs a current GL context, which each
 * test asserts first.
 */
#include "tests/ct/CircularScanTestUtils.h"

#include "ct/reconstruction/fdk/LRUCacheMixin.h"
#include "ct/reconstruction/operators/ConvolutionFilter.h"
#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	using Cache = LRUCacheMixin<ConvolutionFilter>;

	std::unique_ptr<SharedImageSet> makeSet(double value)
	{
		ScanTest::CircularScan scan;
		scan.frames = 2;
		scan.width = 8;
		scan.height = 2;
		return scan.makeProjections([value](int, int, int) { return value; });
	}

	/// Filters the set through the cache; the filtered set handed out (owned by out).
	SharedImageSet* run(Cache& cache, SharedImageSet& set, DataList& out)
	{
		DataList in(std::vector<Data*>{&set});
		// A fatal ASSERT cannot be used in a function that returns a value, so a failed run is
		// recorded here and the function still returns.
		EXPECT_EQ(cache.runBlock(in, out), Status::Success);
		return out.getImage();
	}

	size_t count(const LogRecorder& log, const std::string& text)
	{
		size_t n = 0;
		for (const Log::Record& r : log.records())
			n += r.text == text ? 1 : 0;
		return n;
	}
}

TEST(FilterCache, LeastRecentlyUsedEviction)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	auto a = makeSet(1.0), b = makeSet(2.0), c = makeSet(3.0);
	const std::unique_ptr<GlImage> kernel = GlImage::createKernel({0.5f, 1.0f, 0.5f});
	Cache cache(*a, kernel.get());
	cache.setCacheSize(2);
	std::vector<const SharedImageSet*> evicted;
	SignalReceiver receiver;
	cache.signalEvicted.connect(&receiver, [&](const Cache::Key& key) { evicted.push_back(key); });

	LogRecorder log;
	// One list per run keeps the earlier outputs alive, so that first and again can be compared
	// later.
	DataList o1, o2, o3, o4, o5;
	SharedImageSet* first = run(cache, *a, o1);
	run(cache, *b, o2);
	// This hit makes a the more recently used entry. With room for two, adding c must then evict
	// b, although a was inserted first.
	SharedImageSet* again = run(cache, *a, o3);
	EXPECT_EQ(count(log, "Found result in cache"), 1u);
	EXPECT_TRUE(log.contains(2, "CT.Pipeline.LRUCacheDecoratorBlock", "Found result in cache"));
	ASSERT_NE(first, nullptr);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(again->get(0), first->get(0)) << "the cached images are handed out again";
	// Interior value: 0.5 + 1 + 0.5 times the set's value.
	again->get(0)->syncMem();
	EXPECT_NEAR(again->get(0)->mem()->valueDouble(3), 2.0, 1e-6);

	run(cache, *c, o4);
	EXPECT_EQ(evicted, (std::vector<const SharedImageSet*>{b.get()}));
	EXPECT_EQ(cache.cacheEntries(), 2);
	// What was handed out stays usable after its entry is gone.
	cache.clearCache();
	EXPECT_EQ(evicted.size(), 1u) << "clearing announces nothing";
	EXPECT_NEAR(again->get(0)->mem()->valueDouble(3), 2.0, 1e-6);
	run(cache, *a, o5);
	// The four additions are a, b, c and, after clearing, a again; the hit on a added nothing.
	EXPECT_EQ(count(log, "Adding result to cache"), 4u);
}

TEST(FilterCache, ChangesOutdateEntries)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	auto a = makeSet(1.0);
	const std::unique_ptr<GlImage> kernel = GlImage::createKernel({1.0f});
	const std::unique_ptr<GlImage> other = GlImage::createKernel({2.0f});
	Cache cache(*a, kernel.get());
	LogRecorder log;
	DataList o1, o2, o3, o4, o5;
	run(cache, *a, o1);
	a->setSelection(Selection(std::vector<int>{1}));
	run(cache, *a, o2);
	EXPECT_EQ(count(log, "Overriding outdated result"), 1u);
	// The outdated entry is replaced under its key, so the count stays at one.
	EXPECT_EQ(cache.cacheEntries(), 1);
	// A new kernel outdates the entry too.
	cache.setKernel(other.get());
	SharedImageSet* doubled = run(cache, *a, o3);
	EXPECT_EQ(count(log, "Overriding outdated result"), 2u);
	doubled->get(1)->syncMem();
	EXPECT_NEAR(doubled->get(1)->mem()->valueDouble(3), 2.0, 1e-6);
	// So does a change of the pixels.
	a->get(1)->setDirtyMem();
	run(cache, *a, o4);
	EXPECT_EQ(count(log, "Overriding outdated result"), 3u);
	// Nothing changed since the previous run, so this is the first hit in this log.
	run(cache, *a, o5);
	EXPECT_EQ(count(log, "Found result in cache"), 1u);

	// A set deleted and another made in its place is never served the old result.
	auto b = makeSet(5.0);
	// Kept only for comparison; it is not dereferenced once b is gone.
	const SharedImageSet* address = b.get();
	DataList p1, p2;
	run(cache, *b, p1);
	b.reset();
	auto c = makeSet(7.0);
	// The allocator decides whether the address is reused, so the check applies only when it is.
	if (c.get() == address)
	{
		run(cache, *c, p2);
		EXPECT_EQ(count(log, "Overriding outdated result"), 4u);
	}
}

TEST(FilterCache, SizeAndFailures)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	auto a = makeSet(1.0);
	Cache cache(*a, nullptr);
	LogRecorder log;
	cache.setCacheSize(0);
	cache.setCacheSize(-3);
	// Both 0 and -3 are raised to 1, with one message each.
	EXPECT_EQ(count(log, "Nonpositive cache size requested, using 1 instead"), 2u);
	EXPECT_EQ(cache.cacheCapacity(), 1u);
	// Without a kernel the filter fails and nothing is cached.
	DataList in(std::vector<Data*>{a.get()}), out;
	EXPECT_EQ(cache.runBlock(in, out), Status::Failure);
	EXPECT_EQ(cache.cacheEntries(), 0);
	// A clone filters without caching.
	const std::unique_ptr<GlImage> kernel = GlImage::createKernel({1.0f});
	cache.setKernel(kernel.get());
	std::unique_ptr<LinearOperator> clone = cache.clone();
	EXPECT_EQ(dynamic_cast<Cache*>(clone.get()), nullptr);
}
