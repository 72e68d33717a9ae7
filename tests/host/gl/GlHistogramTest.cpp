// The GPU image histogram: bin rule, skipped values, mask.

#include "host/core/Log.h"
#include "host/gl/GlHistogram.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Ostrelan;

namespace
{
	std::unique_ptr<GlImage> upload(const TypedImage<float>& image)
	{
		auto gl = std::make_unique<GlImage>(image);
		return gl->isValid() ? std::move(gl) : nullptr;
	}
}

TEST(GlHistogram, BinsSkipsAndMask)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	auto values = TypedImage<float>::create(4, 2);
	const float v[] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, nan, -1.0f, 2.5f};
	std::copy(std::begin(v), std::end(v), values->pointer());
	auto gl = upload(*values);
	ASSERT_NE(gl, nullptr);

	GlHistogram h;
	h.setMinmaxIntensity({0.0, 2.0});
	h.setBinCount(4);
	ASSERT_TRUE(h.update(*gl));
	EXPECT_EQ(h.typedData(), (std::vector<float>{1, 1, 1, 2}));

	// The pixel of 0.5 (x 1, y 0) masked out; the mask's newer GPU copy is what counts.
	ExplicitMask mask(Eigen::Vector3i(4, 2, 1), 1);
	ASSERT_NE(mask.maskImage()->gl(), nullptr);
	auto zeroAtOne = TypedImage<uint8_t>::create(4, 2);
	zeroAtOne->fill(1);
	zeroAtOne->at(1, 0) = 0;
	ASSERT_TRUE(mask.maskImage()->gl()->upload(*zeroAtOne));
	mask.maskImage()->setDirtyGl();
	ASSERT_TRUE(h.update(*gl, &mask));
	EXPECT_EQ(h.typedData(), (std::vector<float>{1, 0, 1, 2}));

	// lo = hi: only that value counts, in bin 0.
	h.setMinmaxIntensity({1.5, 1.5});
	ASSERT_TRUE(h.update(*gl));
	EXPECT_EQ(h.typedData(), (std::vector<float>{1, 0, 0, 0}));

	// Refusals clear the counts.
	LogRecorder log(Log::ERROR);
	h.setBinCount(0);
	EXPECT_FALSE(h.update(*gl));
	EXPECT_TRUE(h.typedData().empty());
	h.setBinCount(4);
	h.setMinmaxIntensity({2.0, 1.0});
	EXPECT_FALSE(h.update(*gl));
	EXPECT_EQ(log.count("GlHistogram"), 2u);
}
