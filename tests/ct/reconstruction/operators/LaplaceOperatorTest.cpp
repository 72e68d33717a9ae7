/*
 * Checks a discrete Laplacian with replicated edges against hand-computed values and a plain
 * reference loop. Images go in as sets, the operator writes into a second set, and the results are
 * read back as doubles. The random-data test runs the same operator on the calling thread and on a
 * fresh thread, and compares inner products to show that forward and adjoint agree. The remaining
 * tests pin down refused inputs, which must leave the output alone, and the handling of
 * selections, update expressions, in-place use and integer outputs.
 */
#include "ct/reconstruction/operators/LaplaceOperator.h"
#include "OperatorTestUtils.h"

#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	using OpTest::dot;
	using OpTest::makeImage;
	using OpTest::setOf;
	using OpTest::valuesOf;

	/// The Laplacian written out plainly: neighbours outside the image take the edge value, so an axis of
	/// extent 1 contributes nothing.
	std::vector<double> referenceLaplacian(const std::vector<double>& u, int w, int h, int d, int c)
	{
		// A depth above 1 counts all three axes even when h is 1. The flat axis does no harm,
		// because both of its neighbours clamp to the centre and a - 2a + a is 0.
		const int axes = d > 1 ? 3 : (h > 1 ? 2 : 1);
		const int extent[3] = {w, h, d};
		std::vector<double> out(u.size());
		// Channels are interleaved: ch varies fastest, then x, y and z.
		auto at = [&](int x, int y, int z, int ch) { return u[size_t(((z * h + y) * w + x) * c + ch)]; };
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					for (int ch = 0; ch < c; ++ch)
					{
						double s = 0.0;
						for (int k = 0; k < axes; ++k)
						{
							int p[3] = {x, y, z}, q[3] = {x, y, z};
							p[k] = std::min(p[k] + 1, extent[k] - 1);
							q[k] = std::max(q[k] - 1, 0);
							// For the row 1, 4, 2, 8 this gives (4 - 2) + 1 = 3 at the left edge,
							// where the missing neighbour repeats the 1, and (8 - 16) + 2 = -6 at
							// the right edge.
							s += (at(p[0], p[1], p[2], ch) - 2.0 * at(x, y, z, ch)) + at(q[0], q[1], q[2], ch);
						}
						out[size_t(((z * h + y) * w + x) * c + ch)] = s;
					}
		return out;
	}
}

TEST(LaplaceOperator, ConstantFrameMapsToZero)
{
	for (const auto& s : {std::array<int, 3>{5, 4, 1}, std::array<int, 3>{3, 4, 5}})
	{
		// 3.5 and its double are exact in binary, so the differences cancel completely and the
		// test can ask for exact zeros.
		auto x = setOf({makeImage(s[0], s[1], s[2], 1, std::vector<double>(size_t(s[0] * s[1] * s[2]), 3.5))});
		LaplaceOperator op(*x);
		auto y = op.createRangeSis();
		ASSERT_EQ(op.apply(*x, *y), Status::Success);
		EXPECT_EQ(valuesOf(*y->get(0)), std::vector<double>(size_t(s[0] * s[1] * s[2]), 0.0));
	}
}

TEST(LaplaceOperator, OneAxisEdgeValues)
{
	auto x = setOf({makeImage(4, 1, 1, 1, {1, 4, 2, 8})});
	LaplaceOperator op(*x);
	auto y = op.createRangeSis();
	ASSERT_EQ(op.apply(*x, *y), Status::Success);
	// a1 − a0, then a(j+1) − 2·a(j) + a(j−1) inside, a(n−2) − a(n−1) at the end.
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{3, -5, 8, -6}));
}

TEST(LaplaceOperator, MatchesReferenceAndIsSelfAdjointOnRandomData)
{
	struct Case
	{
		int w, h, d, c;
	};
	// A single column or row before longer axes, several channels, and 10 slices for the parallel loop.
	std::mt19937 rng(11);
	std::uniform_real_distribution<double> dist(-1.0, 1.0);
	for (const Case& s : {Case{6, 1, 1, 1}, Case{5, 4, 1, 1}, Case{4, 3, 5, 1}, Case{1, 4, 1, 1}, Case{3, 1, 4, 1}, Case{4, 3, 2, 3}, Case{5, 4, 10, 1}})
	{
		SCOPED_TRACE(testing::Message() << s.w << " x " << s.h << " x " << s.d << " x " << s.c);
		const size_t n = size_t(s.w * s.h * s.d * s.c);
		std::vector<double> a(n), b(n);
		for (size_t k = 0; k < n; ++k)
		{
			// Rounding to float first gives the double reference the same input values that the
			// float images hold.
			a[k] = float(dist(rng));
			b[k] = float(dist(rng));
		}
		auto u = setOf({makeImage(s.w, s.h, s.d, s.c, a)});
		auto v = setOf({makeImage(s.w, s.h, s.d, s.c, b)});
		LaplaceOperator op(*u);
		// The calling thread (GPU where the host takes the stencil) and a thread without GL context (CPU).
		for (const bool cpu : {false, true})
		{
			SCOPED_TRACE(cpu ? "CPU" : "calling thread");
			// Outputs in CPU memory: a range set made after a GPU run would live on the GPU only.
			auto lu = setOf({makeImage(s.w, s.h, s.d, s.c)});
			auto lv = setOf({makeImage(s.w, s.h, s.d, s.c)});
			// Starting from Error means that a run which assigns nothing fails the assertions
			// below.
			Status first = Status::Error, second = Status::Error;
			auto run = [&] {
				first = op.apply(*u, *lu);
				second = op.applyAdjoint(*v, *lv);
			};
			// The join has to come before the statuses and images are read, since the lambda
			// writes them by reference.
			if (cpu)
				std::thread(run).join();
			else
				run();
			ASSERT_EQ(first, Status::Success);
			ASSERT_EQ(second, Status::Success);
			const std::vector<double> expected = referenceLaplacian(a, s.w, s.h, s.d, s.c);
			const std::vector<double> actual = valuesOf(*lu->get(0));
			for (size_t k = 0; k < n; ++k)
				EXPECT_NEAR(actual[k], expected[k], 1e-5) << "value " << k;
			// For a self-adjoint L the products <Lu, v> and <u, Lv> are equal. One side uses apply
			// and the other applyAdjoint, so a difference between the two methods shows here as
			// well.
			const double lhs = dot(valuesOf(*lu->get(0)), b);
			const double rhs = dot(a, valuesOf(*lv->get(0)));
			// The tolerance grows with the product, and the added 1 keeps it usable when the
			// product is close to zero.
			EXPECT_NEAR(lhs, rhs, 1e-5 * (1.0 + std::abs(lhs)));
		}
	}
}

TEST(LaplaceOperator, RejectsMismatchedSets)
{
	LogRecorder rec(0);
	auto x = setOf({makeImage(3, 1, 1, 1, {1, 2, 3})});
	// One input image against two output images. The nines make any write before the refusal
	// visible.
	auto y = setOf({makeImage(3, 1, 1, 1, {9, 9, 9}), makeImage(3, 1, 1, 1, {9, 9, 9})});
	LaplaceOperator op(*x);
	EXPECT_EQ(op.apply(*x, *y), Status::InvalidInput);
	EXPECT_EQ(op.applyAdjoint(*x, *y), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.LaplaceOperator", "Number of images does not match."));
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{9, 9, 9}));

	auto twoChannels = setOf({makeImage(3, 1, 1, 2, std::vector<double>(6, 9.0))});
	EXPECT_EQ(op.apply(*x, *twoChannels), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.LaplaceOperator", "Number of channels in output not correct."));

	SharedImageSet empty, alsoEmpty;
	EXPECT_EQ(op.apply(empty, alsoEmpty), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.LaplaceOperator", "The input image set holds no image."));

	// A double input is not read in the CPU loop of a float output.
	auto doubleIn = setOf({makeImage<double>(3, 1, 1, 1, {1, 2, 3})});
	auto floatOut = setOf({makeImage(3, 1, 1, 1, {9, 9, 9})});
	EXPECT_EQ(op.apply(*doubleIn, *floatOut), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.LaplaceOperator", "Cannot compute image 0"));
	EXPECT_EQ(valuesOf(*floatOut->get(0)), (std::vector<double>{9, 9, 9}));
}

TEST(LaplaceOperator, SelectionUpdateInPlaceAndIntegerStore)
{
	using namespace Ostrelan::ImageMath;
	auto x = setOf({makeImage(3, 1, 1, 1, {0, 0, 3}), makeImage(3, 1, 1, 1, {0, 0, 3})});
	// The selection is set on the input alone, and it also decides which output image is written:
	// image 0 of y keeps its nines.
	x->setSelection(Selection({1}));
	auto y = setOf({makeImage(3, 1, 1, 1, {9, 9, 9}), makeImage(3, 1, 1, 1, {9, 9, 9})});
	LaplaceOperator op(*x);
	ASSERT_EQ(op.apply(*x, *y), Status::Success);
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{9, 9, 9}));
	EXPECT_EQ(valuesOf(*y->get(1)), (std::vector<double>{0, 3, -3}));

	// Variable(1) stands for the operator's result, so y becomes y plus the Laplacian. Image 1
	// already holds 0, 3, -3 from the plain run and therefore doubles to 0, 6, -6.
	const auto add = (Array<SharedImageSet>(y.get()) + Variable(1)).polyWrapper();
	ASSERT_EQ(op.apply(*x, *y, &add), Status::Success);
	EXPECT_EQ(valuesOf(*y->get(1)), (std::vector<double>{0, 6, -6}));

	// In place: the stencil reads the old values everywhere.
	auto z = setOf({makeImage(3, 1, 1, 1, {0, 0, 3})});
	// If new values were read back from left to right, the last one would become (3 - 6) + 3 = 0
	// instead of -3.
	ASSERT_EQ(op.apply(*z, *z), Status::Success);
	EXPECT_EQ(valuesOf(*z->get(0)), (std::vector<double>{0, 3, -3}));

	// An unsigned output keeps the low bits of a negative result.
	auto b = setOf({makeImage<uint8_t>(3, 1, 1, 1, {0, 0, 3})});
	auto c = setOf({makeImage<uint8_t>(3, 1, 1, 1)});
	ASSERT_EQ(op.apply(*b, *c), Status::Success);
	// -3 modulo 256 is 253.
	EXPECT_EQ(valuesOf(*c->get(0)), (std::vector<double>{0, 3, 253}));
}
