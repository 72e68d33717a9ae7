#include "ImageMathTestUtils.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace
{
	/// One pixel whose channels hold the given values.
	std::shared_ptr<SharedImage> pixel(const std::vector<double>& channels)
	{
		return makeImage<float>(1, 1, 1, int(channels.size()), [channels](size_t i) { return channels[i]; });
	}

	std::vector<double> evaluate(const auto& expr, int channels)
	{
		// Untyped leaves are read as the target's pixel type: the target is float like the operands.
		auto out = makeImage<float>(1, 1, 1, channels, [](size_t) { return -99.0; });
		Array<SharedImage> target(out.get());
		target = expr;
		std::vector<double> v;
		for (int c = 0; c < channels; ++c)
			v.push_back(valueAt<float>(out, size_t(c)));
		return v;
	}
}

TEST(ImageMathChannelNodes, CombinationMaps)
{
	auto one = pixel({1.0});
	auto two = pixel({2.0, 3.0});
	Array<SharedImage> l1(one.get()), l2(two.get());
	auto c111 = combineChannels(l1, l1, l1);
	EXPECT_EQ(c111.totalChannels(), 3);
	EXPECT_EQ(c111.channelToOperand(), (std::vector<int>{0, 1, 2}));
	EXPECT_EQ(c111.channelToComponent(), (std::vector<int>{0, 0, 0}));
	auto c121 = combineChannels(l1, l2, l1);
	EXPECT_EQ(c121.totalChannels(), 4);
	EXPECT_EQ(c121.channelToOperand(), (std::vector<int>{0, 1, 1, 2}));
	EXPECT_EQ(c121.channelToComponent(), (std::vector<int>{0, 0, 1, 0}));
	EXPECT_EQ(c121.imgDesc().channels, 4);
	EXPECT_EQ(evaluate(c121, 4), (std::vector<double>{1.0, 2.0, 3.0, 1.0}));
	// A copy keeps its lists.
	auto copy = c121;
	EXPECT_EQ(copy.channelToOperand(), c121.channelToOperand());
	// The operand dispatch with an index that names no operand gives 0.
	EXPECT_EQ(c121.toTyped<float>().readOperand(3, internal::PixelPos(), 0), 0.0);

	EXPECT_EQ(evaluate(l2.appendZero(), 3), (std::vector<double>{2.0, 3.0, 0.0}));
	EXPECT_EQ(evaluate(l2.homogeneous(), 3), (std::vector<double>{2.0, 3.0, 1.0}));
	EXPECT_EQ(combineChannels(l1, l2, l1).deviceStrategy(), DeviceStrategy::Any);
}

TEST(ImageMathChannelNodes, SwizzlesAndReductions)
{
	auto one = pixel({4.0});
	auto rgb = pixel({-5.0, 2.0, 1.0});
	auto v34 = pixel({3.0, 4.0});
	Array<SharedImage> l1(one.get()), l3(rgb.get()), l2(v34.get());
	EXPECT_EQ(evaluate(l1.streamChannels(3), 3), (std::vector<double>{4.0, 4.0, 4.0}));
	EXPECT_EQ(evaluate(l3.z(), 1), (std::vector<double>{1.0}));
	EXPECT_EQ(evaluate(l3.channelSwizzle({2, 0}), 2), (std::vector<double>{1.0, -5.0}));
	EXPECT_EQ(l3.rg().channelIndices(), (std::vector<size_t>{0, 1}));
	EXPECT_EQ(l3.a().channelIndices(), (std::vector<size_t>{3}));

	EXPECT_EQ(evaluate(l3.channelMax(), 1)[0], 2.0);
	EXPECT_EQ(evaluate(l3.channelMin(), 1)[0], -5.0);
	EXPECT_EQ(evaluate(l3.channelProd(), 1)[0], -10.0);
	EXPECT_EQ(evaluate(l3.channelSum(), 1)[0], -2.0);
	EXPECT_EQ(evaluate(l2.length(), 1)[0], 5.0);
	EXPECT_EQ(evaluate(l2.squaredLength(), 1)[0], 25.0);
	EXPECT_EQ(evaluate(l3.channelMean(), 1)[0], double(float(-2.0 / 3.0)));
	EXPECT_EQ(l3.channelSum().imgDesc().channels, 1);

	// Reading a channel the operand does not have is refused, not read out of range.
	LogRecorder rec(0);
	EXPECT_EQ(evaluate(l3.channelSwizzle({0, 5}), 2), (std::vector<double>{-99.0, -99.0}));
	EXPECT_TRUE(rec.contains(4, "ImageMath", "channels"));
}

TEST(ImageMathChannelNodes, OffsetReadsAndBorderChannels)
{
	// A 3 x 2 image of five channels: value = 10·pixel + channel.
	auto img = makeImage<float>(3, 2, 1, 5, [](size_t i) { return double(10 * (i / 5) + i % 5); });
	auto& t = typed<float>(img);
	LeafSettings border;
	border.wrap = Wrap::ClampToBorder;
	border.border = {0.5f, 1.5f, 2.5f, 3.5f};
	Array<TypedImage<float>, float, 1> leaf(&t, border);
	OffsetBlock shift;
	shift.offset = {1, 0, 0};
	leaf.setOffsetBlock(shift);
	internal::PixelPos inside{0, 0, 0, 0};
	EXPECT_EQ(leaf.valueAt(inside, 4), 14.0); // pixel (1, 0)
	internal::PixelPos outside{2, 2, 0, 0};    // shifted to x = 3
	EXPECT_EQ(leaf.valueAt(outside, 2), 2.5);
	// Channels above 3 have no border value of their own: they read 0.
	EXPECT_EQ(leaf.valueAt(outside, 4), 0.0);

	// Clamp to edge: x = 3 reads column 2; x = -1 reads column 0.
	LeafSettings edge;
	Array<TypedImage<float>, float, 1> clamped(&t, edge);
	clamped.setOffsetBlock(shift);
	EXPECT_EQ(clamped.valueAt(outside, 4), 24.0);
	shift.offset = {-1, 0, 0};
	clamped.setOffsetBlock(shift);
	EXPECT_EQ(clamped.valueAt(inside, 1), 1.0);
}
