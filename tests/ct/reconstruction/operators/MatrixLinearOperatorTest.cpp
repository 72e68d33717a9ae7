/*
 * Checks that a dense matrix acts on image sets as if all their values formed one long vector, and
 * that results are stored by the rules of each output's pixel type. The operator tests build small
 * sets, run apply or applyAdjoint, and compare the output with products worked out in double or by
 * hand. The operator refers to the caller's matrix instead of copying it, so each test keeps the
 * matrix in a local that outlives the operator. The last test skips the operator and calls its two
 * kernels directly: one adds an image's contribution to a float vector, the other writes such a
 * vector to an image.
 */
#include "ct/reconstruction/operators/MatrixLinearOperator.h"
#include "OperatorTestUtils.h"

#include "ct/reconstruction/operators/MatrixLinearOperatorKernels.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	using OpTest::makeImage;
	using OpTest::setOf;
	using OpTest::valuesOf;

	/// All values of a set, in vector-view order.
	std::vector<double> vectorView(const SharedImageSet& set)
	{
		// Images are appended in set order, so element k of the result belongs to matrix column k
		// for an input set and row k for an output set.
		std::vector<double> v;
		for (int i = 0; i < set.size(); ++i)
		{
			const std::vector<double> part = valuesOf(*set.get(i));
			v.insert(v.end(), part.begin(), part.end());
		}
		return v;
	}

	/// Round half away from zero, then the low bits of the type, as image expressions store.
	double storedAs(PixelType type, double v)
	{
		// Going through int64_t and the unsigned type makes out-of-range values wrap instead of
		// saturate: -1.5 rounds to -2 and is stored as 65534 in a UShort. Float and Double skip
		// the rounded value and use v itself.
		const double r = std::round(v);
		switch (type)
		{
			case PixelType::Byte: return double(int8_t(uint8_t(int64_t(r))));
			case PixelType::UByte: return double(uint8_t(int64_t(r)));
			case PixelType::Short: return double(int16_t(uint16_t(int64_t(r))));
			case PixelType::UShort: return double(uint16_t(int64_t(r)));
			case PixelType::Int: return double(int32_t(uint32_t(int64_t(r))));
			case PixelType::UInt: return double(uint32_t(int64_t(r)));
			case PixelType::Float: return double(float(v));
			default: return v;
		}
	}
}

// The operator reads the caller's matrix at every apply, so one bound to a temporary would be left
// with a dangling reference.
static_assert(!std::is_constructible_v<MatrixLinearOperator, const SharedImageSet&, const SharedImageSet&, Eigen::MatrixXf&&>,
	"a temporary matrix must not be accepted");
static_assert(std::is_constructible_v<MatrixLinearOperator, const SharedImageSet&, const SharedImageSet&, const Eigen::MatrixXf&>);

TEST(MatrixLinearOperator, AppliesTheMatrixInVectorViewOrderOverPixelTypes)
{
	// Domain: float 2x2, uchar 3x1, short 1x1 with two channels (9 values); range: int 2x1, double 3x1,
	// ushort 1x1x2, float 1x1 with 2 channels (9 values). Small integers keep every float product exact.
	auto x = setOf({makeImage(PixelType::Float, 2, 2, 1, 1, {1, -2, 3, 0.5}), makeImage(PixelType::UByte, 3, 1, 1, 1, {4, 250, 1}),
		makeImage(PixelType::Short, 1, 1, 1, 2, {-7, 3})});
	// The outputs start at zero; their sizes and types alone decide which matrix rows go where and
	// how each is stored.
	auto y = setOf({makeImage(PixelType::Int, 2, 1, 1, 1), makeImage(PixelType::Double, 3, 1, 1, 1), makeImage(PixelType::UShort, 1, 1, 2, 1),
		makeImage(PixelType::Float, 1, 1, 1, 2)});
	// The fixed seed gives the same matrix on every run with a given standard library.
	std::mt19937 rng(3);
	std::uniform_int_distribution<int> entry(-3, 3);
	Eigen::MatrixXf m(9, 9);
	// Entries are multiples of 0.5 from -1.5 to 1.5 and inputs are multiples of 0.5, so every
	// product is a multiple of 0.25 and a row sum stays below 408 in size. Float holds such sums
	// exactly, which is why the comparison below can use EXPECT_EQ.
	for (Eigen::Index r = 0; r < 9; ++r)
		for (Eigen::Index c = 0; c < 9; ++c)
			m(r, c) = float(entry(rng)) * 0.5f;
	MatrixLinearOperator op(*x, *y, m);

	ASSERT_EQ(op.apply(*x, *y), Status::Success);
	const std::vector<double> xv = vectorView(*x);
	const std::vector<double> yv = vectorView(*y);
	// One entry per matrix row, in the order of y's images: two Int, three Double, two UShort, two
	// Float. It must change together with y.
	const PixelType rowTypes[9] = {PixelType::Int, PixelType::Int, PixelType::Double, PixelType::Double, PixelType::Double, PixelType::UShort,
		PixelType::UShort, PixelType::Float, PixelType::Float};
	for (int r = 0; r < 9; ++r)
	{
		double s = 0.0;
		for (int c = 0; c < 9; ++c)
			s += double(m(r, c)) * xv[size_t(c)];
		EXPECT_EQ(yv[size_t(r)], storedAs(rowTypes[r], s)) << "row " << r;
	}

	// The adjoint maps the range side back: y = Mᵀ x.
	auto back = setOf({makeImage(PixelType::Double, 3, 3, 1, 1)});
	// Neither set has the image layout the operator was built with. Only the totals of 9 values
	// matter, because the product runs over the concatenated vector.
	auto rangeValues = setOf({makeImage(PixelType::Float, 9, 1, 1, 1, {1, 2, 3, -1, -2, -3, 0.5, 4, -4})});
	ASSERT_EQ(op.applyAdjoint(*rangeValues, *back), Status::Success);
	const std::vector<double> rv = vectorView(*rangeValues);
	const std::vector<double> bv = vectorView(*back);
	for (int c = 0; c < 9; ++c)
	{
		double s = 0.0;
		for (int r = 0; r < 9; ++r)
			s += double(m(r, c)) * rv[size_t(r)];
		EXPECT_NEAR(bv[size_t(c)], s, 1e-5) << "column " << c;
	}
}

TEST(MatrixLinearOperator, AccumulatesInFloatAndRoundsOnceAtTheStore)
{
	// Two input images contribute 0.6 each to one int32 value: the sum 1.2 stores 1. Halves go away from
	// zero: 1.25 + 1.25 stores 3, −1.25 − 1.25 stores −3.
	auto x = setOf({makeImage(PixelType::Float, 1, 1, 1, 1, {1}), makeImage(PixelType::Float, 1, 1, 1, 1, {1})});
	auto y = setOf({makeImage(PixelType::Int, 3, 1, 1, 1)});
	Eigen::MatrixXf m(3, 2);
	// The comma initializer fills row by row, so each row gives both inputs the same weight.
	// Rounding each image's part on its own would store 1 + 1 = 2 in the first two rows instead of
	// 1 and 3.
	m << 0.6f, 0.6f, 1.25f, 1.25f, -1.25f, -1.25f;
	MatrixLinearOperator op(*x, *y, m);
	ASSERT_EQ(op.apply(*x, *y), Status::Success);
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{1, 3, -3}));
}

TEST(MatrixLinearOperator, SelectionLeavesUnselectedOutputsAloneAndZeroesUnselectedInputs)
{
	auto x = setOf({makeImage(PixelType::Float, 2, 1, 1, 1, {1, 2}), makeImage(PixelType::Float, 1, 1, 1, 1, {10})});
	// The -5 values are markers that show whether an output was written.
	auto y = setOf({makeImage(PixelType::Float, 1, 1, 1, 1, {-5}), makeImage(PixelType::Float, 2, 1, 1, 1, {-5, -5})});
	Eigen::MatrixXf m(3, 3);
	// The second output image owns rows 1 and 2, (1, 2, 3) and (4, 5, 6). With inputs 1 and 2
	// these give 1 + 4 = 5 and 4 + 10 = 14. Counting the unselected 10 would give 35 and 74, and
	// ignoring the unselected output's offset would use rows 0 and 1 and give 3 and 5.
	m << 1, 1, 1, 1, 2, 3, 4, 5, 6;
	MatrixLinearOperator op(*x, *y, m);

	x->setSelection(Selection({0}));
	y->setSelection(Selection({1}));
	ASSERT_EQ(op.apply(*x, *y), Status::Success);
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{-5}));
	// Column 2 (the unselected input image) is left out; its value still counts in the offsets.
	EXPECT_EQ(valuesOf(*y->get(1)), (std::vector<double>{1 + 4, 4 + 10}));
}

TEST(MatrixLinearOperator, AdjointIsTheTransposeInInnerProducts)
{
	std::mt19937 rng(5);
	std::uniform_real_distribution<float> dist(-1.f, 1.f);
	auto random = [&](int w, int h, int d) {
		std::vector<double> v(size_t(w * h * d));
		for (double& e : v)
			e = dist(rng);
		return makeImage(PixelType::Float, w, h, d, 1, v);
	};
	auto x = setOf({random(3, 2, 1), random(2, 2, 2)});
	auto yIn = setOf({random(4, 1, 1), random(3, 3, 1)});
	// 13 rows for the range values (4 + 9) and 14 columns for the domain values (6 + 8).
	Eigen::MatrixXf m(13, 14);
	for (Eigen::Index k = 0; k < m.size(); ++k)
		m.data()[k] = dist(rng);
	MatrixLinearOperator op(*x, *yIn, m);
	auto mx = op.createRangeSis();
	auto mty = op.createDomainSis();
	ASSERT_EQ(op.apply(*x, *mx), Status::Success);
	ASSERT_EQ(op.applyAdjoint(*yIn, *mty), Status::Success);
	double lhs = 0.0, rhs = 0.0;
	const std::vector<double> a = vectorView(*mx), b = vectorView(*yIn), c = vectorView(*x), d = vectorView(*mty);
	for (size_t k = 0; k < a.size(); ++k)
		lhs += a[k] * b[k];
	for (size_t k = 0; k < c.size(); ++k)
		rhs += c[k] * d[k];
	// The data have both signs, so the inner product may land near zero; the added 1.0 keeps the
	// tolerance from shrinking with it.
	EXPECT_NEAR(lhs, rhs, 1e-4 * (1.0 + std::abs(lhs)));
}

TEST(MatrixLinearOperator, RejectsBadInputWithoutWriting)
{
	LogRecorder rec(0);
	auto x = setOf({makeImage(PixelType::Float, 2, 1, 1, 1, {1, 2})});
	auto y = setOf({makeImage(PixelType::Float, 2, 1, 1, 1, {7, 7})});
	// Two input values need two columns, and this matrix has one.
	Eigen::MatrixXf small(2, 1);
	small << 1, 2;
	MatrixLinearOperator tooSmall(*x, *y, small);
	EXPECT_EQ(tooSmall.apply(*x, *y), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.MatrixLinearOperator", "too small"));
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{7, 7}));
	// The adjoint needs 2 rows (x) and 2 columns (y): also too small.
	EXPECT_EQ(tooSmall.applyAdjoint(*x, *y), Status::InvalidInput);

	SharedImageSet empty;
	// The matrix fits both sets, so the empty input is the sole reason for the refusal.
	Eigen::MatrixXf m = Eigen::MatrixXf::Identity(2, 2);
	MatrixLinearOperator op(*x, *y, m);
	// Drops the earlier messages so that they cannot satisfy the next check.
	rec.clear();
	EXPECT_EQ(op.apply(empty, *y), Status::InvalidInput);
	EXPECT_TRUE(rec.contains(4, "CT.MatrixLinearOperator", "The input image set holds no image."));
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{7, 7}));
	// No output image: nothing to compute.
	EXPECT_EQ(op.apply(*x, empty), Status::Success);
}

TEST(MatrixLinearOperator, CopiesShareTheMatrixAndUpdatesCombine)
{
	using namespace Ostrelan::ImageMath;
	auto x = setOf({makeImage(PixelType::Float, 2, 1, 1, 1, {1, 2})});
	auto y = setOf({makeImage(PixelType::Float, 2, 1, 1, 1, {10, 20})});
	Eigen::MatrixXf m = Eigen::MatrixXf::Identity(2, 2);
	MatrixLinearOperator op(*x, *y, m);
	const std::unique_ptr<LinearOperator> copy = op.clone();
	// Changed after the clone was made. Both operators must now use rows (1, 3) and (0, 1), so M x
	// = (1 + 6, 2) = (7, 2).
	m(0, 1) = 3;

	// Variable(1) stands for M x, so this update adds the product to the old y.
	const auto add = (Array<SharedImageSet>(y.get()) + Variable(1)).polyWrapper();
	ASSERT_EQ(copy->apply(*x, *y, &add), Status::Success);
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{10 + 7, 20 + 2}));

	// Starts from the 17 and 22 left by the previous update: 8.5 + 7 and 11 + 2.
	const auto half = (0.5 * Array<SharedImageSet>(y.get()) + Variable(1)).polyWrapper();
	ASSERT_EQ(op.apply(*x, *y, &half), Status::Success);
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{8.5 + 7, 11 + 2}));

	// The expression form evaluates its input first: M (2x).
	const auto doubled = (2.0 * Array<SharedImageSet>(x.get())).polyWrapper();
	// Without an update expression the old y is overwritten: 2x = (2, 4) gives (2 + 12, 4).
	ASSERT_EQ(op.apply(doubled, *x, *y), Status::Success);
	EXPECT_EQ(valuesOf(*y->get(0)), (std::vector<double>{14, 4}));
}

TEST(MatrixLinearOperatorKernels, ConvertInputsToFloatAndStoreByTheRules)
{
	// An int32 value of 2^24 + 1 enters the product as 2^24.
	auto in = TypedImage<int32_t>::create(1, 1);
	// Float has 24 significant bits, so 2^24 + 1 lies halfway between two floats and rounds to the
	// even one, 2^24.
	in->pointer()[0] = (1 << 24) + 1;
	Eigen::MatrixXf m = Eigen::MatrixXf::Ones(1, 1);
	Eigen::VectorXf t = Eigen::VectorXf::Zero(1);
	ASSERT_TRUE(CT::detail::accumulateMatrixBlock(m, false, 0, 0, *in, t));
	EXPECT_EQ(t[0], float(1 << 24));

	Eigen::VectorXf values(4);
	// The values cover rounding and wrapping: 2.9 becomes 3, and in uint8_t -2.9 becomes 256 - 3 =
	// 253, 300 becomes 300 - 256 = 44 and -1 becomes 255.
	values << 2.9f, -2.9f, 300.f, -1.f;
	auto s16 = TypedImage<int16_t>::create(4, 1);
	auto u8 = TypedImage<uint8_t>::create(4, 1);
	auto u32 = TypedImage<uint32_t>::create(4, 1);
	ASSERT_TRUE(CT::detail::storeMatrixResult(values, *s16));
	ASSERT_TRUE(CT::detail::storeMatrixResult(values, *u8));
	ASSERT_TRUE(CT::detail::storeMatrixResult(values, *u32));
	EXPECT_EQ((std::vector<int16_t>(s16->pointer(), s16->pointer() + 4)), (std::vector<int16_t>{3, -3, 300, -1}));
	EXPECT_EQ((std::vector<uint8_t>(u8->pointer(), u8->pointer() + 4)), (std::vector<uint8_t>{3, 253, 44, 255}));
	EXPECT_EQ(u32->pointer()[3], 4294967295u);

	// A block of the wrong size is refused.
	auto wrong = TypedImage<float>::create(3, 1);
	// Three pixels cannot take four values.
	EXPECT_FALSE(CT::detail::storeMatrixResult(values, *wrong));
}
