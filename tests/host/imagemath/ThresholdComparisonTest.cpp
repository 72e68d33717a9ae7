/*
 * Checks a less-than comparison of an image with a float threshold, cast to int and stored in
 * targets of various pixel types. The shared helper runs one assignment and recomputes each
 * expected 0 or 1 with a plain double comparison. One test drives it through nested type loops,
 * the other through edge values before checking how a target's scale acts on the mask.
 */
#include "ImageMathTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace
{
	template <typename In, typename Out>
	void checkPair(const std::vector<double>& input, float threshold)
	{
		auto src = makeImage<In>(int(input.size()), 1, 1, 1, [&](size_t i) { return input[i]; });
		// 7 is neither mask value, so a pixel the assignment skips fails the check.
		auto dst = makeImage<Out>(int(input.size()), 1, 1, 1, [](size_t) { return 7.0; });
		Array<SharedImage> target(dst.get());
		target = (Array<SharedImage, In>(src.get()) < threshold).template castTo<int>();
		for (size_t i = 0; i < input.size(); ++i)
		{
			// Read back because storing as In can change the input: 2.9 becomes the nearest float.
			const double x = valueAt<In>(src, i);
			EXPECT_EQ(valueAt<Out>(dst, i), x < double(threshold) ? 1.0 : 0.0)
				<< pixelTypeName(pixelTypeOf<In>()) << " -> " << pixelTypeName(pixelTypeOf<Out>()) << " at " << i;
		}
	}
}

TEST(ImageMathThresholdComparison, AllSixtyFourTypePairs)
{
	forEachPixelType([](auto in) {
		using In = decltype(in);
		// The 3 equals the threshold and must give 0, as the comparison is strict.
		std::vector<double> values = {0, 1, 2, 3, 100};
		if constexpr (std::is_signed_v<In>)
			values.push_back(-3);
		if constexpr (std::is_floating_point_v<In>)
		{
			values.push_back(2.9);
			// NaN compares false with any threshold, so 0 is expected.
			values.push_back(std::numeric_limits<double>::quiet_NaN());
		}
		forEachPixelType([&](auto out) { checkPair<In, decltype(out)>(values, 3.0f); });
	});
}

TEST(ImageMathThresholdComparison, ThresholdPrecisionAndSpecialValues)
{
	// The input is compared in double, only the threshold is a float: 0.1 is below float(0.1).
	checkPair<double, uint8_t>({0.1, -0.0}, 0.1f);
	checkPair<double, uint8_t>({-0.0}, 0.0f);
	checkPair<float, uint8_t>({1.0, std::numeric_limits<double>::infinity()}, std::numeric_limits<float>::infinity());
	// As a float 4294967295 rounds up to 4294967296, so only a comparison in double gives 1 here.
	checkPair<uint32_t, int8_t>({4294967295.0, 0.0}, 4294967296.0f);

	// A target whose original 1 is stored as 2.5 receives 3 in an integer image and 2.5 in a float image.
	auto src = makeImage<float>(2, 1, 1, 1, [](size_t i) { return double(i); });
	auto ints = makeImage<int16_t>(2, 1, 1, 1, [](size_t) { return 0.0; });
	auto floats = makeImage<float>(2, 1, 1, 1, [](size_t) { return 0.0; });
	ints->setScale(2.5);
	floats->setScale(2.5);
	const auto mask = (Array<SharedImage, float>(src.get()) < 0.5f).castTo<int>();
	Array<SharedImage>(ints.get()) = mask;
	Array<SharedImage>(floats.get()) = mask;
	EXPECT_EQ(valueAt<int16_t>(ints, 0), 3);
	EXPECT_EQ(valueAt<int16_t>(ints, 1), 0);
	EXPECT_EQ(valueAt<float>(floats, 0), 2.5f);
}
