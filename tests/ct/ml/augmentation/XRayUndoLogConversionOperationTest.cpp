/*
 * Converts float image sets with x → exp(-(x - lo) / (hi - lo)), where lo and hi are the extremes
 * of the whole set in original units, and compares the results with a plain loop and with
 * hand-worked numbers. Test sets come from makeSet or floatSet, runOn converts them in place and
 * hands the set back, and storedValues reads the pixels. Because the input is overwritten, a test
 * that needs the old values copies them before the run. The remaining tests cover refused pixel
 * types, null and empty sets, and the setting.
 */
#include "AugmentationTestUtils.h"

#include "ct/ml/augmentation/XRayUndoLogConversionOperation.h"

#include "host/ml/Exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::AugmentationTest;

namespace
{
	// Builds one row of pixels per inner vector, with channels interleaved: {0, 2.5, 10, 7.5} with
	// 2 channels is two pixels, 0 and 10 in channel 0, 2.5 and 7.5 in channel 1. The first frame
	// fixes the width, so there must be at least one frame and the others must be as long.
	std::shared_ptr<SharedImageSet> floatSet(const std::vector<std::vector<double>>& frames, int channels = 1)
	{
		const int w = int(frames.front().size()) / channels;
		return makeSet<float>(w, 1, 1, channels, int(frames.size()), [&](int f, size_t i) { return frames[size_t(f)][i]; });
	}
}

TEST(XRayUndoLogConversionOperation, MatchesPlainLoopOnFloatSets)
{
	for (const bool gpu : devices())
		for (const int slices : {3, 1})
			for (const int channels : {1, 3})
				for (const double scale : {1.0, 4.0})
				{
					SCOPED_TRACE(std::string(deviceName(gpu)) + " slices " + std::to_string(slices) + " channels " + std::to_string(channels) +
								 " scale " + std::to_string(scale));
					// Seeded anew in each combination, so a failing one can be rerun with the same
					// pixels.
					std::mt19937 random(5);
					auto set = makeSet<float>(7, 5, slices, channels, 2, [&](int, size_t) { return randomStored<float>(random); }, scale == 1.0 ? 0.0 : 1.5,
											  scale);
					const ImageDescriptor desc = set->get(0)->descriptor();
					std::vector<std::vector<double>> before{storedValues(*set, 0), storedValues(*set, 1)};
					// One range over both frames and all channels, in original units; a range per
					// frame or channel would give other results.
					double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
					for (const auto& frame : before)
						for (const double s : frame)
						{
							lo = std::min(lo, desc.storageToOriginal(s));
							hi = std::max(hi, desc.storageToOriginal(s));
						}

					XRayUndoLogConversionOperation op;
					const uint64_t drawsBefore = ImageMath::internal::assignGlCounts().rendered;
					runOn(op, set, gpu);
					// The draw counter must rise on the GPU and stand still on the CPU, so a quiet
					// fallback from one to the other fails here.
					EXPECT_EQ(ImageMath::internal::assignGlCounts().rendered > drawsBefore, gpu);
					for (int f = 0; f < 2; ++f)
					{
						const std::vector<double> after = storedValues(*set, f);
						for (size_t i = 0; i < after.size(); ++i)
						{
							const double x = desc.storageToOriginal(before[size_t(f)][i]);
							// The CPU result has to match bit for bit, so the order of the
							// arithmetic matters here: rearranging the formula could change the
							// last digit.
							const double expected = referenceStore<float>(desc.originalToStorage(std::exp((-1.0 * (x - lo)) / (hi - lo))));
							ASSERT_NEAR(after[i], expected, gpu ? 2e-6 * (1.0 + std::abs(expected)) : 0.0) << "frame " << f << " value " << i;
						}
					}
				}
}

TEST(XRayUndoLogConversionOperation, OneMinimumAndMaximumForTheWholeSet)
{
	const double e1 = 0.36787944117144233, half = 0.6065306597126334;
	for (const bool gpu : devices())
	{
		SCOPED_TRACE(deviceName(gpu));
		const double tol = gpu ? 1e-6 : 1e-7;
		XRayUndoLogConversionOperation op;
		// [2, 6]: the ends become 1 and e^-1, the midpoint e^-0.5.
		{
			auto set = runOn(op, floatSet({{2.0, 4.0, 6.0}}), gpu);
			const std::vector<double> v = storedValues(*set, 0);
			EXPECT_NEAR(v[0], 1.0, tol);
			EXPECT_NEAR(v[1], half, tol);
			EXPECT_NEAR(v[2], e1, tol);
		}
		// A constant set is left alone.
		EXPECT_EQ(storedValues(*runOn(op, floatSet({{3.0, 3.0, 3.0}}), gpu), 0), (std::vector<double>{3, 3, 3}));
		// Two channels: channel 1 lies strictly inside the range of channel 0.
		{
			// The shared range is 0 to 10, so 2.5 gives e^-0.25 and 7.5 gives e^-0.75. With a
			// range per channel, channel 1 would end at 1 and e^-1 instead.
			const std::vector<double> v = storedValues(*runOn(op, floatSet({{0.0, 2.5, 10.0, 7.5}}, 2), gpu), 0);
			EXPECT_NEAR(v[0], 1.0, tol);
			EXPECT_NEAR(v[2], e1, tol);
			EXPECT_NEAR(v[1], std::exp(-0.25), tol);
			EXPECT_NEAR(v[3], std::exp(-0.75), tol);
		}
		// Only the frame that holds the overall maximum reaches e^-1.
		{
			// The range is 0 to 10 across both frames: 5 gives e^-0.5 and the 1 in frame 1 gives
			// e^-0.1.
			auto set = runOn(op, floatSet({{0.0, 5.0}, {1.0, 10.0}}), gpu);
			EXPECT_NEAR(storedValues(*set, 0)[0], 1.0, tol);
			EXPECT_NEAR(storedValues(*set, 0)[1], half, tol);
			EXPECT_NEAR(storedValues(*set, 1)[0], std::exp(-0.1), tol);
			EXPECT_NEAR(storedValues(*set, 1)[1], e1, tol);
		}
		// The smallest range a float set can hold is not zero: it converts.
		{
			// lo is 0 and hi - lo equals tiny, so the quotient for the second pixel is exactly 1.
			// Treating a range below some epsilon as constant would break this.
			const double tiny = double(std::numeric_limits<float>::denorm_min());
			const std::vector<double> v = storedValues(*runOn(op, floatSet({{0.0, tiny}}), gpu), 0);
			EXPECT_NEAR(v[0], 1.0, tol);
			EXPECT_NEAR(v[1], e1, tol);
		}
	}
}

TEST(XRayUndoLogConversionOperation, NonFloatSetsAreRefusedUnchanged)
{
	forEachPixelType([&](auto tag) {
		using T = decltype(tag);
		if constexpr (!std::is_same_v<T, float>)
		{
			SCOPED_TRACE(pixelTypeName(pixelTypeOf<T>()));
			auto set = makeSet<T>(3, 2, 1, 1, 2, [](int f, size_t i) { return double(f * 10 + int(i)); });
			const std::vector<double> before = storedValues(*set, 1);
			XRayUndoLogConversionOperation op;
			try
			{
				runOn(op, set, false);
				// Records the failure without throwing, so the comparison after the catch block
				// still runs.
				ADD_FAILURE() << "no error";
			}
			catch (const ML::OperationException& e)
			{
				EXPECT_STREQ(e.what(), "Input image must be of type float for XRayUndoLogConversionOperation");
			}
			EXPECT_EQ(storedValues(*set, 1), before);
		}
	});
	// Nothing to check in a null or empty set.
	XRayUndoLogConversionOperation op;
	EXPECT_EQ(runOn(op, nullptr, false), nullptr);
	auto empty = std::make_shared<SharedImageSet>();
	EXPECT_EQ(runOn(op, empty, false), empty);
}

TEST(XRayUndoLogConversionOperation, TheSettingIsKeptButNotRead)
{
	XRayUndoLogConversionOperation op;
	Properties none;
	EXPECT_TRUE(op.configure(none));
	EXPECT_TRUE(op.undoLogConversion().value());
	Properties off;
	off.setParam("undo_log_conversion", false);
	EXPECT_TRUE(op.configure(off));
	EXPECT_FALSE(paramOf<bool>(op.configuration(), "undo_log_conversion"));
	// With the setting off, 1.0 in the range 0 to 1 still becomes e^-1.
	const std::vector<double> v = storedValues(*runOn(op, floatSet({{0.0, 1.0}}), false), 0);
	EXPECT_NEAR(v[1], 0.36787944117144233, 1e-7);

	// Copies and moves convert alike.
	XRayUndoLogConversionOperation copy(op), moved(std::move(copy));
	EXPECT_FALSE(moved.undoLogConversion().value());
	EXPECT_NEAR(storedValues(*runOn(moved, floatSet({{0.0, 1.0}}), false), 0)[1], 0.36787944117144233, 1e-7);
}
