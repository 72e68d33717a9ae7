/*
 * Runs the SQS solver on problems small enough to predict and on one analytic cone-beam scan. The
 * small ones replace the projector by a diagonal operator or an explicit matrix, so the update can
 * be worked out by hand, including a voxel with an empty column. Others check which problems the
 * solver accepts and how it fails on one it does not. The last test builds everything through the
 * registries and judges the result by the logged objective and the mean inside the ball.
 */
#include "SolverTestUtils.h"

#include "ct/reconstruction/handlers/Initializer.h"
#include "ct/reconstruction/handlers/LoggingHandler.h"
#include "ct/reconstruction/operators/DiagonalOperatorTpl.h"
#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"
#include "ct/reconstruction/problems/LeastSquaresIsotropicTV.h"
#include "ct/reconstruction/problems/StatisticallyWeightedLeastSquaresProblem.h"
#include "ct/reconstruction/solvers/SQS.h"
#include "ct/registry/Registries.h"
#include "host/core/Properties.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/reconstruction/problems/ProblemTestUtils.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::SolverTest;

TEST(SQS, DiagonalOperatorIsSolvedInOneIteration)
{
	// 1/2 |2 x - b|^2: D = H 1 = 4, g = 2 (2 x - b) = -2 b at x = 0, so x = 0 + 2 b / 4 = b / 2 exactly.
	auto x = OpTest::makeSet(1, 4, 3, 2);
	auto b = OpTest::makeSet(1, 4, 3, 2, 1, [](int, int k) { return 0.25 * k - 1.0; });
	LeastSquaresProblem problem(*x, std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(ImageMath::Scalar<float>(2.f), *x, b.get()), *b);
	SQS solver(problem);
	solver.maxIterations = 1;
	OpTest::setValues(*x, 0, std::vector<double>(24, 5.0)); // overwritten by the start value 0
	EXPECT_EQ(solver.solve(nullptr), Status::Success);
	// Exact comparison is possible because the measurements are multiples of 0.25 and are only
	// scaled by powers of two: k = 5 gives b = 0.25 and x = 0.125.
	const std::vector<double> result = OpTest::values(*x, 0), measured = OpTest::values(*b, 0);
	for (size_t k = 0; k < result.size(); ++k)
		EXPECT_EQ(result[k], measured[k] / 2.0) << k;
}

TEST(SQS, VoxelThatNoProjectionReachesKeepsItsStartValue)
{
	auto x = OpTest::makeSet(1, 4, 4, 1);
	auto b = OpTest::makeSet(4, 2, 2, 1, 1, [](int i, int k) { return 1.0 + i + 0.5 * k; });
	CT::Utils::makeConeBeamData(*b);
	// 2 I on the 16 voxels, except that voxel 5 is seen by no measurement.
	Eigen::MatrixXf m = 2.f * Eigen::MatrixXf::Identity(16, 16);
	// Column 5 is now zero, so both the gradient and the denominator vanish there, and the update
	// must not divide 0 by 0. Its measurement (view 1, pixel 1) still holds 2.5, which the model
	// cannot explain.
	m(5, 5) = 0.f;
	LeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
	SQS solver(problem);
	solver.maxIterations = 3;
	solver.subsetSize = 2;
	// Without this the first handler would overwrite the 7.0 set below with its own start value.
	// The cast relies on the Initializer being handler 0.
	static_cast<Initializer&>(*solver.eventHandlers()[0]).initialization = Initializer::None;
	OpTest::setValues(*x, 0, std::vector<double>(16, 7.0));
	EXPECT_EQ(solver.solve(nullptr), Status::Success);
	const std::vector<double> result = OpTest::values(*x, 0);
	EXPECT_EQ(result[5], 7.0);
	// The other voxels move towards b / 2 (each is seen by one subset per iteration).
	for (size_t k = 0; k < 16; ++k)
		if (k != 5)
		{
			// The measurements run from 1 to 5.5, so the targets b / 2 lie between 0.5 and 2.75
			// and no voxel may stay at 7.
			EXPECT_NE(result[k], 7.0) << k;
		}
}

TEST(SQS, RegisteredWithItsCompatibilityTest)
{
	PluginTest::ensurePlugin();
	Scene scene;
	auto& solvers = Singleton<SolverFactory>::instance();
	ASSERT_TRUE(solvers.hasType("SQS"));
	EXPECT_NE(dynamic_cast<SQS*>(solvers.create("SQS", *scene.problem).get()), nullptr);
	EXPECT_TRUE(solvers.isCompatible("SQS", *scene.problem));

	auto x = OpTest::makeSet(1, 4, 4, 1);
	auto b = TestSets::makeProjections(4, 2, 2);
	const Eigen::MatrixXf m = Eigen::MatrixXf::Constant(16, 16, 0.01f);
	DummyDevelopmentProblem dummy(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
	EXPECT_FALSE(solvers.isCompatible("SQS", dummy));
	// With its single TV term the problem is accepted although that term has no Hessian, because
	// AsdPocs can take it over.
	LeastSquaresIsotropicTV tv(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
	EXPECT_TRUE(SQS::isCompatible(tv));
	// A second term keeps AsdPocs out, and the TV term has no Hessian.
	tv.regTerms().push_back(tv.regTerms().front());
	EXPECT_FALSE(SQS::isCompatible(tv));
}

TEST(SQS, TotalVariationWithoutAsdPocsFailsWithoutThrowing)
{
	auto x = OpTest::makeSet(1, 4, 4, 1);
	auto b = TestSets::makeProjections(4, 2, 2);
	const Eigen::MatrixXf m = Eigen::MatrixXf::Constant(16, 16, 0.01f);
	LeastSquaresIsotropicTV tv(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
	tv.regTerms().push_back(tv.regTerms().front());
	SQS solver(tv);
	// Must exist before solve so that it catches the message written there; the failure is
	// reported by status and log, not by an exception.
	LogRecorder log;
	EXPECT_EQ(solver.solve(nullptr), Status::InvalidInput);
	EXPECT_TRUE(log.contains(4, "CT.Solver.SQS", "Not implemented"));
}

namespace
{
	class SQSPhantomTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite() { PluginTest::ensurePlugin(); }
		// A fatal failure here makes gtest skip the test body, so no projector is created without
		// a context.
		void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the projector needs the test main's GL context"; }
	};
}

TEST_F(SQSPhantomTest, BallIsReconstructedFromAnalyticProjections)
{
	// A ball of mu = 0.02 / mm, radius 6 mm, seen by 24 views; the projections are its exact chord lengths.
	const double mu = 0.02;
	ScanFixture::CircularScan scan;
	scan.frames = 24;
	scan.width = scan.height = 32;
	ScanFixture::Ellipsoid ball;
	ball.axes = Eigen::Vector3d::Constant(6.0);
	// Pixels are numbered row by row: with 32 columns, k = 70 is u = 6, v = 2. Using chords keeps
	// the data independent of the projector that the solver inverts.
	auto b = scan.makeProjections(PixelType::Float, false, [&](int i, size_t k) {
		const double u = double(k % size_t(scan.width)), v = double(k / size_t(scan.width));
		return mu * ball.chord(scan.source(i), scan.pixelPoint(i, u, v));
	});
	const int n = 20;
	auto x = ScanFixture::makeImages(1, n, n, n);
	x->get(0)->setSpacing(Eigen::Vector3d::Constant(1.0), true);

	auto problem = Singleton<OptimizationProblemFactory>::instance().create("LeastSquaresProblem", *x,
		Singleton<LinearOperatorFactory>::instance().create("GlCBCTProjector", *x, *b), *b);
	ASSERT_TRUE(problem);
	auto solver = Singleton<SolverFactory>::instance().create("SQS", *problem);
	ASSERT_TRUE(solver);
	Properties settings;
	settings.setParam("maxIterations", 8);
	settings.setParam("subsetSize", 6);
	settings.subProperties("EventHandlers", true)->setParam("enable logging", true);
	solver->configure(&settings);
	// A reference, so it shows the values that solve adds later. The cast relies on the
	// LoggingHandler being handler 2, and the values are there only because logging is enabled
	// above.
	const auto& logged = static_cast<LoggingHandler&>(*solver->eventHandlers()[2]).loggedData();

	ASSERT_EQ(solver->solve(nullptr), Status::Success);
	const int subsets = 4, iterations = 8;
	// 24 views in subsets of 6 give 4 subsets. The log holds one start value, 4 + 1 values per
	// iteration and one final value: 1 + 8 * 5 + 1 = 42.
	ASSERT_EQ(int(logged.size()), 1 + iterations * (subsets + 1) + 1);
	double previous = logged[0];
	for (int i = 0; i < iterations; ++i)
	{
		// Picks the last value of each iteration's block, index 5 for i = 0 and 40 for i = 7. The
		// values after single subsets are left out, as ordered subsets need not lower the full
		// objective at every step.
		const double value = logged[size_t(1 + i * (subsets + 1) + subsets)];
		EXPECT_LT(value, previous) << "iteration " << i;
		previous = value;
	}

	// The mean over the voxels well inside the ball.
	const std::vector<double> v = OpTest::values(*x, 0);
	double sum = 0.0;
	int count = 0;
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int xi = 0; xi < n; ++xi)
			{
				// The volume is centred on the origin, so with 1 mm voxels index 9 lies at 9 - 9.5
				// = -0.5 mm. Half the ball's radius as limit keeps the blurred edge out of the
				// mean.
				const Eigen::Vector3d p(xi - (n - 1) / 2.0, y - (n - 1) / 2.0, z - (n - 1) / 2.0);
				if (p.norm() <= 3.0)
				{
					// x runs fastest: voxel (1, 2, 3) is element (3 * 20 + 2) * 20 + 1 = 1241.
					sum += v[(size_t(z) * n + y) * n + xi];
					++count;
				}
			}
	ASSERT_GT(count, 0);
	// Allows 5 %, so the mean must lie between 0.019 and 0.021.
	EXPECT_NEAR(sum / count, mu, 0.05 * mu);
}
