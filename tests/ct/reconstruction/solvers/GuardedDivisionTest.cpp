#include "tests/host/imagemath/ImageMathTestUtils.h"

#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/ImageMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using Ostrelan::ImageMath::testing::makeImage;
using Ostrelan::ImageMath::testing::valueAt;

namespace
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();

	/// The guarded division written out for the tests: exact test of the divisor against zero.
	double reference(double a, double d) { return std::fabs(d) == 0.0 ? 0.0 : a / d; }

	struct Case
	{
		double a, d, expected;
	};

	// The values the solvers rely on: empty rows and columns give 0 (also -0.0), a NaN divisor is no zero,
	// a tiny divisor is divided (no tolerance), an infinite one gives 0 through the division itself.
	const Case cases[] = {
		{6.0, 3.0, 2.0}, {6.0, 0.0, 0.0}, {6.0, -0.0, 0.0}, {6.0, nan, nan}, {1.0, 1e-30, 1e30}, {5.0, inf, 0.0}, {-4.0, 2.0, -2.0},
	};

	void expectSame(double actual, double expected, const char* what)
	{
		if (std::isnan(expected))
			EXPECT_TRUE(std::isnan(actual)) << what;
		else
			EXPECT_DOUBLE_EQ(actual, expected) << what;
	}
}

TEST(GuardedDivision, CpuValueTable)
{
	const ImgOps::divideIfNotZero op;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.d));
		expectSame(op(c.a, c.d), c.expected, "functor");
	}

	// The same table through a typed double loop on the CPU: one element per case.
	const int n = int(std::size(cases));
	auto num = makeImage<double>(n, 1, 1, 1, [](size_t i) { return cases[i].a; });
	auto den = makeImage<double>(n, 1, 1, 1, [](size_t i) { return cases[i].d; });
	auto out = makeImage<double>(n, 1, 1, 1, [](size_t) { return -7.0; });
	Array<SharedImage>(out.get()) = divideIfNotZero(Array<SharedImage>(num.get()), Array<SharedImage>(den.get()));
	for (int i = 0; i < n; ++i)
		expectSame(valueAt<double>(out, size_t(i)), cases[i].expected, "image");
}

TEST(GuardedDivision, GlslTextHoldsTheDivisorThreeTimesAndTheNumeratorOnce)
{
	const ImgOps::divideIfNotZero op;
	EXPECT_EQ(op.glslOperation("x", "y"), "(float(length(y) != 0.0) * (x))/(y + float(length(y) == 0.0))");

	// A node over one-channel leaves prints exactly that text over its operands' texts (b, a, b, b).
	auto a = makeImage<float>(3, 2, 1, 1, [](size_t i) { return double(i); });
	auto b = makeImage<float>(3, 2, 1, 1, [](size_t i) { return double(i) + 1.0; });
	const auto node = divideIfNotZero(Array<SharedImage>(a.get()), Array<SharedImage>(b.get()));
	const std::string text = node.evalString(true);
	const std::string na = node.lhs().evalString(false);
	const std::string nb = node.rhs().evalString(false);
	EXPECT_EQ(text, "(float(length(" + nb + ") != 0.0) * (" + na + "))/(" + nb + " + float(length(" + nb + ") == 0.0))");
}

TEST(GuardedDivision, GpuMatchesTheReferenceOnOneChannel)
{
	// NaN and infinity do not pass a float texture portably; a divisor below about 1e-19 has a float length
	// that underflows to 0 on the GPU, so the small divisor here is 1e-6.
	const int n = int(std::size(cases)) - 2;
	const Case gpuCases[] = {{6.0, 3.0, 2.0}, {6.0, 0.0, 0.0}, {6.0, -0.0, 0.0}, {1.0, 1e-6f, 1.0 / double(1e-6f)}, {-4.0, 2.0, -2.0}};
	ASSERT_EQ(n, int(std::size(gpuCases)));
	auto num = makeImage<float>(n, 1, 1, 1, [&](size_t i) { return gpuCases[i].a; });
	auto den = makeImage<float>(n, 1, 1, 1, [&](size_t i) { return gpuCases[i].d; });
	auto out = makeImage<float>(n, 1, 1, 1, [](size_t) { return -7.0; });
	ASSERT_TRUE(out->syncGl());
	const auto before = internal::assignGlCounts();
	Array<SharedImage>(out.get()) = divideIfNotZero(Array<SharedImage>(num.get()), Array<SharedImage>(den.get()));
	EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 1) << "the GPU path must have drawn";
	for (int i = 0; i < n; ++i)
		EXPECT_NEAR(valueAt<float>(out, size_t(i)), gpuCases[i].expected, 1e-6 * std::fabs(gpuCases[i].expected)) << "element " << i;
}

// Numerator (4, 4) over divisor (2, 0): each channel is tested on its own, on both devices.
TEST(GuardedDivision, SeveralChannelsAreDividedPerChannelOnBothDevices)
{
	auto num = makeImage<float>(2, 1, 1, 2, [](size_t) { return 4.0; });
	auto den = makeImage<float>(2, 1, 1, 2, [](size_t i) { return i % 2 == 0 ? 2.0 : 0.0; });
	const auto expr = divideIfNotZero(Array<SharedImage>(num.get()), Array<SharedImage>(den.get()));

	auto gpu = makeImage<float>(2, 1, 1, 2, [](size_t) { return -7.0; });
	ASSERT_TRUE(gpu->syncGl());
	const auto before = internal::assignGlCounts();
	Array<SharedImage>(gpu.get()) = expr;
	EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 1) << "the GPU path must have drawn";

	auto cpu = makeImage<float>(2, 1, 1, 2, [](size_t) { return -7.0; });
	std::thread worker([&] { Array<SharedImage>(cpu.get()) = expr; }); // no GL context: the CPU loop
	worker.join();

	for (size_t i = 0; i < 4; ++i)
	{
		const double expected = reference(4.0, i % 2 == 0 ? 2.0 : 0.0);
		EXPECT_FLOAT_EQ(valueAt<float>(gpu, i), expected) << "GPU, element " << i;
		EXPECT_FLOAT_EQ(valueAt<float>(cpu, i), expected) << "CPU, element " << i;
	}
}

// A one-channel divisor under a two-channel numerator divides both channels by the same value.
TEST(GuardedDivision, OneChannelDivisorAppliesToEveryChannel)
{
	auto num = makeImage<float>(3, 1, 1, 2, [](size_t i) { return double(i) + 1.0; });
	auto den = makeImage<float>(3, 1, 1, 1, [](size_t i) { return i == 1 ? 0.0 : 2.0; });
	auto gpu = makeImage<float>(3, 1, 1, 2, [](size_t) { return -7.0; });
	ASSERT_TRUE(gpu->syncGl());
	Array<SharedImage>(gpu.get()) = divideIfNotZero(Array<SharedImage>(num.get()), Array<SharedImage>(den.get()));
	for (size_t i = 0; i < 6; ++i)
		EXPECT_FLOAT_EQ(valueAt<float>(gpu, i), reference(double(i) + 1.0, i / 2 == 1 ? 0.0 : 2.0)) << "element " << i;
}
