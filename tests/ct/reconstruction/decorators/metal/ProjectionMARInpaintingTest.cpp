// The trace-inpainting shader on its own: rows that are linear ramps come back as the same ramps inside
// the masked pixels, and the rules at the row ends hold.

#include "host/gl/GlMask.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/PluginTestUtils.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Ostrelan;

TEST(ProjectionMARInpainting, RampsAreRestoredInsideTheMask)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	CT::PluginTest::ensurePlugin();
	const int w = 40, h = 12;
	auto ramp = [](int x, int y) { return float(3.0 + 0.5 * y + (0.25 + 0.1 * y) * x); };
	TypedImage<float> frame(w, h, 1, 1);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			frame.at(x, y) = ramp(x, y);

	ExplicitMask mask(Eigen::Vector3i(w, h, 1), 0);
	auto masked = [](int x, int y) {
		return (x >= 15 && x <= 22 && y >= 3 && y <= 8) // a block inside the rows: interpolated
			   || (x <= 3 && y == 10)                    // touching the left end: the right neighbour copied
			   || (x >= 30 && y == 1)                    // touching the right end: the left neighbour copied
			   || y == 11;                               // a whole row: nothing to interpolate from
	};
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			mask.maskImageTyped()->at(x, y) = masked(x, y) ? 1 : 0;
			if (masked(x, y))
				frame.at(x, y) = 1000.f; // what metal would leave behind
		}

	GlImage in(frame);
	GlImage out(frame.descriptor());
	GL::ImageProgram program("OstrelanCT/ProjectionMARInpainting.frag");
	auto include = mask.glMask()->createMultiInclude("mask");
	program.addAbstractIncludeDefinition(*include);
	program.enable();
	program.setArgument("u_step", Eigen::Vector3f(1.f / w, 1.f / h, 1.f));
	program.setArgument("u_texIn", in);
	mask.setIncludeArguments(program, "mask");
	ASSERT_TRUE(program.compute(out));
	program.unbindImages(true);
	program.disable();

	TypedImage<float> result(w, h, 1, 1);
	ASSERT_TRUE(out.download(result));
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			float want = frame.at(x, y);
			if (y == 10 && x <= 3)
				want = ramp(4, y);
			else if (y == 1 && x >= 30)
				want = ramp(29, y);
			else if (masked(x, y) && y != 11)
				want = ramp(x, y);
			EXPECT_NEAR(result.at(x, y), want, 1e-4 * std::abs(want)) << x << ", " << y;
		}
}
