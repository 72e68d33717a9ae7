/*
 * Tests the per-set component that measures the value range of each frame in original units and
 * keeps it until the frame changes. The helpers build one-row frames of a chosen pixel type and
 * write single pixels behind the component's back. With these the tests cover creation on first
 * use, the conversion from stored to original values, when a cached range is dropped, and how a
 * cloned set's component relates to its source.
 */
#include "host/core/Log.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/HistogramDataComponent.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using namespace Ostrelan;

namespace HistogramDataComponentTest
{
	namespace
	{
		template <typename T>
		std::shared_ptr<SharedImage> frameOf(const std::vector<double>& values)
		{
			auto image = TypedImage<T>::create(int(values.size()), 1);
			for (size_t i = 0; i < values.size(); ++i)
				(*image)[i] = T(values[i]);
			return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image)));
		}

		// Writes through this reference do not tell the frame that its pixels changed; call
		// setDirtyMem afterwards if they should be noticed. A T other than the frame's pixel type
		// throws std::bad_cast.
		template <typename T>
		T& at(SharedImage& frame, size_t i)
		{
			return dynamic_cast<TypedImage<T>&>(*frame.sharedMem())[i];
		}
	}

	TEST(HistogramDataComponent, CreatedOnFirstUseOncePerSet)
	{
		SharedImageSet set(frameOf<float>({1, 2}));
		EXPECT_EQ(set.components().get<HistogramDataComponent>(), nullptr);
		HistogramDataComponent& a = HistogramDataComponent::of(set);
		HistogramDataComponent& b = HistogramDataComponent::of(set);
		EXPECT_EQ(&a, &b);
		EXPECT_EQ(set.components().size(), 1);
		// The factory re-creates it for sets read from files.
		auto made = DataComponentFactory::get().create("HistogramDataComponent");
		EXPECT_NE(dynamic_cast<HistogramDataComponent*>(made.get()), nullptr);
	}

	TEST(HistogramDataComponent, RangeInOriginalUnitsOverEveryPixelAndChannel)
	{
		SharedImageSet set;
		set.add(frameOf<uint16_t>({40, 10, 30}));
		set.add(frameOf<float>({2.5f, std::numeric_limits<float>::quiet_NaN(), -1.5f}));
		set.add(frameOf<int8_t>({-3, 7}));
		// stored = (original + shift) · scale: shift 10, scale 2 gives originals 10, -5, 5.
		set.get(0)->setShift(10.0);
		set.get(0)->setScale(2.0);
		// A negative scale turns the order round: originals 3 and -7.
		set.get(2)->setScale(-1.0);
		HistogramDataComponent& h = HistogramDataComponent::of(set);
		EXPECT_EQ(h.minmaxOriginal(0), std::make_pair(-5.0, 10.0));
		EXPECT_EQ(h.minmaxOriginal(1), std::make_pair(-1.5, 2.5)) << "NaN is ignored";
		// The pair stays ordered low to high although the smallest stored value, -3, is the
		// largest original one.
		EXPECT_EQ(h.minmaxOriginal(2), std::make_pair(-7.0, 3.0));

		LogRecorder log;
		const auto missing = h.minmaxOriginal(3);
		// NaN is unequal to itself, so the pair cannot be compared with EXPECT_EQ.
		EXPECT_TRUE(std::isnan(missing.first) && std::isnan(missing.second));
		EXPECT_TRUE(log.contains(4, "HistogramDataComponent", "frame 3"));
	}

	TEST(HistogramDataComponent, CachedRangeFollowsChangesOfTheFrame)
	{
		SharedImageSet set;
		set.add(frameOf<float>({1, 5}));
		set.add(frameOf<float>({2, 3}));
		HistogramDataComponent& h = HistogramDataComponent::of(set);
		// This first query fills the cache; without it the unannounced write below would simply be
		// measured.
		ASSERT_EQ(h.minmaxOriginal(0), std::make_pair(1.0, 5.0));

		// Pixels written without announcement are not seen (the range is cached) ...
		at<float>(*set.get(0), 1) = 9.f;
		EXPECT_EQ(h.minmaxOriginal(0), std::make_pair(1.0, 5.0));
		// ... an announcement, also from another thread, drops the cached range.
		std::thread writer([&] { set.get(0)->setDirtyMem(); });
		// Joining first makes sure the announcement has happened before the range is asked for
		// again.
		writer.join();
		EXPECT_EQ(h.minmaxOriginal(0), std::make_pair(1.0, 9.0));
		// A new value mapping is a change too.
		set.get(0)->setScale(0.5);
		// The stored 1 and 9 are divided by the scale 0.5, giving 2 and 18.
		EXPECT_EQ(h.minmaxOriginal(0), std::make_pair(2.0, 18.0));
		// A replaced frame is measured afresh.
		ASSERT_TRUE(set.replace(1, frameOf<float>({-4, 0})));
		EXPECT_EQ(h.minmaxOriginal(1), std::make_pair(-4.0, 0.0));
	}

	TEST(HistogramDataComponent, CopiesStartEmptyAndCompareEqual)
	{
		SharedImageSet set(frameOf<float>({1, 5}));
		HistogramDataComponent& h = HistogramDataComponent::of(set);
		// The source is measured before cloning, so a range wrongly carried over to the copy could
		// exist at all.
		ASSERT_EQ(h.minmaxOriginal(0), std::make_pair(1.0, 5.0));
		auto copy = set.clone();
		HistogramDataComponent* copied = copy->components().get<HistogramDataComponent>();
		ASSERT_NE(copied, nullptr);
		// Equality holds here although the copy has not yet been asked for a range.
		EXPECT_TRUE(copied->equals(h));
		// The copy measures its own frames.
		at<float>(*copy->get(0), 0) = -2.f;
		copy->get(0)->setDirtyMem();
		EXPECT_EQ(copied->minmaxOriginal(0), std::make_pair(-2.0, 5.0));
		EXPECT_EQ(h.minmaxOriginal(0), std::make_pair(1.0, 5.0));
	}
}
