/*
 * Evaluates the beam hardening image expressions on tiny hand-made images and compares each voxel,
 * or the sum, with plain arithmetic. The inputs sit in shared images that the expressions read
 * through array views.
 */
#include "tests/ct/imagemath/CtImageMathTestUtils.h"
#include "ct/reconstruction/decorators/beamhardening/BeamHardeningExpressions.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;

using CtImageMathTest::at;
using CtImageMathTest::image;

TEST(CTBeamHardeningExpressions, BoneWeighting)
{
	const double values[] = {-5, 0, 2.5, 5, 10, 50};
	SharedImageSet set;
	set.add(image<float>(6, 1, 1, [&](size_t i) { return values[i]; }));
	SharedImageSet out;
	out.add(image<float>(6, 1, 1, [](size_t) { return 0.0; }));
	Array<SharedImageSet> v(&set), target(&out);
	// Through the type-erased wrapper, as the compensation hands it on.
	std::unique_ptr<ExprBase> weighting = CT::boneWeighting(v, 0.f, 10.f).uniquePolyWrapper();
	EXPECT_EQ(weighting->exprKind(), 2);
	EXPECT_EQ(weighting->imgDesc().pixelType, PixelType::Float);
	weighting->eval(target);
	// The weight rises linearly from 0 at the lower threshold to 1 at the upper one and multiplies
	// the value itself: 2.5 gives 0.25 · 2.5 = 0.625, while 10 and 50 pass unchanged.
	const double expected[] = {0, 0, 0.25 * 2.5, 0.5 * 5, 10, 50};
	for (size_t i = 0; i < 6; ++i)
		EXPECT_FLOAT_EQ(float(at<float>(*out.get(0), i)), float(expected[i])) << i;
}

TEST(CTBeamHardeningExpressions, MaskedTotalVariationAndDeviation)
{
	const int W = 3, H = 2, D = 2;
	auto vol = image<float>(W, H, D, [](size_t i) { return double((i * 7) % 5); });
	auto mask = image<uint8_t>(W, H, D, [](size_t i) { return i == 4 ? 0.0 : 1.0; });
	SharedImageSet set;
	set.add(vol);
	SharedImageSet result;
	// Total variation can't be negative, so a voxel left unwritten would show up as -1.
	result.add(image<float>(W, H, D, [](size_t) { return -1.0; }));
	Array<SharedImageSet> v(&set, false, MagFilter::Nearest, Wrap::ClampToBorder);
	Array<SharedImage, uint8_t> m(mask.get());
	Array<SharedImageSet> r(&result);
	r = CT::maskedTotalVariation(v, m);

	// Neighbours past the last voxel count as 0, matching the border wrap of the view. The last
	// voxel holds 2, so its variation is 2 + 2 + 2 = 6.
	auto value = [&](int x, int y, int z) { return (x < W && y < H && z < D) ? double(((x + W * (y + H * z)) * 7) % 5) : 0.0; };
	for (int z = 0; z < D; ++z)
		for (int y = 0; y < H; ++y)
			for (int x = 0; x < W; ++x)
			{
				const size_t i = size_t(x + W * (y + H * z));
				const double c = value(x, y, z);
				const double tv = std::fabs(value(x + 1, y, z) - c) + std::fabs(value(x, y + 1, z) - c) + std::fabs(value(x, y, z + 1) - c);
				EXPECT_EQ(at<float>(*result.get(0), i), float(tv * (i == 4 ? 0.0 : 1.0))) << x << " " << y << " " << z;
			}

	// The masked deviation, summed: ((v - 2)·m)² over the volume.
	Array<SharedImage> vi(vol.get());
	double expected = 0;
	for (size_t i = 0; i < size_t(W * H * D); ++i)
		expected += i == 4 ? 0.0 : std::pow(double((i * 7) % 5) - 2.0, 2);
	// Small integers are exact in floating point, so no tolerance is needed; the sum is 23,
	// without the 1 that masked voxel 4 would add.
	EXPECT_EQ(CT::maskedDeviation(vi, 2.0, m).sum()[0], expected);
}
