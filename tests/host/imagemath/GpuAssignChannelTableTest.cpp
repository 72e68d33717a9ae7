/*
 * Checks reductions and component access across the three channels of one operand, on each target
 * format and grid that forTargets supplies.
 */
#include "GpuTestUtils.h"

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

TEST(ImageMathGpuAssign, ChannelAndOffsetTableAgreesWithCpuAndReference)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	forTargets([](PixelType type, const Grid& g) {
		using L = Array<SharedImage>;
		checkCase("channel reductions", type, g, 1,
			[](L& t, Operands& o) { t = L(o.c3.get()).channelSum() * 0.5 + L(o.c3.get()).channelMax() - L(o.c3.get()).channelMin() + L(o.c3.get()).length(); },
			[](size_t p, int) {
				// Pixel 0 holds -4.79, 0.21 and 5.21, so maximum minus minimum contributes 10 and
				// half the sum contributes 0.315.
				const double v0 = cValue(3 * p), v1 = cValue(3 * p + 1), v2 = cValue(3 * p + 2);
				return (v0 + v1 + v2) * 0.5 + std::max({v0, v1, v2}) - std::min({v0, v1, v2}) + std::sqrt(v0 * v0 + v1 * v1 + v2 * v2);
			});
		checkCase("channel product and swizzles", type, g, 1, [](L& t, Operands& o) { t = L(o.c3.get()).channelProd() * 0.1 + L(o.c3.get()).z(); },
			[](size_t p, int) { return cValue(3 * p) * cValue(3 * p + 1) * cValue(3 * p + 2) * 0.1 + cValue(3 * p + 2); });
	});
}

