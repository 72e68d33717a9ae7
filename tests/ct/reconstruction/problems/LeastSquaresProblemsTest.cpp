/*
 * Checks least-squares problem kinds against references computed in double with Eigen and plain
 * loops. The fixture draws a random solution, measurements and a dense matrix; a test gives a
 * problem an operator over them, then compares its parts, value and gradient with the matrix
 * formulas. For the kind with total variation, a small loop-based reference supplies the extra
 * value and gradient. The last test reaches the problems through the registry, which the plug-in's
 * start-up fills, so start-up has to come first.
 */
#include "tests/ct/PluginTestUtils.h"
#include "ProblemTestUtils.h"

#include "ct/plugin/CTPlugin.h"
#include "ct/registry/Registries.h"
#include "ct/reconstruction/operators/FiniteDifferences.h"
#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/reconstruction/problems/LeastSquaresIsotropicTV.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/problems/StatisticallyWeightedLeastSquaresProblem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::ProblemTest;

namespace LeastSquaresProblemsTest
{
	namespace
	{
		/// Lets the test run the plug-in's start-up, which fills the registries.
		void expectNear(const Eigen::VectorXd& actual, const Eigen::VectorXd& expected)
		{
			// A mismatch leaves this helper at once, so the loop does not index past the shorter
			// vector; the calling test still goes on.
			ASSERT_EQ(actual.size(), expected.size());
			// The tolerance is absolute near 0 and relative for large entries: 1e-4 for an
			// expected 0, 1e-3 for an expected 9.
			for (Eigen::Index i = 0; i < actual.size(); ++i)
				EXPECT_NEAR(actual[i], expected[i], 1e-4 * (1.0 + std::abs(expected[i]))) << "at " << i;
		}

		/// Isotropic total variation of a w x h x d volume by plain loops: forward differences with a zero
		/// border, the sum of their lengths, and the gradient D^T (D x / sqrt(|D x|^2 + eps)).
		struct TotalVariationReference
		{
			int w, h, d;
			// Held by reference, so the vector has to outlive this struct.
			const std::vector<double>& v;

			double at(int i, int j, int k) const
			{
				if (i < 0 || j < 0 || k < 0 || i >= w || j >= h || k >= d)
					return 0.0;
				// The first index runs fastest: in the 4 x 3 x 2 volume, (1, 2, 1) is entry (1 * 3
				// + 2) * 4 + 1 = 21.
				return v[size_t((k * h + j) * w + i)];
			}
			std::array<double, 3> differences(int i, int j, int k) const
			{
				// On the last voxel of an axis the neighbour reads as 0, so the difference is
				// minus the voxel's own value.
				const double here = at(i, j, k);
				return {at(i + 1, j, k) - here, at(i, j + 1, k) - here, at(i, j, k + 1) - here};
			}
			double value() const
			{
				double sum = 0.0;
				for (int k = 0; k < d; ++k)
					for (int j = 0; j < h; ++j)
						for (int i = 0; i < w; ++i)
						{
							// The value takes the plain length; eps enters only where normalised()
							// divides.
							const auto r = differences(i, j, k);
							sum += std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
						}
				return sum;
			}
			/// Channel c of the normalised difference field at (i, j, k), 0 outside.
			double normalised(int i, int j, int k, int c) const
			{
				if (i < 0 || j < 0 || k < 0 || i >= w || j >= h || k >= d)
					return 0.0;
				const auto r = differences(i, j, k);
				// With three zero differences the quotient is 0 / 1e-16 = 0; without eps it would
				// be 0 / 0, a NaN in the gradient.
				return r[size_t(c)] / std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + double(1e-32f));
			}
			Eigen::VectorXd gradient() const
			{
				Eigen::VectorXd g(w * h * d);
				for (int k = 0; k < d; ++k)
					for (int j = 0; j < h; ++j)
						for (int i = 0; i < w; ++i)
						{
							// Row c is the unit step along axis c. The adjoint of a forward
							// difference is the previous voxel's entry minus the voxel's own; for
							// the first voxel the previous one lies outside and counts as 0.
							const int e[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
							double s = 0.0;
							for (int c = 0; c < 3; ++c)
								s += normalised(i - e[c][0], j - e[c][1], k - e[c][2], c) - normalised(i, j, k, c);
							g[(k * h + j) * w + i] = s;
						}
				return g;
			}
		};
	}

	/// A 4 x 3 x 2 volume seen by a dense 12 x 24 operator in two frames of 3 x 2 measurements.
	class LeastSquaresProblemsTest : public testing::Test
	{
	protected:
		// Makes a new operator per call because a problem takes ownership of the one it is given.
		std::unique_ptr<LinearOperator> op() { return std::make_unique<MatrixLinearOperator>(*x, *b, A); }
		Eigen::VectorXd residual() const { return A.cast<double>() * vectorOf(*x) - vectorOf(*b); }

		// Members are initialised in declaration order, so rng and dist must stay ahead of the
		// data drawn from them. The fixed seed keeps runs repeatable.
		std::mt19937 rng{9104};
		std::uniform_real_distribution<double> dist{-1.0, 1.0};
		std::unique_ptr<SharedImageSet> x = OpTest::makeSet(1, 4, 3, 2, 1, [this](int, int) { return dist(rng); });
		std::unique_ptr<SharedImageSet> b = randomSet(2, 3, 2, rng);
		// 12 rows are 2 frames of 3 * 2 measurements, 24 columns the 4 * 3 * 2 voxels.
		Eigen::MatrixXf A = randomMatrix(12, 24, rng);
	};

	TEST_F(LeastSquaresProblemsTest, LeastSquaresProblemIsHalfTheSquaredResidual)
	{
		std::unique_ptr<LinearOperator> A0 = op();
		// Taken before the move, since A0 is null afterwards; it shows that the problem holds this
		// very operator and no copy.
		const LinearOperator* raw = A0.get();
		LeastSquaresProblem problem(*x, std::move(A0), *b);
		EXPECT_EQ(A0, nullptr);
		ASSERT_NE(dynamic_cast<const L2Pow2*>(&problem.dataTerm()), nullptr);
		EXPECT_EQ(problem.dataTerm().residual()->A(), raw);
		EXPECT_EQ(problem.dataTerm().residual()->b(), b.get());
		EXPECT_TRUE(problem.regTerms().empty());
		EXPECT_EQ(&problem.currentSolution(), x.get());

		EXPECT_NEAR(problem.eval(), 0.5 * residual().squaredNorm(), 1e-4 * residual().squaredNorm());
		// The filler 7 would show up in the result if gradient() added to grad instead of
		// replacing it.
		auto grad = filledLike(*x, 7.0);
		ASSERT_EQ(problem.gradient(*grad), Status::Success);
		expectNear(vectorOf(*grad), A.cast<double>().transpose() * residual());
	}

	TEST_F(LeastSquaresProblemsTest, LeastSquaresIsotropicTVAddsOneTotalVariationTerm)
	{
		LeastSquaresIsotropicTV problem(*x, op(), *b);
		ASSERT_NE(dynamic_cast<const L2Pow2*>(&problem.dataTerm()), nullptr);
		ASSERT_EQ(problem.regTerms().size(), 1u);
		const OptimizationProblem::RegTerm& term = problem.regTerms().front();
		EXPECT_TRUE(term.enabled);
		EXPECT_EQ(*term.factor, 0.01f);
		ASSERT_NE(dynamic_cast<const IsotropicTV*>(term.functional), nullptr);
		const auto* differences = dynamic_cast<const FiniteDifferences*>(term.functional->residual()->A());
		ASSERT_NE(differences, nullptr);
		EXPECT_EQ(differences->domainRef(), x.get());
		EXPECT_EQ(term.functional->residual()->b(), nullptr);

		const std::vector<double> values = OpTest::values(*x, 0);
		const TotalVariationReference tv{4, 3, 2, values};
		const double expected = 0.5 * residual().squaredNorm() + 0.01 * tv.value();
		EXPECT_NEAR(problem.eval(), expected, 1e-4 * expected);
		auto grad = filledLike(*x, 7.0);
		ASSERT_EQ(problem.gradient(*grad), Status::Success);
		expectNear(vectorOf(*grad), A.cast<double>().transpose() * residual() + 0.01 * tv.gradient());
		EXPECT_THROW(problem.hessian(), std::runtime_error);
	}

	TEST_F(LeastSquaresProblemsTest, DevelopmentProblemBehavesLikeLeastSquares)
	{
		LeastSquaresProblem plain(*x, op(), *b);
		DummyDevelopmentProblem dummy(*x, op(), *b);
		ASSERT_NE(dynamic_cast<const L2Pow2*>(&dummy.dataTerm()), nullptr);
		EXPECT_TRUE(dummy.regTerms().empty());
		// Exact equality, not a tolerance: both kinds must give identical results on the same
		// data.
		EXPECT_EQ(dummy.eval(), plain.eval());
		auto g1 = filledLike(*x, 0.0), g2 = filledLike(*x, 0.0);
		ASSERT_EQ(plain.gradient(*g1), Status::Success);
		ASSERT_EQ(dummy.gradient(*g2), Status::Success);
		EXPECT_EQ(vectorOf(*g1), vectorOf(*g2));
		Properties p1, p2;
		plain.configuration(&p1);
		dummy.configuration(&p2);
		EXPECT_EQ(p1, p2);
	}

	TEST_F(LeastSquaresProblemsTest, RegistryMakesTheThreeProblemsByIdInOrder)
	{
		PluginTest::InitialisablePlugin plugin;
		ASSERT_EQ(plugin.init(), 0);
		auto& registry = Singleton<OptimizationProblemFactory>::instance();
		EXPECT_EQ(registry.availableTypes(),
			(std::vector<std::string>{"LeastSquaresProblem", "StatisticallyWeightedLeastSquaresProblem", "LeastSquaresIsotropicTV"}));

		struct Case
		{
			const char* id;
			std::function<bool(const OptimizationProblem&)> isKind;
			size_t terms;
		};
		const Case cases[] = {
			{"LeastSquaresProblem", [](const OptimizationProblem& p) { return dynamic_cast<const LeastSquaresProblem*>(&p); }, 0},
			{"StatisticallyWeightedLeastSquaresProblem",
				[](const OptimizationProblem& p) { return dynamic_cast<const StatisticallyWeightedLeastSquaresProblem*>(&p); }, 0},
			{"LeastSquaresIsotropicTV", [](const OptimizationProblem& p) { return dynamic_cast<const LeastSquaresIsotropicTV*>(&p); }, 1},
		};
		auto empty = std::make_unique<SharedImageSet>();
		for (const Case& k : cases)
		{
			SCOPED_TRACE(k.id);
			std::unique_ptr<LinearOperator> A0 = op();
			const LinearOperator* raw = A0.get();
			const std::unique_ptr<OptimizationProblem> problem = registry.create(k.id, *x, std::move(A0), *b);
			ASSERT_TRUE(problem);
			EXPECT_EQ(A0, nullptr);
			EXPECT_TRUE(k.isKind(*problem));
			EXPECT_EQ(problem->dataTerm().residual()->A(), raw);
			EXPECT_EQ(problem->regTerms().size(), k.terms);
			// No compatibility test: any arguments fit.
			EXPECT_TRUE(registry.isCompatible(k.id, *x, op(), *b));
			// Even empty sets and a null operator pass, so a positive answer does not vouch for
			// the arguments.
			EXPECT_TRUE(registry.isCompatible(k.id, *empty, nullptr, *empty));
		}

		// The development problem is made only by code that names it.
		LogRecorder rec(0);
		EXPECT_FALSE(registry.hasType("DummyDevelopmentProblem"));
		// An unknown id yields null and a log entry rather than an exception.
		EXPECT_EQ(registry.create("DummyDevelopmentProblem", *x, op(), *b), nullptr);
		EXPECT_TRUE(rec.contains(4, "CT.Factory", "DummyDevelopmentProblem is not a registered type."));
	}
}
