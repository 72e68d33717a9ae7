/*
 * Evaluates arithmetic expressions on the CPU types and compares the stored pixels with the same
 * formula in plain double arithmetic. The table test repeats its formulas for each pixel type,
 * while the others fix the types and vary the slice count, the aliasing of source and target, the
 * value mapping of the operands, or use an image without pixels.
 */
#include "ExpressionTableUtils.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

TEST(ImageMathTypedEvaluation, ExpressionTableOverAllPixelTypes)
{
	forEachPixelType([](auto tag) {
		using T = decltype(tag);
		// Each call pairs a builder, which forms the image expression from two leaves, with a
		// scalar function that gives the reference value; both must state the same formula.
		checkExpression<T>("a + 2.5 * b", [](auto& a, auto& b) { return a + 2.5 * b; }, [](double a, double b) { return a + 2.5 * b; });
		checkExpression<T>("(a - 1.5) / 0.5", [](auto& a, auto&) { return (a - 1.5) / 0.5; }, [](double a, double) { return (a - 1.5) / 0.5; });
		checkExpression<T>("a * b", [](auto& a, auto& b) { return a * b; }, [](double a, double b) { return a * b; });
		checkExpression<T>("a^3", [](auto& a, auto&) { return a.pow(3); }, [](double a, double) { return std::pow(a, 3.0); });
		checkExpression<T>("a^2", [](auto& a, auto&) { return a.pow2(); }, [](double a, double) { return a * a; });
		checkExpression<T>("abs(a - b)", [](auto& a, auto& b) { return (a - b).abs(); }, [](double a, double b) { return std::fabs(a - b); });
		checkExpression<T>("three channels: a * b", [](auto& a, auto& b) { return a * b; }, [](double a, double b) { return a * b; }, 4, 2, 1, 3);
	});
}

TEST(ImageMathTypedEvaluation, EightAndNineSlicesGiveTheSameValues)
{
	// More than 8 slices runs an OpenMP team, up to 8 the calling thread: the values must not differ.
	for (int slices : {8, 9})
	{
		auto a = makeImage<float>(7, 5, slices, 2, [](size_t i) { return std::sin(double(i)); });
		auto b = makeImage<float>(7, 5, slices, 2, [](size_t i) { return double(i % 13); });
		auto out = makeImage<float>(7, 5, slices, 2, [](size_t) { return -1.0; });
		Array<SharedImage> la(a.get()), lb(b.get()), lout(out.get());
		lout = la + 0.3 * lb;
		// The reference is summed in double and rounded to float once. Exact equality therefore
		// also catches an evaluation that rounds 0.3 or the product to float earlier.
		for (size_t i = 0; i < typed<float>(out).size(); ++i)
			ASSERT_EQ(valueAt<float>(out, i), float(valueAt<float>(a, i) + 0.3 * valueAt<float>(b, i))) << slices << " slices, element " << i;
	}
}

TEST(ImageMathTypedEvaluation, InPlaceSquareSquaresOnce)
{
	for (int slices : {1, 12})
	{
		// Element 0 holds -5 and must end as 25; squaring the already written result again would
		// give 625.
		auto a = makeImage<double>(4, 3, slices, 1, [](size_t i) { return double(i) - 5.0; });
		Array<SharedImage> la(a.get());
		// Source and target are the same image, so both factors must be read before the element is
		// overwritten.
		la = la.pow2();
		for (size_t i = 0; i < typed<double>(a).size(); ++i)
			ASSERT_EQ(valueAt<double>(a, i), (double(i) - 5.0) * (double(i) - 5.0));
	}
	// The in-place product a *= b.
	auto a = makeImage<uint8_t>(3, 1, 1, 1, [](size_t i) { return double(i + 2); });
	auto b = makeImage<uint8_t>(3, 1, 1, 1, [](size_t) { return 3.0; });
	Array<SharedImage> la(a.get()), lb(b.get());
	// The target is also the left operand: 2 * 3 = 6 in the first pixel, 4 * 3 = 12 in the last.
	la *= lb;
	EXPECT_EQ(valueAt<uint8_t>(a, 0), 6);
	EXPECT_EQ(valueAt<uint8_t>(a, 2), 12);
}

TEST(ImageMathTypedEvaluation, ReadsConvertEachLeafByItsOwnDescriptor)
{
	// A uint operand of 4294967295 is read as that number, not as -1; a float operand with a value mapping
	// is converted, a stored-value leaf is not.
	auto u = makeImage<uint32_t>(1, 1, 1, 1, [](size_t) { return 4294967295.0; });
	// A double target holds 4294967295 exactly, whereas a float would round it to 4294967296.
	auto out = makeImage<double>(1, 1, 1, 1, [](size_t) { return 0.0; });
	auto f = makeImage<float>(1, 1, 1, 1, [](size_t) { return 10.0; });
	f->setScale(2.0);
	Array<SharedImage> lout(out.get());
	Array<SharedImage, uint32_t> lu(u.get());
	lout = lu * 1.0;
	EXPECT_EQ(valueAt<double>(out, 0), 4294967295.0);
	// Two leaves over one image: the first undoes the scale, 10 / 2 = 5, the second reads the
	// stored 10, so their sum is 15.
	Array<SharedImage, float> lf(f.get()), lfStored(f.get(), true);
	lout = lf + lfStored;
	EXPECT_EQ(valueAt<double>(out, 0), 5.0 + 10.0);
}

TEST(ImageMathTypedEvaluation, EmptyTargetIsLeftAlone)
{
	// Width 0 gives an image with a valid descriptor but no pixels to write.
	auto img = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(0, 4, 1, 1)));
	Array<SharedImage> leaf(img.get());
	// The recorder has to exist before the assignment, since the test passes on the absence of
	// ImageMath messages.
	LogRecorder rec(0);
	leaf = 3.0;
	EXPECT_EQ(rec.count("ImageMath"), 0u);
}
