#include "SolverTestUtils.h"

#include "ct/reconstruction/handlers/Initializer.h"
#include "ct/reconstruction/operators/DiagonalOperatorTpl.h"
#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"
#include "ct/reconstruction/problems/LeastSquaresIsotropicTV.h"
#include "ct/reconstruction/problems/StatisticallyWeightedLeastSquaresProblem.h"
#include "ct/reconstruction/solvers/SQS.h"
#include "ct/registry/Registries.h"
#include "host/imagemath/ImageMath.h"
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
	m(5, 5) = 0.f;
	LeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
	SQS solver(problem);
	solver.maxIterations = 3;
	solver.subsetSize = 2;
	static_cast<Initializer&>(*solver.eventHandlers()[0]).initialization = Initializer::None;
	OpTest::setValues(*x, 0, std::vector<double>(16, 7.0));
	EXPECT_EQ(solver.solve(nullptr), Status::Success);
	const std::vector<double> result = OpTest::values(*x, 0);
	EXPECT_EQ(result[5], 7.0);
	// The other voxels move towards b / 2 (each is seen by one subset per iteration).
	for (size_t k = 0; k < 16; ++k)
		if (k != 5)
			EXPECT_NE(result[k], 7.0) << k;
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
	LogRecorder log;
	EXPECT_EQ(solver.solve(nullptr), Status::InvalidInput);
	EXPECT_TRUE(log.contains(4, "CT.Solver.SQS", "Not implemented"));
}
