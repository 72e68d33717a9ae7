// The solver table: one row per solver id, driven by the solver registry, so that a solver registered
// without a row fails here. Each row states the solver's start value and a problem with a known answer
// that the solver, created by id from the registry, must reach.

#include "SolverTestUtils.h"

#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"

#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/reconstruction/solvers/MLEM.h"
#include "ct/registry/Registries.h"
#include "ct/registry/Singleton.h"
#include "host/core/Properties.h"
#include "host/lib/GlContextQuery.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::ScanFixture;

namespace
{
	/// The listing order of the solver registry, and the solvers it offers for a least-squares problem
	/// whose operator is the cone-beam projector, as the plug-in must give them.
	const std::vector<std::string> kSolverOrder = {"FDK", "MLEM", "GeneralizedBackprojection", "CG", "SART", "SQS"};
	const std::vector<std::string> kLeastSquaresOverProjector = {"FDK", "MLEM", "CG", "SART", "SQS"};

	/// A consistent least-squares problem on a dense 6 × 3 operator with non-negative entries and full column
	/// rank: b = A x* for x* = (1, 2, 3), one pixel per projection frame. Every convergent solver of the
	/// problem reaches x*.
	struct DenseProblem
	{
		std::unique_ptr<SharedImageSet> x = OpTest::makeSet(1, 3, 1, 1);
		std::unique_ptr<SharedImageSet> b = TestSets::makeProjections(6, 1, 1);
		Eigen::MatrixXf a = (Eigen::MatrixXf(6, 3) << 1, 2, 0, 0, 1, 2, 2, 0, 1, 1, 1, 1, 2, 1, 0, 0, 2, 1).finished();
		const Eigen::Vector3d solution{1.0, 2.0, 3.0};
		std::unique_ptr<LeastSquaresProblem> problem;

		DenseProblem()
		{
			const Eigen::VectorXd rhs = a.cast<double>() * solution;
			for (int i = 0; i < 6; ++i)
				OpTest::setValues(*b, i, {rhs[i]});
			problem = std::make_unique<LeastSquaresProblem>(*x, std::make_unique<MatrixLinearOperator>(*x, *b, a), *b);
		}
	};

	/// A ball of 0.5 in a 16³ volume of 1 mm, seen by a circular scan whose projections hold the ball's exact
	/// chord lengths (not the projector's own model).
	struct BallScan
	{
		CircularScan scan;
		Ellipsoid ball;
		std::unique_ptr<SharedImageSet> x, b;

		explicit BallScan(int views = 36)
		{
			scan.frames = views;
			scan.width = scan.height = 24;
			scan.pixel = 2.0 * 20.0 / 24.0;
			ball.axes = Eigen::Vector3d::Constant(5.0);
			x = makePhantom(16, 1.0, ball, 0.0);
			b = scan.makeProjections(PixelType::Float, false, [&](int i, size_t k) {
				const int u = int(k % size_t(scan.width)), v = int(k / size_t(scan.width));
				return 0.5 * ball.chord(scan.source(i), scan.pixelPoint(i, u, v));
			});
		}

		/// Mean of x over the voxels within 3 mm of the centre.
		double centralMean() const
		{
			const std::vector<double> v = OpTest::values(*x, 0);
			double sum = 0.0;
			int count = 0;
			for (size_t k = 0; k < v.size(); ++k)
			{
				const Eigen::Vector3d p(double(k % 16) - 7.5, double((k / 16) % 16) - 7.5, double(k / 256) - 7.5);
				if (p.norm() < 3.0)
				{
					sum += v[k];
					++count;
				}
			}
			return sum / count;
		}
	};

	std::unique_ptr<Solver> createById(const std::string& id, OptimizationProblem& problem)
	{
		return Singleton<SolverFactory>::instance().create(id, problem);
	}

	/// Runs the solver made by id on the dense problem for the iterations given and expects x*.
	void reachesTheDenseSolution(const std::string& id, int iterations, double tolerance)
	{
		DenseProblem p;
		std::unique_ptr<Solver> solver = createById(id, *p.problem);
		ASSERT_NE(solver, nullptr);
		Properties settings;
		settings.setParam("maxIterations", iterations);
		settings.setParam("subsetSize", 6); // one subset: every frame in each step
		solver->configure(&settings);
		ASSERT_EQ(solver->solve(nullptr), Status::Success);
		const std::vector<double> x = OpTest::values(*p.x, 0);
		for (int j = 0; j < 3; ++j)
			EXPECT_NEAR(x[size_t(j)], p.solution[j], tolerance) << "component " << j;
	}

	struct SolverRow
	{
		std::string id;
		float startValue;
		/// Creates the solver by id on a problem with a known answer and checks that it reaches it.
		std::function<void(const std::string& id)> reachesKnownAnswer;
	};

	const std::vector<SolverRow>& solverTable()
	{
		static const std::vector<SolverRow> rows = {
			// FDK needs a cone-beam projector: the ball's central value from its exact projections.
			{"FDK", 0.f,
			 [](const std::string& id) {
				 BallScan s;
				 LeastSquaresProblem problem(*s.x, std::make_unique<GlCBCTProjector>(*s.x, *s.b), *s.b);
				 std::unique_ptr<Solver> solver = createById(id, problem);
				 ASSERT_NE(solver, nullptr);
				 ASSERT_EQ(solver->solve(nullptr), Status::Success);
				 EXPECT_NEAR(s.centralMean(), 0.5, 0.05);
			 }},
			{"MLEM", 1.f, [](const std::string& id) { reachesTheDenseSolution(id, 80, 1e-4); }},
			// A development solver on a cone-beam projector: with constant projections c and the identity
			// filter, the normalised backprojection is n · c wherever a ray arrives (n frames used).
			{"GeneralizedBackprojection", 0.f,
			 [](const std::string& id) {
				 BallScan s(8);
				 for (int i = 0; i < s.b->size(); ++i)
					 OpTest::setValues(*s.b, i, std::vector<double>(24 * 24, 2.0));
				 DummyDevelopmentProblem problem(*s.x, std::make_unique<GlCBCTProjector>(*s.x, *s.b), *s.b);
				 std::unique_ptr<Solver> solver = createById(id, problem);
				 ASSERT_NE(solver, nullptr);
				 ASSERT_EQ(solver->solve(nullptr), Status::Success);
				 EXPECT_NEAR(s.centralMean(), 8 * 2.0, 1e-3);
			 }},
			{"CG", 0.f, [](const std::string& id) { reachesTheDenseSolution(id, 3, 1e-4); }},
			{"SART", 0.f, [](const std::string& id) { reachesTheDenseSolution(id, 80, 1e-4); }},
			{"SQS", 0.f, [](const std::string& id) { reachesTheDenseSolution(id, 80, 1e-4); }},
		};
		return rows;
	}

	class SolverTable : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite() { PluginTest::ensurePlugin(); }
		void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the projector rows need the test main's GL context"; }
	};
}

// Every registered solver has a row: its start value and a problem with a known answer that it reaches.
TEST_F(SolverTable, EveryRegisteredSolverReachesItsKnownAnswer)
{
	const auto& registry = Singleton<SolverFactory>::instance();
	for (const std::string& id : registry.availableTypes())
	{
		SCOPED_TRACE(id);
		const auto row = std::find_if(solverTable().begin(), solverTable().end(), [&](const SolverRow& r) { return r.id == id; });
		ASSERT_NE(row, solverTable().end()) << "the solver \"" << id << "\" is registered but has no row in the solver table";
		DenseProblem p;
		std::unique_ptr<Solver> solver = createById(id, *p.problem);
		ASSERT_NE(solver, nullptr);
		EXPECT_EQ(solver->defaultInitValue(), row->startValue);
		row->reachesKnownAnswer(id);
	}
	for (const SolverRow& row : solverTable())
		EXPECT_TRUE(registry.hasType(row.id)) << "the row \"" << row.id << "\" has no registered solver";
}

// The registry lists its solvers in the fixed order, and offers exactly these for a least-squares problem
// over the cone-beam projector, in that order (the first is the default choice).
TEST_F(SolverTable, OrderAndTheSolversOfALeastSquaresProblemOverTheProjector)
{
	const auto& registry = Singleton<SolverFactory>::instance();
	EXPECT_EQ(registry.availableTypes(), kSolverOrder);
	BallScan s(4);
	LeastSquaresProblem problem(*s.x, std::make_unique<GlCBCTProjector>(*s.x, *s.b), *s.b);
	EXPECT_EQ(registry.compatibleTypes(problem), kLeastSquaresOverProjector);
}

// Ordered subsets on consistent data: with subsets whose sensitivities agree (each holds one rotation of
// every row pattern), four subsets of three frames come closer to the solution than one subset of all
// twelve after the same number of passes, and still reach it.
TEST_F(SolverTable, OrderedSubsetMlemConvergesFasterThanOneSubset)
{
	const Eigen::Vector3d solution(1.0, 2.0, 3.0);
	const int base[3][3] = {{1, 2, 3}, {2, 3, 1}, {3, 1, 2}};
	Eigen::MatrixXf a(12, 3);
	for (int i = 0; i < 12; ++i)
		for (int j = 0; j < 3; ++j)
			a(i, j) = float(base[i / 4][(j + i % 4) % 3]);
	const auto errorAfter = [&](int passes, int subsetSize) {
		auto x = OpTest::makeSet(1, 3, 1, 1);
		auto b = TestSets::makeProjections(12, 1, 1);
		const Eigen::VectorXd rhs = a.cast<double>() * solution;
		for (int i = 0; i < 12; ++i)
			OpTest::setValues(*b, i, {rhs[i]});
		LeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, a), *b);
		MLEM mlem(problem);
		mlem.maxIterations = passes;
		mlem.subsetSize = subsetSize;
		EXPECT_EQ(mlem.solve(nullptr), Status::Success);
		const std::vector<double> v = OpTest::values(*x, 0);
		return (Eigen::Vector3d(v[0], v[1], v[2]) - solution).norm();
	};
	for (const int passes : {2, 5})
	{
		SCOPED_TRACE(passes);
		const double whole = errorAfter(passes, 12), subsets = errorAfter(passes, 3);
		EXPECT_LT(subsets, 0.7 * whole) << "4 subsets: " << subsets << ", one subset: " << whole;
	}
	EXPECT_LT(errorAfter(30, 3), 0.01);
}
