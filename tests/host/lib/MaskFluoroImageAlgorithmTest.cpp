#include "host/lib/MaskFluoroImageAlgorithm.h"

#include "host/lib/CroppingMask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/host/lib/FrameTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace Ostrelan;

namespace MaskFluoroImageAlgorithmTest
{
	using FrameTest::frame;

	// The box of the exposed pixels becomes the cropping mask's borders; the shape setting rounds the box
	// without changing the borders.
	TEST(MaskFluoroImageAlgorithm, ExposedFieldBecomesTheCroppingBorders)
	{
		struct Case
		{
			const char* name;
			std::shared_ptr<SharedImage> image;
			Eigen::Vector3i lower, upper;
		};
		const double nan = std::numeric_limits<double>::quiet_NaN();
		const Case cases[] = {
			// Columns 10 … 979 of 1000, every row: borders (10, 0) and (20, 0).
			{"columns", frame<float>(1000, 30, [](int x, int) { return x >= 10 && x <= 979 ? 0.8 : 0.0; }), {10, 0, 0}, {20, 0, 0}},
			// A bright disc on a dim (10 %) surround, 16-bit: the disc's bounding box.
			{"disc", frame<uint16_t>(64, 48, [](int x, int y) { return std::hypot(x - 30.0, y - 20.0) <= 12.0 ? 4000.0 : 400.0; }), {18, 8, 0}, {64 - 43, 48 - 33, 0}},
			// NaN pixels are ignored; a dark bead inside the field does not matter.
			{"nan", frame<float>(20, 20, [&](int x, int y) { return x < 3 ? nan : (x == 10 && y == 10 ? 0.0 : 1.0); }), {3, 0, 0}, {0, 0, 0}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			for (int shape : {0, 1})
			{
				SharedImageSet set(c.image);
				MaskFluoroImageAlgorithm field(&set);
				field.p_shape = shape;
				field.compute();
				EXPECT_EQ(field.status(), Algorithm::Success);
				auto crop = std::dynamic_pointer_cast<CroppingMask>(c.image->mask());
				ASSERT_NE(crop, nullptr);
				EXPECT_EQ(crop->border().first, c.lower);
				EXPECT_EQ(crop->border().second, c.upper);
				EXPECT_EQ(crop->roundness(), shape == 1 ? 100 : 0);
			}
		}
	}

	// Nothing exposed: no mask on that frame (an old one is removed), a failure status; other frames still get theirs.
	TEST(MaskFluoroImageAlgorithm, NothingExposedLeavesNoMask)
	{
		auto dark = frame<float>(16, 16, [](int, int) { return 0.0; });
		auto negative = frame<float>(16, 16, [](int, int) { return -1.0; });
		auto lit = frame<float>(16, 16, [](int, int) { return 1.0; });
		dark->setMask(std::make_shared<CroppingMask>(Eigen::Vector3i(16, 16, 1)));
		SharedImageSet set;
		set.add(dark);
		set.add(negative);
		set.add(lit);
		MaskFluoroImageAlgorithm field(&set);
		field.compute();
		EXPECT_NE(field.status(), Algorithm::Success);
		EXPECT_EQ(dark->mask(), nullptr);
		EXPECT_EQ(negative->mask(), nullptr);
		EXPECT_NE(std::dynamic_pointer_cast<CroppingMask>(lit->mask()), nullptr);

		MaskFluoroImageAlgorithm none(nullptr);
		none.compute();
		EXPECT_EQ(none.status(), Algorithm::InvalidInput);
	}
}
