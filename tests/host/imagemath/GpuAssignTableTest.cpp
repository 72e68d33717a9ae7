/*
 * Covers basic arithmetic, comparisons and per-element functions, each evaluated by checkCase and
 * compared with the same formula in double precision.
 */
#include "GpuTestUtils.h"

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

TEST(ImageMathGpuAssign, TableOfExpressionsAgreesWithCpuAndReference)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	forTargets([](PixelType type, const Grid& g) {
		using L = Array<SharedImage>;
		// b is at least 1.1, so the divisor b + 1 stays well away from zero.
		checkCase("arithmetic", type, g, 1, [](L& t, Operands& o) { t = L(o.a.get()) * L(o.b.get()) / (L(o.b.get()) + 1.0) - 2.0 * L(o.a.get()); },
			[](size_t p, int) { return aValue(p) * bValue(p) / (bValue(p) + 1.0) - 2.0 * aValue(p); });
		// The weights 1, 2, 4 and 8 make a wrong sum show which comparison failed. For a = 0.13
		// and b = 2.21 the result is 1 + 2 + 0 + 8 = 11.
		checkCase("comparisons", type, g, 1,
			[](L& t, Operands& o) { t = (L(o.a.get()) < L(o.b.get())) + (L(o.a.get()) <= 1) * 2.0 + (L(o.a.get()) > 0.5f) * 4.0 + (L(o.a.get()) == L(o.a.get())) * 8.0; },
			[](size_t p, int) { return (aValue(p) < bValue(p) ? 1.0 : 0.0) + (aValue(p) <= 1 ? 2.0 : 0.0) + (aValue(p) > 0.5 ? 4.0 : 0.0) + 8.0; });
		checkCase("max, min, abs, square, pow", type, g, 1,
			[](L& t, Operands& o) { t = L(o.a.get()).max(L(o.b.get())) + L(o.a.get()).min(0.5f) + L(o.a.get()).abs() + L(o.a.get()).pow2() * 0.25 + L(o.b.get()).pow(2); },
			[](size_t p, int) {
				const double a = aValue(p), b = bValue(p);
				return std::max(a, b) + std::min(a, 0.5) + std::abs(a) + a * a * 0.25 + b * b;
			});
	});
}

