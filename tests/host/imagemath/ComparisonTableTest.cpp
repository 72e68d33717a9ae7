/*
 * Runs comparisons, reversed subtraction, a cast and a clamped weighting for each pixel type,
 * pairing every library expression with a reference lambda computed in double.
 */
#include "ExpressionTableUtils.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

TEST(ImageMathTypedEvaluation, ComparisonAndClampTableOverAllPixelTypes)
{
	forEachPixelType([](auto tag) {
		using T = decltype(tag);
		checkExpression<T>("a <= 3", [](auto& a, auto&) { return a <= 3; }, [](double a, double) { return a <= 3 ? 1.0 : 0.0; });
		checkExpression<T>("a == 4", [](auto& a, auto&) { return a == 4; }, [](double a, double) { return a == 4 ? 1.0 : 0.0; });
		// Unsigned samples reach 10, so the reference goes down to -7 and the store rule for
		// negative values is exercised too.
		checkExpression<T>("3 - a", [](auto& a, auto&) { return 3 - a; }, [](double a, double) { return 3.0 - a; });
		checkExpression<T>("int(a < 2.5f)", [](auto& a, auto&) { return (a < 2.5f).template castTo<int>(); },
			[](double a, double) { return a < 2.5 ? 1.0 : 0.0; });
		// The weight rises from 0 at a <= 1 to 1 at a >= 4; a = 3, b = 2 gives (2 / 3) * 2 = 1.33
		// before storing.
		checkExpression<T>("bone weighting", [](auto& a, auto& b) { return ((a.max(1.0f).min(4.0f) - 1.0f) / 3.0f) * b; },
			[](double a, double b) {
				double w = a > 1.0 ? a : 1.0;
				w = w < 4.0 ? w : 4.0;
				return ((w - 1.0) / 3.0) * b;
			});
	});
}
