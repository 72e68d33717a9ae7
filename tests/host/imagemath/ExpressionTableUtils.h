#pragma once

// The expression table shared by the typed-evaluation tests: every element of an expression over two
// sample images is compared with a reference evaluated in double and stored by the test's own store rule.

#include "ImageMathTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace Ostrelan::ImageMath::testing
{
	/// Values that exercise signs (for signed types), fractions (for float types) and repeats.
	template <typename T>
	double sampleA(size_t i)
	{
		double v = double(i % 11) - (std::is_signed_v<T> ? 5.0 : 0.0);
		return std::is_floating_point_v<T> ? v + 0.25 : v;
	}

	template <typename T>
	double sampleB(size_t i)
	{
		return double((i * 7) % 5) + 1.0;
	}

	/// Evaluates make(a, b) into a target of type T and compares every element with ref(a_i, b_i) stored by
	/// the independent store rule of the test.
	template <typename T, typename Make, typename Ref>
	void checkExpression(const std::string& name, Make make, Ref ref, int w = 5, int h = 3, int d = 2, int c = 1)
	{
		auto a = makeImage<T>(w, h, d, c, sampleA<T>);
		auto b = makeImage<T>(w, h, d, c, sampleB<T>);
		auto out = makeImage<T>(w, h, d, c, [](size_t) { return 0.0; });
		Array<SharedImage> la(a.get()), lb(b.get()), lout(out.get());
		lout = make(la, lb);
		const size_t n = size_t(w) * h * d * c;
		for (size_t i = 0; i < n; ++i)
		{
			const double expected = referenceStore<T>(ref(valueAt<T>(a, i), valueAt<T>(b, i)));
			ASSERT_EQ(valueAt<T>(out, i), expected) << name << " for " << pixelTypeName(pixelTypeOf<T>()) << " at " << i;
		}
	}
}
