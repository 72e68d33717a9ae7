/*
 * Tests the functional 1/2 sum exp(-b) r^2 with r = A x - b, and the diagonal operator of its
 * weights. DenseCase supplies whole problems with double-precision references, while OuterFunction
 * exposes the protected steps so that a residual can be passed in directly, often without an
 * operator. Small hand-computed cases then cover in-place use, frame selections, changes of b,
 * pixel types and refused input. Work started on a fresh thread has no GL context and takes the
 * CPU path; the GPU case uploads its sets first and checks counters to prove where the work was
 * done.
 */
#include "ProblemTestUtils.h"
#include "ct/reconstruction/operators/MatrixLinearOperator.h"
#include "ct/reconstruction/problems/L2Pow2.h"
#include "ct/reconstruction/problems/WeightedL2Pow2.h"
#include "host/core/Log.h"
#include "host/imagemath/GlEvaluation.h"
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		using namespace OpTest;
		using Weighted = WeightedL2Pow2<StatisticalWeights>;
		using WeightOperator = DiagonalOperatorTpl<StatisticalWeights>;

		/// The outer function itself, for cases stated on the residual.
		class OuterFunction : public Weighted
		{
		public:
			using Weighted::Weighted;
			using Weighted::evalImpl;
			using Weighted::gradientImpl;
			using Weighted::hessianImpl;
		};

		// The inverse of vectorOf: consecutive pieces of v go to consecutive frames. The vector
		// must hold at least as many values as all frames together, since the pieces are cut by
		// pointer without a check.
		void setFlat(SharedImageSet& set, const Eigen::VectorXd& v)
		{
			Eigen::Index k = 0;
			for (int i = 0; i < set.size(); ++i)
			{
				const Eigen::Index n = Eigen::Index(set.get(i)->descriptor().size());
				setValues(set, i, std::vector<double>(v.data() + k, v.data() + k + n));
				k += n;
			}
		}

		// The allowed error is tolerance times (1 + |expected|), so 1e-4 permits 1e-3 where 9 is
		// expected, and a tolerance of 0 demands exact equality.
		void expectNearVector(const Eigen::VectorXd& actual, const Eigen::VectorXd& expected, double tolerance, const std::string& what)
		{
			// The sizes are compared first because the loop indexes both vectors. A failed ASSERT
			// leaves only this helper; the calling test carries on.
			ASSERT_EQ(actual.size(), expected.size()) << what;
			for (Eigen::Index k = 0; k < actual.size(); ++k)
				EXPECT_NEAR(actual[k], expected[k], tolerance * (1.0 + std::abs(expected[k]))) << what << ", element " << k;
		}

		/// A dense problem: x of two 3 x 2 frames, b of two 4 x 1 frames, A an 8 x 12 matrix, with the
		/// references computed in double from the same numbers.
		struct DenseCase
		{
			explicit DenseCase(unsigned seed, double bScale)
			{
				std::mt19937 rng(seed);
				x = makeSet(2, 3, 2, 1);
				b = makeSet(2, 4, 1, 1);
				// The 8 rows are the 2 x 4 samples of b and the 12 columns the 2 x 6 voxels of x.
				matrix = Eigen::MatrixXf(8, 12);
				for (int k = 0; k < matrix.size(); ++k)
					matrix.data()[k] = float(randomValues(1, rng)[0]);
				// The temporary vector lives until the end of the whole statement, so the map
				// stays valid while setFlat copies from it.
				setFlat(*x, Eigen::Map<const Eigen::VectorXd>(randomValues(12, rng).data(), 12));
				// Shifting by 1 before scaling gives b the range [0, 2 bScale] that the tests
				// state; a bScale of 0 makes b all zero whatever was drawn.
				std::vector<double> bv = randomValues(8, rng);
				for (double& v : bv)
					v = bScale * (v + 1.0);
				setFlat(*b, Eigen::Map<const Eigen::VectorXd>(bv.data(), 8));
			}

			std::unique_ptr<LinearOperator> op() const { return std::make_unique<MatrixLinearOperator>(*x, *b, matrix); }
			Eigen::MatrixXd A() const { return matrix.cast<double>(); }
			Eigen::VectorXd weights() const { return (-ProblemTest::vectorOf(*b)).array().exp(); }
			Eigen::VectorXd residual() const { return A() * ProblemTest::vectorOf(*x) - ProblemTest::vectorOf(*b); }
			double value() const { return 0.5 * (weights().array() * residual().array().square()).sum(); }
			Eigen::VectorXd gradient() const { return A().transpose() * (weights().array() * residual().array()).matrix(); }
			// The functional is quadratic, so its Hessian A^T diag(w) A does not depend on x.
			// Working from right to left needs only matrix-vector products.
			Eigen::VectorXd hessianTimes(const Eigen::VectorXd& v) const
			{
				return A().transpose() * (weights().array() * (A() * v).array()).matrix();
			}

			std::unique_ptr<SharedImageSet> x, b;
			Eigen::MatrixXf matrix;
		};

		// The output takes its frame count, width and height from v, with one slice, so this suits
		// operators that map a space onto itself, such as the Hessians here.
		Eigen::VectorXd applied(const LinearOperator& op, const SharedImageSet& v)
		{
			auto out = makeSet(v.size(), v.get(0)->descriptor().width, v.get(0)->descriptor().height, 1);
			// An ASSERT cannot be used in a function that returns a value, so a failed apply is
			// recorded and the output is compared all the same.
			EXPECT_EQ(op.apply(v, *out), Status::Success);
			return ProblemTest::vectorOf(*out);
		}
	}

	TEST(WeightedL2Pow2, ValueGradientAndHessianMatchDenseReference)
	{
		// A b of zero makes the weights 1 (plain least squares); larger b weigh samples down.
		for (const double bScale : {0.0, 0.3, 1.5})
		{
			SCOPED_TRACE("b in [0, " + std::to_string(2.0 * bScale) + "]");
			const DenseCase c(7u, bScale);
			const Weighted f(makeStatisticalWeights(*c.b), c.op(), c.b.get());

			EXPECT_NEAR(f.eval(*c.x), c.value(), 1e-4 * (1.0 + c.value()));

			auto grad = makeSet(2, 3, 2, 1);
			ASSERT_EQ(f.gradient(*c.x, *grad), Status::Success);
			expectNearVector(ProblemTest::vectorOf(*grad), c.gradient(), 1e-4, "gradient");

			// A direction unrelated to x, so a Hessian that used the current solution in place of
			// its argument would be noticed.
			auto v = makeSet(2, 3, 2, 1, 1, [](int i, int k) { return std::sin(1.0 + i * 6 + k); });
			const std::unique_ptr<LinearOperator> H = f.hessian(*c.x);
			ASSERT_NE(H, nullptr);
			expectNearVector(applied(*H, *v), c.hessianTimes(ProblemTest::vectorOf(*v)), 1e-4, "Hessian times v");
		}
	}

	// With b = 0 every weight is 1 and the two functionals are the same function, so value,
	// gradient and Hessian are compared with each other and not with a dense reference.
	TEST(WeightedL2Pow2, ZeroMeasurementEqualsL2Pow2)
	{
		const DenseCase c(11u, 0.0);
		const Weighted weighted(makeStatisticalWeights(*c.b), c.op(), c.b.get());
		const L2Pow2 plain(c.op(), c.b.get());

		EXPECT_FLOAT_EQ(weighted.eval(*c.x), plain.eval(*c.x));
		auto g1 = makeSet(2, 3, 2, 1), g2 = makeSet(2, 3, 2, 1);
		ASSERT_EQ(weighted.gradient(*c.x, *g1), Status::Success);
		ASSERT_EQ(plain.gradient(*c.x, *g2), Status::Success);
		expectNearVector(ProblemTest::vectorOf(*g1), ProblemTest::vectorOf(*g2), 1e-6, "gradient");
		auto v = makeSet(2, 3, 2, 1, 1, [](int, int k) { return 0.25 * k - 1.0; });
		// Both Hessians are temporaries, which live to the end of this statement and so outlast
		// their use in applied.
		expectNearVector(applied(*weighted.hessian(*c.x), *v), applied(*plain.hessian(*c.x), *v), 1e-5, "Hessian times v");
	}

	TEST(WeightedL2Pow2, OuterFunctionOnOneVoxel)
	{
		// r = 2 where b = ln 2, zero elsewhere: 1/2 * 1/2 * 4 = 1, and the gradient there is 1/2 * 2 = 1.
		auto b = setOf({makeImage(3, 1, 1, 1, {0.5, std::log(2.0), 3.0})});
		auto r = setOf({makeImage(3, 1, 1, 1, {0.0, 2.0, 0.0})});
		// No operator is needed, because evalImpl and gradientImpl are handed the residual
		// directly.
		const OuterFunction f(makeStatisticalWeights(*b), nullptr, b.get());
		EXPECT_FLOAT_EQ(f.evalImpl(*r), 1.f);

		// The target starts at 9 so that the zeros expected at both ends show that they were
		// written.
		auto g = setOf({makeImage(3, 1, 1, 1, {9, 9, 9})});
		ASSERT_EQ(f.gradientImpl(*r, *g), Status::Success);
		expectNearVector(ProblemTest::vectorOf(*g), Eigen::Vector3d(0, 1, 0), 1e-6, "gradient");
		// In place, as the base class calls it.
		ASSERT_EQ(f.gradientImpl(*r, *r), Status::Success);
		// The residual has been replaced by its gradient here, so this check has to follow those
		// that need the original r.
		expectNearVector(ProblemTest::vectorOf(*r), Eigen::Vector3d(0, 1, 0), 1e-6, "gradient in place");
		// No frames, no sum.
		const SharedImageSet empty;
		EXPECT_EQ(f.evalImpl(empty), 0.f);
	}

	// A measurement of a single frame is reused for each frame of the residual, in the value, the
	// gradient and the Hessian diagonal alike.
	TEST(WeightedL2Pow2, OneFrameMeasurementWeightsEveryFrame)
	{
		const std::vector<double> bValues = {0.0, 1.0, 2.0};
		auto b = setOf({makeImage(3, 1, 1, 1, bValues)});
		auto r = makeSet(3, 3, 1, 1, 1, [](int i, int k) { return 1.0 + i - 0.5 * k; });
		const OuterFunction f(makeStatisticalWeights(*b), nullptr, b.get());

		Eigen::VectorXd w(9), rv = ProblemTest::vectorOf(*r);
		// The index modulo 3 repeats the weights 1, exp(-1), exp(-2) over the three frames.
		for (int k = 0; k < 9; ++k)
			w[k] = std::exp(-bValues[size_t(k % 3)]);
		EXPECT_NEAR(f.evalImpl(*r), 0.5 * (w.array() * rv.array().square()).sum(), 1e-5);

		auto g = makeSet(3, 3, 1, 1);
		ASSERT_EQ(f.gradientImpl(*r, *g), Status::Success);
		expectNearVector(ProblemTest::vectorOf(*g), (w.array() * rv.array()).matrix(), 1e-6, "gradient");

		// hessianImpl gives the diagonal of weights alone, without A on either side, so applying
		// it to r yields the same w r as the gradient.
		const std::unique_ptr<LinearOperator> H = f.hessianImpl(*r);
		auto y = makeSet(3, 3, 1, 1);
		ASSERT_EQ(H->apply(*r, *y), Status::Success);
		expectNearVector(ProblemTest::vectorOf(*y), (w.array() * rv.array()).matrix(), 1e-6, "diagonal");
	}

	TEST(WeightedL2Pow2, WeightsFollowTheCurrentMeasurement)
	{
		// Operators made before b changes read b when they are applied, as does the functional's value.
		auto b = setOf({makeImage(2, 1, 1, 1, {0.0, 0.0})});
		auto r = setOf({makeImage(2, 1, 1, 1, {1.0, 2.0})});
		const OuterFunction f(makeStatisticalWeights(*b), nullptr, b.get());
		// Operator, clone and diagonal expression are all obtained while b is zero; a weight
		// stored at this point would stay 1 and fail the checks below.
		const std::unique_ptr<LinearOperator> H = f.hessianImpl(*r);
		const std::unique_ptr<LinearOperator> copy = H->clone();
		const std::shared_ptr<ImageMath::ExprBase> diagonal = dynamic_cast<const DiagonalOperator&>(*H).diagonal();
		// With both weights 1 the value is 1/2 (1 + 4) = 2.5.
		EXPECT_FLOAT_EQ(f.evalImpl(*r), 2.5f);

		// The new weights are 1/2 and 1/4, so the value falls to 1/2 (0.5 + 1) = 0.75 and the
		// operator turns {1, 2} into {0.5, 0.5}.
		setValues(*b, 0, {std::log(2.0), std::log(4.0)});
		EXPECT_FLOAT_EQ(f.evalImpl(*r), 0.5f * (0.5f * 1.f + 0.25f * 4.f));
		for (const LinearOperator* op : {H.get(), copy.get()})
		{
			auto y = makeSet(1, 2, 1, 1);
			ASSERT_EQ(op->apply(*r, *y), Status::Success);
			expectNearVector(ProblemTest::vectorOf(*y), Eigen::Vector2d(0.5, 0.5), 1e-6, "diagonal applied");
		}
		auto w = makeSet(1, 2, 1, 1);
		ImageMath::Array<SharedImageSet> wLeaf(w.get());
		// Evaluating the diagonal on its own shows the weights themselves, which the equal
		// products above cannot tell apart.
		ASSERT_TRUE(diagonal->eval(wLeaf));
		expectNearVector(ProblemTest::vectorOf(*w), Eigen::Vector2d(0.5, 0.25), 1e-6, "diagonal expression");
	}

	TEST(WeightedL2Pow2, HessianOperatorSpace)
	{
		// The operator lives on b; without b on the range of A; without either on x.
		auto b = makeSet(2, 4, 1, 1);
		auto range = makeSet(3, 4, 1, 1);
		auto x = makeSet(1, 2, 2, 1);
		// Only the addresses of domain and range are compared and nothing is applied, so the
		// matrix entries do not matter.
		const Eigen::MatrixXf m = Eigen::MatrixXf::Zero(12, 4);
		const OuterFunction withB(makeStatisticalWeights(*b), std::make_unique<MatrixLinearOperator>(*x, *b, m), b.get());
		const OuterFunction withRange(makeStatisticalWeights(*b), std::make_unique<MatrixLinearOperator>(*x, *range, m), nullptr);
		const OuterFunction withNothing(makeStatisticalWeights(*b), nullptr, nullptr);
		EXPECT_EQ(withB.hessianImpl(*x)->domainRef(), b.get());
		EXPECT_EQ(withRange.hessianImpl(*x)->domainRef(), range.get());
		EXPECT_EQ(withNothing.hessianImpl(*x)->domainRef(), x.get());
		EXPECT_EQ(withNothing.hessianImpl(*x)->rangeRef(), x.get());
		// A clone must refer to the same set as its source and not to a copy of it.
		const auto copy = withB.hessianImpl(*x)->clone();
		EXPECT_EQ(copy->domainRef(), b.get());
		EXPECT_EQ(copy->rangeRef(), b.get());
	}

	TEST(WeightedL2Pow2, MeasurementsAreReadAsMappedValuesInEveryPixelType)
	{
		// b's original values are 0, ln 2, ln 4 however they are stored (integers round them); r, g and y
		// are stored in b's pixel type, as the CPU evaluation reads one type, and integer results round
		// halves away from zero.
		struct Storage
		{
			const char* name;
			PixelType type;
			double shift, scale;
		};
		const Storage storages[] = {
			{"float, shifted and scaled", PixelType::Float, 0.5, 4.0},
			{"double", PixelType::Double, 0.0, 1.0},
			{"unsigned 8-bit, scaled", PixelType::UByte, 0.0, 100.0},
			{"signed 8-bit, shifted and scaled", PixelType::Byte, -1.0, 50.0},
			{"unsigned 16-bit, scaled", PixelType::UShort, 0.0, 1000.0},
			{"signed 16-bit, scaled", PixelType::Short, 0.0, 1000.0},
			{"unsigned 32-bit, scaled", PixelType::UInt, 0.0, 1000.0},
			{"signed 32-bit, shifted", PixelType::Int, 3.0, 1000.0},
		};
		const std::vector<double> original = {0.0, std::log(2.0), std::log(4.0)};
		const Eigen::Vector3d rv(3.0, 7.0, 10.0);
		for (const Storage& s : storages)
		{
			SCOPED_TRACE(s.name);
			const bool integer = s.type != PixelType::Float && s.type != PixelType::Double;
			auto b = makeSet(1, 3, 1, 1, 1, [](int, int) { return 0.0; }, s.type);
			// Shift and scale are set before the values, so that setValues stores them through
			// this mapping.
			b->get(0)->setShift(s.shift);
			b->get(0)->setScale(s.scale);
			setValues(*b, 0, original);
			// The weights are computed from what b really holds after rounding. At scale 100, ln 2
			// = 0.6931 is stored as 69 and read back as 0.69.
			const std::vector<double> mapped = values(*b, 0);
			EXPECT_NEAR(mapped[1], std::log(2.0), 0.02) << "the stored values keep the mapping";
			const Eigen::Vector3d w(std::exp(-mapped[0]), std::exp(-mapped[1]), std::exp(-mapped[2]));
			// The rounded weights can change an integer result: for 10 exp(-b) at ln 4, scale 100
			// reads b as 1.39 and gives 2.49, which rounds to 2, while scale 1000 reads 1.386 and
			// gives 2.5007, which rounds to 3.
			Eigen::Vector3d product = w.cwiseProduct(rv);
			if (integer)
				product = product.array().round();

			// The residuals 3, 7 and 10 are whole numbers, so the integer types hold them without
			// rounding of their own.
			auto r = makeSet(1, 3, 1, 1, 1, [&](int, int k) { return rv[k]; }, s.type);
			const OuterFunction f(makeStatisticalWeights(*b), nullptr, b.get());
			// The value is returned as a float and not stored in a set, so it is compared
			// unrounded even for integer types.
			EXPECT_NEAR(f.evalImpl(*r), 0.5 * (w.array() * rv.array().square()).sum(), 1e-5);

			auto g = makeSet(1, 3, 1, 1, 1, [](int, int) { return 0.0; }, s.type);
			ASSERT_EQ(f.gradientImpl(*r, *g), Status::Success);
			// Integer results have to match exactly; floating-point ones get a small tolerance.
			expectNearVector(ProblemTest::vectorOf(*g), product, integer ? 0.0 : 1e-6, "gradient");

			auto y = makeSet(1, 3, 1, 1, 1, [](int, int) { return 0.0; }, s.type);
			ASSERT_EQ(f.hessianImpl(*r)->apply(*r, *y), Status::Success);
			expectNearVector(ProblemTest::vectorOf(*y), product, integer ? 0.0 : 1e-6, "diagonal");
		}
	}

	TEST(WeightedL2Pow2, MeasurementOfAnotherPixelTypeIsRefusedOnTheCpu)
	{
		// The CPU evaluation reads every operand in one pixel type: an unsigned 16-bit b next to a float r is
		// refused, and the refusal is reported rather than passed off as a result.
		auto b = makeSet(1, 3, 1, 1, 1, [](int, int) { return 1.0; }, PixelType::UShort);
		auto r = makeSet(1, 3, 1, 1, 1, [](int, int) { return 2.0; });
		// The value 5 marks the target, so that any write made before the refusal would show.
		auto g = makeSet(1, 3, 1, 1, 1, [](int, int) { return 5.0; });
		auto y = makeSet(1, 3, 1, 1);
		const OuterFunction f(makeStatisticalWeights(*b), nullptr, b.get());
		LogRecorder rec(0);
		// The fresh thread has no GL context, which forces the CPU path. It is joined before the
		// log and the target are examined.
		std::thread([&] {
			// The value has no status to return, so the refusal shows as NaN; the other two calls
			// report Failure.
			EXPECT_TRUE(std::isnan(f.evalImpl(*r)));
			EXPECT_EQ(f.gradientImpl(*r, *g), Status::Failure);
			EXPECT_EQ(f.hessianImpl(*r)->apply(*r, *y), Status::Failure);
		}).join();
		EXPECT_TRUE(rec.contains(4, "ImageMath", "pixel type"));
		expectNearVector(ProblemTest::vectorOf(*g), Eigen::Vector3d(5, 5, 5), 0.0, "gradient target untouched");
	}

	TEST(WeightedL2Pow2, WeightOperatorFramesSelectionsAndUpdates)
	{
		// Weights 1, 1/2 on frame 0 and 1/4, 1/8 on frame 1.
		auto b = makeSet(2, 2, 1, 1);
		setValues(*b, 0, {0.0, std::log(2.0)});
		setValues(*b, 1, {std::log(4.0), std::log(8.0)});
		const WeightOperator op(makeStatisticalWeights(*b), *b);
		auto x = makeSet(2, 2, 1, 1, 1, [](int i, int k) { return 8.0 * (1 + i + k); });

		// The operator is its own adjoint.
		auto y1 = makeSet(2, 2, 1, 1), y2 = makeSet(2, 2, 1, 1);
		// The input is {8, 16} and {16, 24}; times 1, 1/2, 1/4 and 1/8 this gives 8, 8, 4, 3.
		ASSERT_EQ(op.apply(*x, *y1), Status::Success);
		ASSERT_EQ(op.applyAdjoint(*x, *y2), Status::Success);
		expectNearVector(ProblemTest::vectorOf(*y1), (Eigen::VectorXd(4) << 8, 8, 4, 3).finished(), 1e-6, "apply");
		expectNearVector(ProblemTest::vectorOf(*y2), ProblemTest::vectorOf(*y1), 0.0, "applyAdjoint");

		// A frame not selected in x or in y is 0, and the update expression is then applied to it.
		auto y = makeSet(2, 2, 1, 1, 1, [](int, int) { return 100.0; });
		y->setSelection(Selection(std::vector<int>{1}));
		ImageMath::Array<SharedImageSet> yLeaf(y.get());
		// Variable(1) stands for the operator's result, so the update adds that result to what y
		// already holds.
		const auto update = (yLeaf + ImageMath::Variable(1)).sharedPolyWrapper();
		ASSERT_EQ(op.apply(*x, *y, update.get()), Status::Success);
		// Frame 0 is not selected and becomes 100 + 0, while frame 1 becomes 100 + 4 and 100 + 3.
		expectNearVector(ProblemTest::vectorOf(*y), (Eigen::VectorXd(4) << 100, 100, 104, 103).finished(), 1e-6, "selected frame 1, y + result");
		auto z = makeSet(2, 2, 1, 1, 1, [](int, int) { return 5.0; });
		x->setSelection(Selection(std::vector<int>{0}));
		// Without an update expression the result replaces the target, so the 5s of the unselected
		// frame 1 turn into 0.
		ASSERT_EQ(op.apply(*x, *z), Status::Success);
		expectNearVector(ProblemTest::vectorOf(*z), (Eigen::VectorXd(4) << 8, 8, 0, 0).finished(), 1e-6, "x selects frame 0");
		// The selection is cleared so that the size checks at the end use all frames of x.
		x->setSelection(Selection());

		// The input expression may read the target itself (the product of operators applies in place).
		auto t = makeSet(2, 2, 1, 1, 1, [](int i, int k) { return 8.0 * (1 + i + k); });
		ImageMath::Array<SharedImageSet> tLeaf(t.get());
		ASSERT_EQ(op.apply(*tLeaf.sharedPolyWrapper(), *t, *t), Status::Success);
		expectNearVector(ProblemTest::vectorOf(*t), (Eigen::VectorXd(4) << 8, 8, 4, 3).finished(), 1e-6, "in place");

		// Sets that do not fit (x and y of different frame counts, b neither one frame nor y's count) are
		// refused rather than partly written.
		auto three = makeSet(3, 2, 1, 1);
		// Two input frames against three output frames.
		EXPECT_EQ(op.apply(*x, *three), Status::InvalidInput);
		// Here input and output agree on three frames, but the two frames of b are neither one nor
		// three.
		EXPECT_EQ(op.apply(*three, *three), Status::InvalidInput);
	}

	TEST(WeightedL2Pow2, GpuAgreesWithCpu)
	{
		// Every set lives on the GPU: the gradient and the weight operator are evaluated there.
		auto b = makeSet(2, 4, 3, 1, 1, [](int i, int k) { return 0.1 * (i + k); });
		auto r = makeSet(2, 4, 3, 1, 1, [](int i, int k) { return std::cos(0.3 * k + i); });
		auto g = makeSet(2, 4, 3, 1);
		auto y = makeSet(2, 4, 3, 1);
		for (SharedImageSet* set : {b.get(), r.get(), g.get(), y.get()})
			for (int i = 0; i < set->size(); ++i)
				ASSERT_TRUE(set->get(i)->syncGl()) << "the test main provides a GL context";
		const Eigen::VectorXd w = (-ProblemTest::vectorOf(*b)).array().exp();
		const Eigen::VectorXd rv = ProblemTest::vectorOf(*r);
		const OuterFunction f(makeStatisticalWeights(*b), nullptr, b.get());

		// The counter is read before and after the call, because a correct value alone would not
		// reveal a fallback to the CPU.
		const auto reductionsBefore = ImageMath::internal::assignGlCounts().reductions;
		EXPECT_NEAR(f.evalImpl(*r), 0.5 * (w.array() * rv.array().square()).sum(), 1e-4);
		EXPECT_GT(ImageMath::internal::assignGlCounts().reductions, reductionsBefore) << "the value was not reduced on the GPU";

		// A count of writes to main memory; if it is unchanged after the call, the gradient was
		// not produced there.
		const int gCpuWrites = g->get(0)->dirtyMemCount();
		ASSERT_EQ(f.gradientImpl(*r, *g), Status::Success);
		EXPECT_EQ(g->get(0)->dirtyMemCount(), gCpuWrites) << "the gradient was not evaluated on the GPU";
		expectNearVector(ProblemTest::vectorOf(*g), (w.array() * rv.array()).matrix(), 1e-5, "gradient");

		// The second frame is checked here, so a fallback that concerned only later frames would
		// be seen too.
		const int yCpuWrites = y->get(1)->dirtyMemCount();
		ASSERT_EQ(f.hessianImpl(*r)->apply(*r, *y), Status::Success);
		EXPECT_GT(y->get(1)->dirtyGlCount(), 0) << "the weight operator did not write on the GPU";
		EXPECT_EQ(y->get(1)->dirtyMemCount(), yCpuWrites) << "the weight operator fell back to the CPU";
		expectNearVector(ProblemTest::vectorOf(*y), (w.array() * rv.array()).matrix(), 1e-5, "diagonal");
	}
}
