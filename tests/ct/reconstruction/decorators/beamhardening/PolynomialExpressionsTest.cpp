/*
 * Evaluates the single- and dual-material correction polynomials on three-pixel images and
 * compares chosen pixels with sums worked out by hand. Operands are read through typed array
 * wrappers, and assigning an expression to a wrapper writes its image. Most cases write to a
 * separate double image, so nothing is rounded. The last cases write back into the integer operand
 * itself, first a single image and then a set, so they have to follow the cases that still need
 * the original values.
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

TEST(CTPolynomialExpressions, SingleAndDualMaterial)
{
	auto p = image<uint16_t>(3, 1, 1, [](size_t i) { return double(i + 1); }); // 1, 2, 3
	auto f = image<float>(3, 1, 1, [](size_t i) { return 0.5 * double(i); }); // 0, 0.5, 1
	auto out = image<double>(3, 1, 1, [](size_t) { return 0.0; });
	Array<SharedImage, uint16_t> lp(p.get());
	Array<SharedImage, float> lf(f.get());
	Array<SharedImage> lout(out.get());

	// Order 4 with (1, 2, 3, 4) at 2: 1 + 4 + 12 + 32 = 49.
	lout = CT::singleMaterialPolynomial4(lp, {1, 2, 3, 4});
	EXPECT_EQ(at<double>(*out, 1), 49.0);
	EXPECT_EQ(CT::singleMaterialPolynomial4(lp, {1, 2, 3, 4}).imgDesc().pixelType, PixelType::Double);
	// Six coefficients reach the fifth power, as the first one is the constant. At 3 the sum is 1
	// + 6 + 27 + 108 + 405 + 1458 = 2005.
	lout = CT::singleMaterialPolynomial6(lp, {1, 2, 3, 4, 5, 6});
	EXPECT_EQ(at<double>(*out, 2), 1 + 2 * 3 + 3 * 9 + 4 * 27 + 5 * 81 + 6 * 243.0);

	// The seven-term dual polynomial: only c1 set gives c1·F, independent of P.
	lout = CT::dualMaterialPolynomial7(lp, lf, {0, 3, 0, 0, 0, 0, 0});
	for (size_t i = 0; i < 3; ++i)
		EXPECT_EQ(at<double>(*out, i), 3.0 * 0.5 * double(i));
	// All seven monomials against a plain evaluation.
	const std::array<double, 7> c = {0.5, -1, 2, 0.25, 3, -0.75, 1.5};
	// Coefficients and operands are small binary fractions, so each product and sum is exact in
	// double and strict equality can be asked for. At i = 1, with P = 2 and F = 0.5, the result is
	// 2.75.
	lout = CT::dualMaterialPolynomial7(lp, lf, c);
	for (size_t i = 0; i < 3; ++i)
	{
		const double P = double(i + 1), F = 0.5 * double(i);
		const double expected = (((((c[0] * P + c[1] * F) + (c[2] * F) * P) + c[3] * (F * F)) + (c[4] * P) * (F * F)) + (c[5] * (P * P)) * F) + (c[6] * F) * (F * F);
		EXPECT_EQ(at<double>(*out, i), expected);
	}
	// At P = 3 and F = 1 the four terms are 3, 2, 9 and 4, together 18.
	lout = CT::dualMaterialPolynomial4(lp, lf, {1, 2, 3, 4});
	EXPECT_EQ(at<double>(*out, 2), 1 * 3 + 2 * 1.0 + 3 * 1.0 * 3 + 4 * 1.0);
	// The three-term form has no plain F term: its coefficients go with P, F² and F³. At P = 2 and
	// F = 0.5 that is 2 + 0.5 + 0.375 = 2.875.
	lout = CT::dualMaterialPolynomial3(lp, lf, {1, 2, 3});
	EXPECT_EQ(at<double>(*out, 1), 2 + 2 * 0.25 + 3 * 0.5 * 0.25);
	lout = CT::dualMaterialPolynomial2(lp, lf, {1, 2});
	EXPECT_EQ(at<double>(*out, 1), 2 + 2 * 0.25);
	// A ushort target stores the rounded value.
	Array<SharedImage, uint16_t> lpTarget(p.get());
	// The image is operand and target at once. The last pixel becomes 3 + 0.3 · 1 = 3.3 and is
	// stored as 3.
	lpTarget = CT::dualMaterialPolynomial2(lp, lf, {1.0, 0.3});
	EXPECT_EQ(at<uint16_t>(*p, 2), std::round(3 + 0.3));

	// Over sets into a ushort target set, as the compensation writes its corrected projections.
	SharedImageSet ps, fs;
	ps.add(image<uint16_t>(3, 1, 1, [](size_t i) { return double(10 * i); }));
	ps.add(image<uint16_t>(3, 1, 1, [](size_t i) { return double(20 * i); }));
	fs.add(image<float>(3, 1, 1, [](size_t i) { return double(i); }));
	Array<SharedImageSet, uint16_t> setP(&ps);
	Array<SharedImageSet, float> setF(&fs);
	// The single F frame serves both P frames. Frame 0 at pixel 2 has P = 20 and F = 2, giving 10
	// + 4 + 16 = 30; frame 1 at pixel 1 gives 10 + 1 + 2 = 13.
	setP = CT::dualMaterialPolynomial3(setP, setF, {0.5, 1.0, 2.0});
	EXPECT_EQ(at<uint16_t>(*ps.get(0), 2), 0.5 * 20 + 4 + 2 * 2 * 4);
	EXPECT_EQ(at<uint16_t>(*ps.get(1), 1), std::round(0.5 * 20 + 1 + 2));
}

