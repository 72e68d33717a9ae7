/*
 * Checks a least-squares problem whose samples are weighted by exp(-b), b being the measurement,
 * against references computed in double with Eigen. WeightedCase owns the sets and the matrix; the
 * problems keep pointers to its x and b, so a case has to outlive the problems built from it. The
 * same matrix feeds both the operator and the dense formulas for value, gradient and Hessian.
 * Further cases cover creation through the registry, the agreement with plain least squares when b
 * is zero, and a gradient restricted to one projection frame.
 */
#include "tests/ct/PluginTestUtils.h"
#include "ProblemTestUtils.h"
#include "ct/plugin/CTPlugin.h"
#include "ct/registry/Registries.h"
#include "ct/registry/Singleton.h"
#include "ct/reconstruction/operators/MatrixLinearOperator.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/reconstruction/problems/ProblemShape.h"
#include "ct/reconstruction/problems/StatisticallyWeightedLeastSquaresProblem.h"
#include "ct/reconstruction/problems/WeightedL2Pow2.h"
#include "host/core/Properties.h"
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		using namespace OpTest;

		/// Lets the test register the plug-in's kinds as the host does.
		/// x: two 2 x 2 frames; b: three 3 x 1 frames; A: a 9 x 8 matrix, all with fixed pseudo-random values.
		struct WeightedCase
		{
			// The values of b lie in [0, 2 bScale), so the weights exp(-b) stay in (0, 1]. The
			// draws are made even when bScale is 0, so x and the matrix are the same for every
			// scale.
			explicit WeightedCase(double bScale)
			{
				std::mt19937 rng(5u);
				std::uniform_real_distribution<double> dist(-1.0, 1.0);
				x = makeSet(2, 2, 2, 1, 1, [&](int, int) { return dist(rng); });
				b = makeSet(3, 3, 1, 1, 1, [&](int, int) { return bScale * (1.0 + dist(rng)); });
				matrix = Eigen::MatrixXf(9, 8);
				// Filled in Eigen's storage order, which has no bearing on the checks because the
				// references read this same matrix.
				for (int k = 0; k < matrix.size(); ++k)
					matrix.data()[k] = float(dist(rng));
			}
			std::unique_ptr<LinearOperator> op() const { return std::make_unique<MatrixLinearOperator>(*x, *b, matrix); }
			// One weight per sample, flattened frame after frame like the rows of the matrix; b =
			// 0 gives weight 1.
			Eigen::VectorXd weights() const { return (-ProblemTest::vectorOf(*b)).array().exp(); }
			Eigen::MatrixXd A() const { return matrix.cast<double>(); }

			std::unique_ptr<SharedImageSet> x, b;
			Eigen::MatrixXf matrix;
		};
	}

	TEST(StatisticallyWeightedLeastSquaresProblem, RegistryMakesTheWeightedProblem)
	{
		PluginTest::InitialisablePlugin plugin;
		ASSERT_EQ(plugin.init(), 0);
		auto& registry = Singleton<OptimizationProblemFactory>::instance();
		const std::vector<std::string> ids = registry.availableTypes();
		const auto at = std::find(ids.begin(), ids.end(), "StatisticallyWeightedLeastSquaresProblem");
		ASSERT_NE(at, ids.end());
		EXPECT_EQ(at - ids.begin(), 1) << "second of the three problems";

		WeightedCase s(0.5);
		std::unique_ptr<LinearOperator> A = s.op();
		// The raw pointer is kept because A is moved into the problem below, and the test then
		// asks whether that very operator arrived there.
		const LinearOperator* given = A.get();
		EXPECT_TRUE(registry.isCompatible("StatisticallyWeightedLeastSquaresProblem", *s.x, A, *s.b));
		// No compatibility test: any arguments are accepted.
		std::unique_ptr<LinearOperator> none;
		// The two sets are swapped and the operator is null, which a real compatibility test would
		// have reason to reject.
		EXPECT_TRUE(registry.isCompatible("StatisticallyWeightedLeastSquaresProblem", *s.b, none, *s.x));

		std::unique_ptr<OptimizationProblem> problem =
			registry.create("StatisticallyWeightedLeastSquaresProblem", *s.x, std::move(A), *s.b);
		ASSERT_NE(problem, nullptr);
		// The factory must have taken ownership out of the caller's pointer.
		EXPECT_EQ(A, nullptr);
		EXPECT_NE(dynamic_cast<StatisticallyWeightedLeastSquaresProblem*>(problem.get()), nullptr);
		EXPECT_EQ(&problem->currentSolution(), s.x.get());
		const auto* dataTerm = dynamic_cast<const WeightedL2Pow2<StatisticalWeights>*>(&problem->dataTerm());
		ASSERT_NE(dataTerm, nullptr);
		ASSERT_NE(dataTerm->residual(), nullptr);
		EXPECT_EQ(dataTerm->residual()->A(), given);
		EXPECT_EQ(dataTerm->residual()->b(), s.b.get());
		// The weights are an expression over b: two operand steps down from exp(-b) is the leaf,
		// which must refer to the caller's set and not to a copy.
		EXPECT_EQ(dataTerm->weights().operand().operand().image(), s.b.get());
		EXPECT_TRUE(problem->regTerms().empty());

		// Solvers that need a plain least-squares data term do not take it.
		EXPECT_FALSE(detail::hasLinearGradient(*problem));
		EXPECT_FALSE(detail::isIsotropicTV(*problem));

		Properties p;
		problem->configuration(&p);
		EXPECT_NE(p.subProperties("DataTerm"), nullptr);
		EXPECT_TRUE(p.subPropertiesAll("RegTerm").empty());
	}

	TEST(StatisticallyWeightedLeastSquaresProblem, ValueGradientAndHessianMatchDenseReference)
	{
		WeightedCase s(0.7);
		const StatisticallyWeightedLeastSquaresProblem problem(*s.x, s.op(), *s.b);
		const Eigen::VectorXd w = s.weights();
		// The residual has 9 entries, three for each of the three frames of b.
		const Eigen::VectorXd r = s.A() * ProblemTest::vectorOf(*s.x) - ProblemTest::vectorOf(*s.b);
		const double value = 0.5 * (w.array() * r.array().square()).sum();
		EXPECT_NEAR(problem.eval(), value, 1e-5 * (1.0 + value));

		auto grad = makeSet(2, 2, 2, 1);
		ASSERT_EQ(problem.gradient(*grad), Status::Success);
		// The derivative of 1/2 w r^2 with respect to r is w r, and the transposed matrix carries
		// it back to the 8 voxels of x.
		const Eigen::VectorXd expectedGradient = s.A().transpose() * (w.array() * r.array()).matrix();
		const Eigen::VectorXd gradient = ProblemTest::vectorOf(*grad);
		// The bound is relative for large entries and absolute near zero, so an expected entry of
		// 0 still allows an error of 1e-5.
		for (Eigen::Index k = 0; k < gradient.size(); ++k)
			EXPECT_NEAR(gradient[k], expectedGradient[k], 1e-5 * (1.0 + std::abs(expectedGradient[k]))) << k;

		// H v = A^T (exp(-b) (A v)), applied to a volume other than x.
		auto v = makeSet(2, 2, 2, 1, 1, [](int i, int k) { return std::cos(0.7 * (4 * i + k)); });
		auto Hv = makeSet(2, 2, 2, 1);
		const std::unique_ptr<LinearOperator> H = problem.hessian();
		ASSERT_NE(H, nullptr);
		ASSERT_EQ(H->apply(*v, *Hv), Status::Success);
		const Eigen::VectorXd expectedHv = s.A().transpose() * (w.array() * (s.A() * ProblemTest::vectorOf(*v)).array()).matrix();
		const Eigen::VectorXd hv = ProblemTest::vectorOf(*Hv);
		for (Eigen::Index k = 0; k < hv.size(); ++k)
			EXPECT_NEAR(hv[k], expectedHv[k], 1e-5 * (1.0 + std::abs(expectedHv[k]))) << k;
	}

	TEST(StatisticallyWeightedLeastSquaresProblem, ZeroMeasurementEqualsLeastSquares)
	{
		// A scale of 0 makes b zero, hence every weight exp(0) = 1 and the residual A x itself;
		// value and gradient must then agree with the unweighted problem.
		WeightedCase s(0.0);
		const StatisticallyWeightedLeastSquaresProblem weighted(*s.x, s.op(), *s.b);
		const LeastSquaresProblem plain(*s.x, s.op(), *s.b);
		const Eigen::VectorXd Ax = s.A() * ProblemTest::vectorOf(*s.x);
		EXPECT_NEAR(weighted.eval(), 0.5 * Ax.squaredNorm(), 1e-5 * (1.0 + Ax.squaredNorm()));
		EXPECT_FLOAT_EQ(weighted.eval(), plain.eval());

		auto g1 = makeSet(2, 2, 2, 1), g2 = makeSet(2, 2, 2, 1);
		ASSERT_EQ(weighted.gradient(*g1), Status::Success);
		ASSERT_EQ(plain.gradient(*g2), Status::Success);
		const Eigen::VectorXd a = ProblemTest::vectorOf(*g1), c = ProblemTest::vectorOf(*g2);
		for (Eigen::Index k = 0; k < a.size(); ++k)
			EXPECT_NEAR(a[k], c[k], 1e-6) << k;
	}

	TEST(StatisticallyWeightedLeastSquaresProblem, SubsetGradientWeighsTheSubsetFrames)
	{
		// An ordered-subset step on projection frame 1 alone: A_1^T (exp(-b_1) (A_1 x - b_1)), where the
		// weights must be those of frame 1 although the residual cache holds a single buffer.
		WeightedCase s(0.9);
		const StatisticallyWeightedLeastSquaresProblem problem(*s.x, s.op(), *s.b);
		const Selection subset(std::vector<int>{1});
		auto grad = makeSet(2, 2, 2, 1);
		ASSERT_EQ(problem.gradient(*grad, &subset), Status::Success);

		// Each frame of b has three samples, so frame 1 owns rows 3 to 5 of the matrix and entries
		// 3 to 5 of the weights and of b. Weights taken from frame 0 by mistake would be entries 0
		// to 2 and give a different gradient.
		const Eigen::MatrixXd A1 = s.A().middleRows(3, 3);
		const Eigen::VectorXd w1 = s.weights().segment(3, 3);
		const Eigen::VectorXd r1 = A1 * ProblemTest::vectorOf(*s.x) - ProblemTest::vectorOf(*s.b).segment(3, 3);
		const Eigen::VectorXd expected = A1.transpose() * (w1.array() * r1.array()).matrix();
		const Eigen::VectorXd gradient = ProblemTest::vectorOf(*grad);
		for (Eigen::Index k = 0; k < gradient.size(); ++k)
			EXPECT_NEAR(gradient[k], expected[k], 1e-5 * (1.0 + std::abs(expected[k]))) << k;
	}
}
