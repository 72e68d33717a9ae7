#include "ImageMathTestUtils.h"

#include "host/core/Log.h"
#include "host/imagemath/StashTpl.h"
#include "host/imagemath/StashVariable.h"
#include "host/lib/Selection.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace
{
	/// Frames f = 0, 1, 2 of three pixels each holding f + 1 (so a frame's sum is 3 (f + 1)).
	void fillThreeFrames(SharedImageSet& set)
	{
		for (int f = 0; f < 3; ++f)
			set.add(makeImage<float>(3, 1, 1, 1, [f](size_t) { return f + 1.0; }));
	}
}

TEST(ImageMathPublicCalls, SumOverAnExplicitFrameSelection)
{
	SharedImageSet set;
	fillThreeFrames(set);
	// The set's own selection does not limit a reduction.
	set.setSelection(Selection({2}));
	const Array<const SharedImageSet> leaf(&set);
	EXPECT_EQ(leaf.sum()[0], 18.0);
	EXPECT_EQ(leaf.sum(Selection())[0], 18.0);
	EXPECT_EQ(leaf.sum(Selection({1}))[0], 6.0);
	EXPECT_EQ(leaf.pow2().sum(Selection({0, 2}))[0], 3.0 + 27.0);
	// Frames beyond the set take no part.
	EXPECT_EQ(leaf.sum(Selection({0, 7}))[0], 3.0);
}

TEST(ImageMathPublicCalls, TryAssignTellsWhetherItWrote)
{
	SharedImageSet set;
	fillThreeFrames(set);
	SharedImageSet other;
	for (int f = 0; f < 2; ++f)
		other.add(makeImage<float>(3, 1, 1, 1, [](size_t) { return 5.0; }));
	Array<SharedImageSet> target(&set);
	EXPECT_TRUE(target.tryAssign(Array<const SharedImageSet>(&set) * 2.0));
	EXPECT_EQ(valueAt<float>(set.getShared(2), 0), 6.0);

	// Two frames cannot be written into three: refused, logged, nothing written.
	LogRecorder rec(0);
	EXPECT_FALSE(target.tryAssign(Array<const SharedImageSet>(&other)));
	EXPECT_TRUE(rec.contains(4, "ImageMath", ""));
	for (int f = 0; f < 3; ++f)
		EXPECT_EQ(valueAt<float>(set.getShared(f), 1), 2.0 * (f + 1)) << f;
}

TEST(ImageMathPublicCalls, StashAndStoreRule)
{
	// Each pixel's two channels (3, 4) read once and normalised to unit length.
	auto image = makeImage<float>(2, 1, 1, 2, [](size_t i) { return i % 2 == 0 ? 3.0 : 4.0; });
	auto out = makeImage<float>(2, 1, 1, 2, [](size_t) { return 0.0; });
	const StashVariable<double> v(2);
	const auto unit = v / v.pow2().channelSum().sqrt().channelSwizzle({0, 0});
	Array<SharedImage> target(out.get());
	ASSERT_TRUE(target.tryAssign(stash(Array<const SharedImage>(image.get()), unit)));
	EXPECT_FLOAT_EQ(float(valueAt<float>(out, 0)), 0.6f);
	EXPECT_FLOAT_EQ(float(valueAt<float>(out, 3)), 0.8f);

	EXPECT_EQ(ImageMath::storeValue<uint8_t>(300.0), 44);
	EXPECT_EQ(ImageMath::storeValue<int16_t>(-2.5), -3);
}
