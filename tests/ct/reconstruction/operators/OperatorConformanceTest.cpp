// The contract every linear operator keeps, checked in one table: a new operator joins with one row.

#include "tests/ct/PluginTestUtils.h"
#include "OperatorTestUtils.h"
#include "tests/ct/CircularScanFixture.h"

#include "ct/reconstruction/operators/ConvolutionFilter.h"
#include "ct/reconstruction/operators/DiagonalOperatorTpl.h"
#include "ct/reconstruction/operators/FiniteDifferences.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/operators/IdentityOperator.h"
#include "ct/reconstruction/operators/LaplaceOperator.h"
#include "ct/reconstruction/operators/LinearOperatorAdjointWrapper.h"
#include "ct/reconstruction/operators/LinearOperatorTreeNode.h"
#include "ct/reconstruction/operators/MatrixLinearOperator.h"
#include "ct/reconstruction/problems/WeightedL2Pow2.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace OperatorConformanceTest
{
	namespace
	{
		using Set = std::unique_ptr<SharedImageSet>;
		using ReadLeaf = ImageMath::Array<const SharedImageSet>;
		using WriteLeaf = ImageMath::Array<SharedImageSet>;

		/// An operator with the sets and other things it borrows.
		struct Subject
		{
			// Members are destroyed in reverse order, so op, declared last, goes before the sets,
			// kernel and matrix it refers to. Keep it last.
			std::vector<Set> sets;
			std::unique_ptr<GlImage> kernel;
			Eigen::MatrixXf matrix;
			std::unique_ptr<LinearOperator> op;
		};

		struct Row
		{
			// Also becomes the suffix of the generated test names, so it must be unique and hold
			// only letters, digits and underscores.
			std::string name;
			// Called once per test, so no test sees a subject that another one has changed.
			std::function<std::unique_ptr<Subject>()> make;
			/// Largest relative difference of <A x, y> and <x, A^T y> on random data.
			double adjointTolerance;
			/// The operator can be applied in place (domain and range one space, and the operator allows it).
			bool inPlace;
		};

		/// A float set of n images of w x h x d with the channels (values zero).
		Set floatSet(int n, int w, int h, int d, int channels = 1) { return OpTest::makeSet(n, w, h, d, channels); }

		std::vector<double> allValues(const SharedImageSet& set)
		{
			// Reads through OpTest::values, which brings the CPU copy up to date first; results
			// computed on the GPU are therefore seen too.
			std::vector<double> v;
			for (int i = 0; i < set.size(); ++i)
			{
				const std::vector<double> f = OpTest::values(set, i);
				v.insert(v.end(), f.begin(), f.end());
			}
			return v;
		}

		/// Values drawn from [0, 1): positive data keeps <A x, y> away from zero.
		void randomize(SharedImageSet& set, std::mt19937& rng)
		{
			std::uniform_real_distribution<double> uniform(0.0, 1.0);
			for (int i = 0; i < set.size(); ++i)
			{
				std::vector<double> v(set.get(i)->descriptor().size());
				for (double& x : v)
					x = uniform(rng);
				OpTest::setValues(set, i, v);
			}
		}

		double maxAbs(const std::vector<double>& v)
		{
			double m = 0.0;
			for (double x : v)
				m = std::max(m, std::abs(x));
			return m;
		}

		// The assertions return from this helper only; a caller carries on after a mismatch. Sizes
		// are compared first because the loop indexes expected by the length of actual.
		void expectClose(const std::vector<double>& actual, const std::vector<double>& expected, double relative, const std::string& what)
		{
			ASSERT_EQ(actual.size(), expected.size()) << what;
			// The tolerance is relative to the largest expected value but never drops below the
			// plain factor: with 1e-4, a maximum of 50 allows 0.005 and a maximum of 0.2 allows
			// 0.0001.
			const double scale = std::max(1.0, maxAbs(expected));
			for (size_t k = 0; k < actual.size(); ++k)
				ASSERT_NEAR(actual[k], expected[k], relative * scale) << what << " at " << k;
		}

		// The phantom volume is the domain and the projections are the range. Both are kept small
		// because every test builds them anew.
		std::unique_ptr<Subject> projector()
		{
			auto s = std::make_unique<Subject>();
			ScanFixture::CircularScan scan;
			scan.width = scan.height = 24;
			scan.pixel = 3.0;
			scan.frames = 5;
			s->sets.push_back(ScanFixture::makePhantom(12, 3.0, ScanFixture::Ellipsoid{}, 0.0));
			s->sets.push_back(scan.makeProjections());
			s->op = std::make_unique<GlCBCTProjector>(*s->sets[0], *s->sets[1]);
			return s;
		}

		// With a single set given, domain and range share one layout.
		std::unique_ptr<Subject> identity()
		{
			auto s = std::make_unique<Subject>();
			s->sets.push_back(floatSet(2, 8, 6, 4));
			s->op = std::make_unique<IdentityOperator>(*s->sets[0]);
			return s;
		}

		std::unique_ptr<Subject> convolution()
		{
			auto s = std::make_unique<Subject>();
			s->sets.push_back(floatSet(2, 12, 5, 1));
			// Not symmetric, so the adjoint's mirrored kernel counts.
			s->kernel = GlImage::createKernel({0.2f, 0.5f, -0.3f});
			s->op = std::make_unique<ConvolutionFilter>(*s->sets[0], s->kernel.get());
			return s;
		}

		std::unique_ptr<Subject> finiteDifferences()
		{
			auto s = std::make_unique<Subject>();
			s->sets.push_back(floatSet(2, 6, 5, 4));
			s->op = std::make_unique<FiniteDifferences>(*s->sets[0]);
			return s;
		}

		std::unique_ptr<Subject> laplace()
		{
			auto s = std::make_unique<Subject>();
			s->sets.push_back(floatSet(2, 6, 5, 4));
			s->op = std::make_unique<LaplaceOperator>(*s->sets[0]);
			return s;
		}

		// Two images of 3 x 2 make 12 columns and one image of 5 x 1 makes 5 rows. The matrix
		// lives in the Subject, not in a local, because the operator keeps referring to it after
		// this function returns.
		std::unique_ptr<Subject> matrix()
		{
			auto s = std::make_unique<Subject>();
			s->sets.push_back(floatSet(2, 3, 2, 1));
			s->sets.push_back(floatSet(1, 5, 1, 1));
			std::mt19937 rng(3);
			std::uniform_real_distribution<float> uniform(-1.f, 1.f);
			s->matrix = Eigen::MatrixXf::NullaryExpr(5, 12, [&] { return uniform(rng); });
			s->op = std::make_unique<MatrixLinearOperator>(*s->sets[0], *s->sets[1], s->matrix);
			return s;
		}

		std::unique_ptr<Subject> diagonal()
		{
			auto s = std::make_unique<Subject>();
			s->sets.push_back(floatSet(2, 6, 5, 3));
			std::mt19937 rng(5);
			// Filled before the weights are made from it; the same set also gives the operator its
			// domain.
			randomize(*s->sets[0], rng);
			s->op = std::make_unique<DiagonalOperatorTpl<StatisticalWeights>>(makeStatisticalWeights(*s->sets[0]), *s->sets[0]);
			return s;
		}

		std::unique_ptr<Subject> product()
		{
			auto s = std::make_unique<Subject>();
			s->sets.push_back(floatSet(2, 6, 5, 4));
			// The node takes ownership of both factors. Since one of them is the identity, the
			// product must act like the Laplace operator alone.
			s->op = std::make_unique<LinearOperatorTreeNode>(std::make_unique<LaplaceOperator>(*s->sets[0]),
				std::make_unique<IdentityOperator>(*s->sets[0]), LinearOperatorTreeNode::Product);
			return s;
		}

		std::unique_ptr<Subject> adjointOfMatrix()
		{
			auto s = matrix();
			// The adjoint is created first, then the assignment destroys the original operator.
			// The adjoint must therefore work without it, while the sets and the matrix stay alive
			// in s. Domain and range swap: 5 values in, 12 out.
			s->op = s->op->adjoint();
			return s;
		}

		// To add an operator, write a function that returns its Subject and list it here. Set
		// inPlace only where domain and range have the same layout, since the in-place check
		// copies domain values into a range set.
		const Row rows[] = {
			// The backprojection approximates the adjoint (< 5 % on random data; smooth data do better).
			{"GlCBCTProjector", projector, 0.05, false},
			{"IdentityOperator", identity, 1e-5, true},
			{"ConvolutionFilter", convolution, 1e-5, false}, // refuses x = y
			{"FiniteDifferences", finiteDifferences, 1e-5, false},
			{"LaplaceOperator", laplace, 1e-5, true},
			{"MatrixLinearOperator", matrix, 1e-5, false},
			{"DiagonalOperator", diagonal, 1e-5, true},
			{"LaplaceTimesIdentity", product, 1e-5, true},
			{"AdjointOfMatrix", adjointOfMatrix, 1e-5, false},
		};

		// Runs every TEST_P below once per row. Each test gets its own fixture, with a newly built
		// subject and a generator that starts from the same seed.
		class OperatorConformance : public ::testing::TestWithParam<Row>
		{
		protected:
			static void SetUpTestSuite() { PluginTest::ensurePlugin(); }
			void SetUp() override
			{
				// A fatal failure here ends SetUp before the subject is built, and GoogleTest then
				// skips the test body.
				ASSERT_TRUE(GL::hasCurrentContext()) << "the GPU operators need the test main's GL context";
				subject = GetParam().make();
				op = subject->op.get();
			}

			/// A random domain (range) set of the operator.
			Set randomDomain()
			{
				// Each call moves the generator on, so two sets drawn in one test hold different
				// data.
				Set x = op->createDomainSis();
				randomize(*x, rng);
				return x;
			}
			Set randomRange()
			{
				Set y = op->createRangeSis();
				randomize(*y, rng);
				return y;
			}
			/// A x as the operator computes it into a fresh range set.
			std::vector<double> applied(const SharedImageSet& x)
			{
				Set y = op->createRangeSis();
				// EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be
				// used in a function that returns one.
				EXPECT_EQ(op->apply(x, *y), Status::Success);
				return allValues(*y);
			}

			std::unique_ptr<Subject> subject;
			// Not owning: it dangles as soon as subject->op is reset.
			LinearOperator* op = nullptr;
			std::mt19937 rng{11};
		};
	}

	TEST_P(OperatorConformance, AdjointOnRandomData)
	{
		Set x = randomDomain(), y = randomRange();
		Set ax = op->createRangeSis(), aty = op->createDomainSis();
		ASSERT_EQ(op->apply(*x, *ax), Status::Success);
		ASSERT_EQ(op->applyAdjoint(*y, *aty), Status::Success);
		// Checks <A x, y> = <x, A^T y>, which ties apply and applyAdjoint together without knowing
		// the matrix behind the operator.
		const double lhs = OpTest::dot(allValues(*ax), allValues(*y));
		const double rhs = OpTest::dot(allValues(*x), allValues(*aty));
		// Purely relative, with no lower limit: at 0.05 an inner product of 200 may differ by 10,
		// at 1e-5 by 0.002.
		EXPECT_NEAR(lhs, rhs, GetParam().adjointTolerance * std::abs(lhs));
	}

	TEST_P(OperatorConformance, LinearInAnExpressionInput)
	{
		Set x1 = randomDomain(), x2 = randomDomain();
		const std::vector<double> a1 = applied(*x1), a2 = applied(*x2);
		// The two factors differ in size and sign, so an operator that drops a term or a scale
		// cannot match the expected combination.
		const auto combination = (ReadLeaf(x1.get()) * 2.0 - ReadLeaf(x2.get()) * 0.5).polyWrapper();
		Set y = op->createRangeSis();
		ASSERT_EQ(op->apply(combination, *x1, *y), Status::Success);
		std::vector<double> expected(a1.size());
		for (size_t k = 0; k < a1.size(); ++k)
			expected[k] = 2.0 * a1[k] - 0.5 * a2[k];
		expectClose(allValues(*y), expected, 1e-4, "A(2 x1 - x2 / 2)");
	}

	TEST_P(OperatorConformance, UpdateExpressionContract)
	{
		Set x = randomDomain();
		const std::vector<double> ax = applied(*x);
		struct Case
		{
			const char* what;
			// Takes y as a parameter because each case gets a new output set, and an expression
			// that reads the old values must be bound to that very set.
			std::function<std::shared_ptr<ImageMath::ExprBase>(SharedImageSet& y)> update;
			// The same formula for one element, from its old value and the matching value of A x.
			std::function<double(double y, double ax)> expected;
		};
		// Stands for the operator's result inside an update expression. The lambdas capture it by
		// reference, so it has to outlive the cases.
		const ImageMath::Variable v(1);
		const Case cases[] = {
			{"null", [](SharedImageSet&) { return nullptr; }, [](double, double a) { return a; }},
			{"y + 0.5 * Variable", [&](SharedImageSet& y) { return (WriteLeaf(&y) + 0.5 * v).sharedPolyWrapper(); },
				[](double y, double a) { return y + 0.5 * a; }},
			{"2 * Variable", [&](SharedImageSet&) { return (2.0 * v).sharedPolyWrapper(); }, [](double, double a) { return 2.0 * a; }},
		};
		for (const Case& c : cases)
		{
			// Random old values make the cases distinguishable: the first and third must ignore
			// them, the second must keep them. With zeros, a wrongly kept or lost y would go
			// unnoticed.
			Set y = randomRange();
			const std::vector<double> before = allValues(*y);
			// Held in a local because apply gets only a raw pointer, which must stay valid during
			// the call.
			const std::shared_ptr<ImageMath::ExprBase> update = c.update(*y);
			ASSERT_EQ(op->apply(*x, *y, update.get()), Status::Success) << c.what;
			std::vector<double> expected(before.size());
			for (size_t k = 0; k < before.size(); ++k)
				expected[k] = c.expected(before[k], ax[k]);
			expectClose(allValues(*y), expected, 1e-4, c.what);
		}

		if (GetParam().inPlace)
		{
			// In place: the output set is the input set.
			Set y = op->createRangeSis();
			const std::vector<double> xValues = allValues(*x);
			// Copies x into the range set image by image, so that x itself stays intact.
			for (int i = 0; i < y->size(); ++i)
				OpTest::setValues(*y, i, OpTest::values(*x, i));
			ASSERT_EQ(op->apply(*y, *y), Status::Success);
			// Compared with the result computed into a separate set. An operator that reads
			// elements it has already overwritten, such as a neighbour in a difference stencil,
			// would differ here.
			expectClose(allValues(*y), ax, 1e-4, "in place");
		}
	}

	TEST_P(OperatorConformance, RefusesAnUpdateWithoutVariable)
	{
		Set x = randomDomain(), y = randomRange(), back = randomDomain();
		const std::vector<double> yBefore = allValues(*y), backBefore = allValues(*back);
		// Neither expression contains a Variable, so the operator's result would have no place in
		// the update. Both directions must report Failure.
		const auto forward = (WriteLeaf(y.get()) * 2.0).polyWrapper();
		const auto adjoint = (WriteLeaf(back.get()) * 2.0).polyWrapper();
		LogRecorder rec(0);
		EXPECT_EQ(op->apply(*x, *y, &forward), Status::Failure);
		EXPECT_EQ(op->applyAdjoint(*y, *back, &adjoint), Status::Failure);
		// Exact comparison: a refused call must leave the output untouched, not merely close to
		// its old values.
		EXPECT_EQ(allValues(*y), yBefore);
		EXPECT_EQ(allValues(*back), backBefore);
	}

	TEST_P(OperatorConformance, CloneComputesTheSameMap)
	{
		Set x = randomDomain(), y = randomRange();
		Set ax = op->createRangeSis(), aty = op->createDomainSis();
		// The reference results have to be taken now, while the original operator still exists.
		ASSERT_EQ(op->apply(*x, *ax), Status::Success);
		ASSERT_EQ(op->applyAdjoint(*y, *aty), Status::Success);
		const std::unique_ptr<LinearOperator> copy = op->clone();
		ASSERT_TRUE(copy);
		// The clone stands on its own once the original is gone.
		subject->op.reset();
		// From here on only copy may be used, as the fixture's op pointer is no longer valid. The
		// subject still holds the sets, kernel and matrix, so a clone may go on borrowing those.
		Set cx = copy->createRangeSis(), cty = copy->createDomainSis();
		ASSERT_EQ(copy->apply(*x, *cx), Status::Success);
		ASSERT_EQ(copy->applyAdjoint(*y, *cty), Status::Success);
		expectClose(allValues(*cx), allValues(*ax), 1e-6, "clone's A x");
		expectClose(allValues(*cty), allValues(*aty), 1e-6, "clone's A^T y");
	}

	TEST_P(OperatorConformance, RefusesAnInputOfAnotherChannelCount)
	{
		Set x = randomDomain(), y = randomRange();
		const std::vector<double> before = allValues(*y);
		// Two channels where the operator's images hold one (or three, for the difference operators).
		const ReadLeaf leaf(x.get());
		// Uses the same leaf twice, so image count and pixel size still match the domain and only
		// the channel count is wrong.
		const auto twoChannels = ImageMath::combineChannels(leaf, leaf).polyWrapper();
		LogRecorder rec(0);
		// Any status but Success will do; the operators need not agree on which error they report.
		EXPECT_NE(op->apply(twoChannels, *x, *y), Status::Success);
		EXPECT_EQ(allValues(*y), before);
	}

	// Builds one instance of every test for each row and names it after the row, so a failure
	// shows which operator broke the contract.
	INSTANTIATE_TEST_SUITE_P(EveryOperator, OperatorConformance, ::testing::ValuesIn(rows),
		[](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });
}
