/*
 * Adds a one-channel image set onto a single channel of a two-channel set through a swizzled view,
 * and checks that the other channel keeps its exact bits. Both sets are built from the same
 * formula, snapshotted to memory, modified, then read back and compared with a plain loop. The
 * same check runs with and without GL images, and the render counter shows which path did the
 * work.
 */
#include "ImageMathTestUtils.h"

#include "host/imagemath/GlEvaluation.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace ChannelAddTest
{
	namespace
	{
		/// Two frames of 4 x 3 pixels with the given channel count; value (frame, element i) = base + 10·frame + i·0.37.
		std::unique_ptr<SharedImageSet> makeSet(int channels, double base, bool onGpu)
		{
			auto set = std::make_unique<SharedImageSet>();
			for (int f = 0; f < 2; ++f)
			{
				set->add(makeImage<float>(4, 3, 1, channels, [f, base](size_t i) { return base + 10.0 * f + 0.37 * double(i); }));
				if (onGpu)
				{
					EXPECT_NE(set->get(f)->gl(), nullptr);
				}
			}
			return set;
		}

		std::vector<float> frameValues(const SharedImageSet& set, int frame)
		{
			// The reference cast throws std::bad_cast if the frame's memory is not float.
			const auto& img = dynamic_cast<const TypedImage<float>&>(*set.get(frame)->sharedMem());
			return std::vector<float>(img.pointer(), img.pointer() + img.size());
		}

		/// Adds 0.5·P to channel 1 of L and checks it against a plain loop; channel 0 must stay bit-identical.
		void checkAddToChannelOne(bool onGpu)
		{
			auto L = makeSet(2, 1.0, onGpu);
			auto P = makeSet(1, -3.0, onGpu);
			std::vector<std::vector<float>> before = {frameValues(*L, 0), frameValues(*L, 1)};
			// The counter is cumulative, so only the difference across tryAdd counts: one render
			// per frame on the GPU, none on the CPU.
			const uint64_t rendered = internal::assignGlCounts().rendered;

			Array<SharedImageSet> l(L.get()), p(P.get());
			EXPECT_TRUE(l.channelSwizzle({1}).tryAdd(Scalar<float>(0.5f) * p));

			EXPECT_EQ(internal::assignGlCounts().rendered - rendered, onGpu ? 2u : 0u);
			for (int f = 0; f < 2; ++f)
			{
				const std::vector<float> after = frameValues(*L, f);
				const std::vector<float> q = frameValues(*P, f);
				for (size_t px = 0; px < q.size(); ++px)
				{
					EXPECT_EQ(std::memcmp(&after[2 * px], &before[f][2 * px], sizeof(float)), 0) << "channel 0 changed at " << px;
					// Channels are interleaved, so pixel px has channel 1 at 2 * px + 1. Frame 0,
					// pixel 0: 1.37 + 0.5 * -3.0 = -0.13.
					EXPECT_NEAR(after[2 * px + 1], before[f][2 * px + 1] + 0.5 * q[px], 1e-5) << "frame " << f << " pixel " << px;
				}
			}
		}
	}

	TEST(ImageMathChannelAdd, OnlyTheViewsChannelIsWrittenOnTheGpu)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		checkAddToChannelOne(true);
	}

	TEST(ImageMathChannelAdd, OnlyTheViewsChannelIsWrittenOnTheCpu)
	{
		checkAddToChannelOne(false);
	}

	TEST(ImageMathChannelAdd, ChannelBeyondTheTargetIsRefusedAndNothingChanges)
	{
		for (bool onGpu : {true, false})
		{
			auto L = makeSet(2, 1.0, onGpu);
			auto P = makeSet(1, -3.0, onGpu);
			const std::vector<float> before = frameValues(*L, 0);
			Array<SharedImageSet> l(L.get()), p(P.get());
			// Index 2 is the first one past the target's channels 0 and 1.
			EXPECT_FALSE(l.channelSwizzle({2}).tryAdd(p));
			EXPECT_EQ(frameValues(*L, 0), before);
		}
	}
}
