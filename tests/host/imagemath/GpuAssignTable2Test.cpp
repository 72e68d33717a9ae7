/*
 * Covers type mixing in expressions: a comparison cast to int, and int, float and double constants
 * combined with float images.
 */
#include "GpuTestUtils.h"

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

TEST(ImageMathGpuAssign, MoreExpressionsAgreeWithCpuAndReference)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	forTargets([](PixelType type, const Grid& g) {
		using L = Array<SharedImage>;
		// The comparison yields 1 or 0, so the product keeps b where a is positive and gives zero
		// elsewhere.
		checkCase("int cast of a comparison", type, g, 1, [](L& t, Operands& o) { t = (L(o.a.get()) > 0.0).castTo<int>() * L(o.b.get()); },
			[](size_t p, int) { return aValue(p) > 0.0 ? bValue(p) : 0.0; });
		checkCase("scalars of each type", type, g, 1, [](L& t, Operands& o) { t = (2 - L(o.a.get())) * Scalar<float>(0.5f) + Scalar<double>(1.5) - (L(o.b.get()) < 2); },
			[](size_t p, int) { return (2.0 - aValue(p)) * 0.5 + 1.5 - (bValue(p) < 2 ? 1.0 : 0.0); });
	});
}

