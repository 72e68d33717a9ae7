#include "ImageMathTestUtils.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace
{
	/// Assigns the constant to a one-pixel image of type T (stored values, so no mapping) and reads it back.
	template <typename T>
	double storeThroughAssignment(double v)
	{
		auto img = makeImage<T>(1, 1, 1, 1, [](size_t) { return 0.0; });
		Array<SharedImage> leaf(img.get(), true);
		leaf = v;
		return valueAt<T>(img, 0);
	}

	double store(PixelType type, double v)
	{
		double out = 0.0;
		dispatchPixelType(type, [&](auto tag) { out = storeThroughAssignment<decltype(tag)>(v); });
		return out;
	}
}

TEST(ImageMathStoreRules, IntegerStoreTable)
{
	struct Case
	{
		PixelType type;
		double value;
		double expected;
	};
	const std::vector<Case> cases = {
		{PixelType::Short, 2.5, 3},
		{PixelType::Short, -2.5, -3},
		{PixelType::Byte, 2.5, 3},
		{PixelType::Int, -2.5, -3},
		{PixelType::UByte, 300, 44},
		{PixelType::Byte, 300, 44},
		{PixelType::Byte, 200, -56},
		{PixelType::UByte, -1, 255},
		{PixelType::UInt, -1, 4294967295.0},
		{PixelType::UInt, 4294967296.0, 0},
		{PixelType::UInt, 3000000000.0, 3000000000.0},
		{PixelType::UShort, 70000, 4464},
		{PixelType::UShort, 65536, 0},
		{PixelType::Int, 0.5, 1},
		{PixelType::Int, -0.5, -1},
		{PixelType::Int, 1.4999, 1},
		{PixelType::UByte, std::numeric_limits<double>::quiet_NaN(), 0},
		// Beyond the 64-bit range the value is clamped first: the largest int64 keeps its low bits set.
		{PixelType::UByte, 1e300, 255},
		{PixelType::Byte, -1e300, 0},
		{PixelType::Float, 0.5, 0.5},
		{PixelType::Float, 2.5, 2.5},
		{PixelType::Double, -2.5, -2.5},
	};
	for (const Case& c : cases)
		EXPECT_EQ(store(c.type, c.value), c.expected) << pixelTypeName(c.type) << " " << c.value;
}

TEST(ImageMathStoreRules, TargetValueMappingIsAppliedBeforeRounding)
{
	// storage = (original + shift) * scale: (1.25 + 0.5) * 2 = 3.5, stored as 4 in a short image.
	auto img = makeImage<int16_t>(2, 1, 1, 1, [](size_t) { return 0.0; });
	img->setShift(0.5);
	img->setScale(2.0);
	Array<SharedImage> leaf(img.get());
	leaf = 1.25;
	EXPECT_EQ(valueAt<int16_t>(img, 0), 4);
	EXPECT_EQ(valueAt<int16_t>(img, 1), 4);

	// Reading converts back: the stored 4 is the original value 4 / 2 - 0.5 = 1.5.
	auto out = makeImage<float>(2, 1, 1, 1, [](size_t) { return 0.0; });
	Array<SharedImage> target(out.get());
	target = Array<SharedImage, int16_t>(img.get()) * 1.0;
	EXPECT_FLOAT_EQ(valueAt<float>(out, 0), 1.5f);
	// With stored values the mapping is skipped on both sides.
	target = Array<SharedImage, int16_t>(img.get(), true) * 1.0;
	EXPECT_FLOAT_EQ(valueAt<float>(out, 0), 4.0f);
}

TEST(ImageMathStoreRules, HalfFloatImagesTakeTheFloatPath)
{
	auto data = TypedImage<float>::create(ImageDescriptor(PixelType::HFloat, 2, 1, 1, 1));
	auto img = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(data)));
	Array<SharedImage> leaf(img.get());
	leaf = 2.5;
	EXPECT_EQ(valueAt<float>(img, 1), 2.5f);
	EXPECT_EQ(img->dirtyMemCount(), 1);
}
