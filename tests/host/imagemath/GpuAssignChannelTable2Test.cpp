/*
 * Runs expressions that rearrange channels or shift the image through checkCase, which compares
 * the GPU and CPU results with a per-element reference.
 */
#include "GpuTestUtils.h"

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

TEST(ImageMathGpuAssign, SwizzlesAndOffsetsAgreeWithCpuAndReference)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	forTargets([](PixelType type, const Grid& g) {
		using L = Array<SharedImage>;
		// Output channel 0 takes source channel 2 and channel 1 takes channel 0, while the single
		// channel of a is repeated for both.
		checkCase("two-channel swizzle", type, g, 2, [](L& t, Operands& o) { t = L(o.c3.get()).channelSwizzle({2, 0}) + L(o.a.get()).streamChannels(2); },
			[](size_t p, int c) { return cValue(3 * p + (c == 0 ? 2 : 0)) + aValue(p); });
		checkCase("combined channels", type, g, 3, [](L& t, Operands& o) { t = combineChannels(L(o.a.get()), L(o.b.get()).appendZero()) * 1.0; },
			[](size_t p, int c) { return c == 0 ? aValue(p) : (c == 1 ? bValue(p) : 0.0); });
		checkCase("offsets, both wrap modes", type, g, 1,
			[&g](L& t, Operands& o) {
				LeafSettings border;
				border.wrap = Wrap::ClampToBorder;
				border.border = {7.f, 7.f, 7.f, 7.f};
				const int e[3] = {g.w, g.h, g.d};
				// The second view also steps one slice when the grid has depth. It keeps the
				// default wrap, so the reference uses the clamped index and ignores the inside
				// flag.
				const int right[3] = {1, 0, 0}, down[3] = {0, -1, g.d > 1 ? 1 : 0};
				t = L(o.a.get(), border).offsetView(right, e) + L(o.a.get()).offsetView(down, e) * 0.5;
			},
			[&g](size_t p, int) {
				bool in = false;
				const size_t r = offsetIndex(g, p, 1, 0, 0, in);
				const double first = in ? aValue(r) : 7.0;
				const size_t d = offsetIndex(g, p, 0, -1, g.d > 1 ? 1 : 0, in);
				return first + aValue(d) * 0.5;
			});
	});
}

