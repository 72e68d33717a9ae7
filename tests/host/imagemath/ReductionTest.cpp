#include "ImageMathTestUtils.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

TEST(ImageMathReduction, NormsOfOneImage)
{
	const double values[] = {-3.0, 0.0, 2.0};
	auto img = makeImage<float>(3, 1, 1, 1, [&](size_t i) { return values[i]; });
	Array<SharedImage> a(img.get());
	EXPECT_EQ(a.abs().sum(), Eigen::VectorXd::Constant(1, 5.0));
	EXPECT_EQ(a.l1Norm()[0], 5.0);
	EXPECT_EQ(a.sum()[0], -1.0);
	EXPECT_EQ(a.squaredl2Norm()[0], 13.0);
	EXPECT_DOUBLE_EQ(a.l2Norm()[0], std::sqrt(13.0));
	EXPECT_EQ(a.lInfNorm()[0], 3.0);
	EXPECT_EQ(a.prod()[0], 0.0);

	std::vector<Eigen::Vector4i> pos;
	EXPECT_EQ(a.max(&pos)[0], 2.0);
	EXPECT_EQ(pos.at(0), Eigen::Vector4i(2, 0, 0, 0));
	EXPECT_EQ(a.min(&pos)[0], -3.0);
	EXPECT_EQ(pos.at(0), Eigen::Vector4i(0, 0, 0, 0));
}

TEST(ImageMathReduction, ChannelsFramesAndNaN)
{
	// Two channels per pixel of a 2 x 2 x 2 volume (x fastest): channel 0 = i, channel 1 = -i.
	auto img = makeImage<int16_t>(2, 2, 2, 2, [](size_t i) { return (i % 2 == 0 ? 1.0 : -1.0) * double(i / 2); });
	Array<SharedImage> a(img.get());
	const Eigen::VectorXd s = a.sum();
	ASSERT_EQ(s.size(), 2);
	EXPECT_EQ(s[0], 28.0);
	EXPECT_EQ(s[1], -28.0);
	std::vector<Eigen::Vector4i> pos;
	const Eigen::VectorXd m = a.max(&pos);
	EXPECT_EQ(m[0], 7.0);
	EXPECT_EQ(pos[0], Eigen::Vector4i(1, 1, 1, 0));
	EXPECT_EQ(m[1], 0.0);
	EXPECT_EQ(pos[1], Eigen::Vector4i(0, 0, 0, 0));

	// A set: every frame reduced, one value per channel; the maximum reports its frame.
	SharedImageSet set;
	for (int f = 0; f < 2; ++f)
		set.add(makeImage<float>(3, 1, 1, 1, [f](size_t i) { return i == 0 ? -3.0 : (i == 1 ? 0.0 : 2.0 + f); }));
	Array<SharedImageSet> ls(&set);
	EXPECT_EQ(ls.abs().sum()[0], 11.0);
	EXPECT_EQ(ls.max(&pos)[0], 3.0);
	EXPECT_EQ(pos[0], Eigen::Vector4i(2, 0, 0, 1));
	// The wrapper's selection limits the frames.
	internal::ReductionWrapperTpl<ImgOps::add, internal::UnaryOpTpl<ImgOps::abs, Array<SharedImageSet>>> onlyFirst(ls.abs(), ImgOps::add(), Selection({0}));
	EXPECT_EQ(onlyFirst.reduce()[0], 5.0);

	// NaN enters a sum; the maximum skips it.
	auto withNaN = makeImage<double>(3, 1, 1, 1, [](size_t i) { return i == 1 ? std::numeric_limits<double>::quiet_NaN() : double(i); });
	Array<SharedImage> n(withNaN.get());
	EXPECT_TRUE(std::isnan(n.sum()[0]));
	EXPECT_EQ(n.max()[0], 2.0);
}

TEST(ImageMathReduction, MaskedDeviationAndMismatch)
{
	auto img = makeImage<float>(4, 1, 1, 1, [](size_t i) { return double(i); });
	auto mask = makeImage<uint8_t>(4, 1, 1, 1, [](size_t i) { return i < 2 ? 1.0 : (i == 3 ? 2.0 : 0.0); });
	Array<SharedImage> v(img.get());
	Array<SharedImage, uint8_t> m(mask.get());
	// ((v - 1) * m)^2: (−1)² + 0 + 0 + (2·2)² = 17.
	EXPECT_EQ(((v - 1.0) * m).pow2().sum()[0], 17.0);

	// Operands of different sizes are not read out of range.
	auto small = makeImage<float>(2, 1, 1, 1, [](size_t) { return 1.0; });
	Array<SharedImage> s(small.get());
	LogRecorder rec(0);
	EXPECT_EQ((v * s).sum().size(), 0);
	EXPECT_TRUE(rec.contains(4, "ImageMath", "Cannot reduce the expression"));
}
