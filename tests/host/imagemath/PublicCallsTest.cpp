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

namespace
{
	/// 3x + 1 per pixel, a functor written outside the engine.
	class TriplePlusOne : public ImgOps::UnaryImgOpGl
	{
	public:
		std::string glslOperation(const std::string& a) const override { return "(3.0 * " + a + " + 1.0)"; }
		double operator()(double x) const { return 3.0 * x + 1.0; }
	};

	/// 10x + y per pixel.
	class TenXPlusY : public ImgOps::BinaryImgOpGl
	{
	public:
		static constexpr bool isComparison = false;
		std::string glslOperation(const std::string& a, const std::string& b) const override { return "(10.0 * " + a + " + " + b + ")"; }
		double operator()(double x, double y) const { return 10.0 * x + y; }
	};
}

TEST(ImageMathPublicCalls, CustomFunctorsOnBothDevices)
{
	// Values i − 3 (negative ones too); a plain loop gives the reference.
	SharedImageSet set;
	set.add(makeImage<float>(4, 2, 1, 1, [](size_t i) { return double(i) - 3.0; }));
	const Array<const SharedImageSet> x(&set);
	for (bool gpu : {false, true})
	{
		SharedImageSet unary, binary;
		unary.add(makeImage<float>(4, 2, 1, 1, [](size_t) { return 0.0; }));
		binary.add(makeImage<float>(4, 2, 1, 1, [](size_t) { return 0.0; }));
		if (gpu)
		{
			ASSERT_TRUE(unary.get(0)->syncGl());
			ASSERT_TRUE(binary.get(0)->syncGl());
		}
		Array<SharedImageSet> u(&unary), b(&binary);
		const auto f = x.unaryExpr(TriplePlusOne());
		const auto g = x.binaryExpr(Scalar<int>(7), TenXPlusY());
		ASSERT_TRUE(gpu ? u.tryAssign(f.forceGPU()) : u.tryAssign(f.forceCPU())) << gpu;
		ASSERT_TRUE(gpu ? b.tryAssign(g.forceGPU()) : b.tryAssign(g.forceCPU())) << gpu;
		for (size_t i = 0; i < 8; ++i)
		{
			const double v = double(i) - 3.0;
			EXPECT_EQ(valueAt<float>(unary.getShared(0), i), 3.0 * v + 1.0) << gpu << " " << i;
			EXPECT_EQ(valueAt<float>(binary.getShared(0), i), 10.0 * v + 7.0) << gpu << " " << i;
		}
	}
}

TEST(ImageMathPublicCalls, LazySumReducesWhenAsked)
{
	// The node reads the image when it is reduced, not when it is built.
	auto image = makeImage<float>(3, 1, 1, 1, [](size_t i) { return double(i + 1); });
	const Array<SharedImage> leaf(image.get());
	const auto total = leaf.lazySum();
	EXPECT_EQ(total.reduce()[0], 6.0);
	typed<float>(image)[0] = 10.0f;
	image->setDirtyMem();
	EXPECT_EQ(total.reduce()[0], 15.0);
}

TEST(ImageMathPublicCalls, LogicalAndTable)
{
	// Every pairing of zero, non-zero and NaN: 1 only where both are non-zero (NaN counts as non-zero).
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const std::vector<double> a = {0.0, 0.0, 2.0, 2.0, -1.0, nan, nan};
	const std::vector<double> b = {0.0, 3.0, 0.0, 3.0, 0.5, 1.0, 0.0};
	auto A = makeImage<float>(7, 1, 1, 1, [&](size_t i) { return a[i]; });
	auto B = makeImage<float>(7, 1, 1, 1, [&](size_t i) { return b[i]; });
	auto out = makeImage<float>(7, 1, 1, 1, [](size_t) { return -1.0; });
	Array<SharedImage> target(out.get());
	ASSERT_TRUE(target.tryAssign(logicalAnd(Array<const SharedImage>(A.get()), Array<const SharedImage>(B.get())).forceCPU()));
	for (size_t i = 0; i < a.size(); ++i)
		EXPECT_EQ(valueAt<float>(out, i), (a[i] != 0.0 && b[i] != 0.0) ? 1.0 : 0.0) << i;
}
