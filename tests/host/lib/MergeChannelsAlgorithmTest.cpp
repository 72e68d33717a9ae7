/*
 * Builds small image sets with computable pixel values and runs MergeChannelsAlgorithm on them.
 * The success case checks the order of the stacked channels, the frame placement and the unchanged
 * channel counts of two inputs; the other test feeds input lists that differ in one respect and
 * expects InvalidInput, an empty output and a log message. Inputs are passed as raw pointers, so
 * the sets stay owned by the test while the algorithm runs.
 */
#include "host/lib/MergeChannelsAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Ostrelan;

namespace
{
	/// Frames of w × h pixels and c channels; value (frame, pixel, channel) = base + 100 f + 10 c + pixel.
	std::unique_ptr<SharedImageSet> frames(PixelType type, int count, int w, int h, int c, int base)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < count; ++f)
		{
			auto image = MemImage::create(ImageDescriptor(type, w, h, 1, c));
			for (int p = 0; p < w * h; ++p)
				for (int k = 0; k < c; ++k)
				{
					// With six pixels and at most two channels the terms never overlap, so a wrong
					// value tells where it came from: base 2000, frame 1, channel 1, pixel 4 gives
					// 2114.
					const int v = base + 100 * f + 10 * k + p;
					// Channels are interleaved: the c values of one pixel lie next to each other.
					const size_t i = size_t(p * c + k);
					if (type == PixelType::Short)
						static_cast<short*>(image->data())[i] = short(v);
					else
						static_cast<float*>(image->data())[i] = float(v);
				}
			set->add(std::move(image));
		}
		return set;
	}
}

TEST(MergeChannelsAlgorithm, StacksChannelsInInputOrder)
{
	auto a = frames(PixelType::Short, 2, 3, 2, 1, 1000);
	auto b = frames(PixelType::Short, 2, 3, 2, 2, 2000);
	auto c = frames(PixelType::Short, 2, 3, 2, 1, 3000);
	Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
	placed.block<3, 1>(0, 3) = Eigen::Vector3d(1.0, 2.0, 3.0);
	// Just frame 1 gets a placement, so taking frame 0's matrix for the whole output would show.
	a->get(1)->setMatrixToWorld(placed);
	MergeChannelsAlgorithm merge({a.get(), b.get(), c.get()});
	merge.compute();
	ASSERT_EQ(merge.status(), Algorithm::Success);
	OwningDataList list = merge.takeOutput();
	std::unique_ptr<SharedImageSet> out = list.extractFirstImage();
	ASSERT_TRUE(out);
	ASSERT_EQ(out->size(), 2);
	for (int f = 0; f < 2; ++f)
	{
		const ImageDescriptor& d = out->get(f)->descriptor();
		EXPECT_EQ(d.pixelType, PixelType::Short);
		EXPECT_EQ(d.width, 3);
		EXPECT_EQ(d.height, 2);
		// The reads below step by four values per pixel, so a smaller count has to end the test
		// here.
		ASSERT_EQ(d.channels, 4);
		const auto* v = static_cast<const short*>(out->mem(f)->data());
		for (int p = 0; p < 6; ++p)
		{
			const int expected[4] = {1000 + 100 * f + p, 2000 + 100 * f + p, 2010 + 100 * f + p, 3000 + 100 * f + p};
			for (int k = 0; k < 4; ++k)
				EXPECT_EQ(v[p * 4 + k], expected[k]) << "frame " << f << " pixel " << p << " channel " << k;
		}
	}
	EXPECT_TRUE(out->get(1)->matrixToWorld().isApprox(a->get(1)->matrixToWorld()));
	// The inputs are left as they were.
	EXPECT_EQ(a->get(0)->descriptor().channels, 1);
	EXPECT_EQ(b->get(0)->descriptor().channels, 2);
}

TEST(MergeChannelsAlgorithm, MismatchesMakeNoOutput)
{
	auto base = frames(PixelType::Float, 2, 3, 2, 1, 0);
	auto fewerFrames = frames(PixelType::Float, 1, 3, 2, 1, 0);
	// 2 × 3 has the same six pixels as 3 × 2, so comparing pixel counts alone would not notice it.
	auto otherSize = frames(PixelType::Float, 2, 2, 3, 1, 0);
	auto otherType = frames(PixelType::Short, 2, 3, 2, 1, 0);
	auto otherMapping = frames(PixelType::Float, 2, 3, 2, 1, 0);
	// The first frames still agree; the difference is found only by comparing later frames too.
	otherMapping->get(1)->setScale(2.0);
	auto empty = std::make_unique<SharedImageSet>();
	struct Case
	{
		const char* label;
		std::vector<const SharedImageSet*> inputs;
	};
	const std::vector<Case> cases = {
		{"nothing", {}},
		{"null", {base.get(), nullptr}},
		{"empty", {base.get(), empty.get()}},
		{"frame count", {base.get(), fewerFrames.get()}},
		{"size", {base.get(), otherSize.get()}},
		{"pixel type", {base.get(), otherType.get()}},
		{"value mapping", {base.get(), otherMapping.get()}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.label);
		LogRecorder rec(0);
		MergeChannelsAlgorithm merge(c.inputs);
		merge.compute();
		EXPECT_EQ(merge.status(), Algorithm::InvalidInput);
		EXPECT_EQ(merge.takeOutput().size(), 0);
		EXPECT_TRUE(rec.contains("cannot be merged"));
	}
}
