/*
 * Checks which solvers accept which problem, and what SART, MLEM and CG make of small dense
 * matrices whose answer is known by hand or from a direct solve. Problems builds a named problem
 * kind over one shared x and b, makeSolver picks the solver, and the result is read from x after
 * solve. The compatibility table holds the registry's answer against the solver's own refusal, so
 * the two have to agree. Problems refer to their image sets, which therefore have to outlive both
 * problem and solver.
 */
#include "SolverTestUtils.h"

#include "ct/reconstruction/handlers/Initializer.h"
#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/reconstruction/problems/L2Pow2.h"
#include "ct/reconstruction/problems/LeastSquaresIsotropicTV.h"
#include "ct/reconstruction/problems/StatisticallyWeightedLeastSquaresProblem.h"
#include "ct/reconstruction/solvers/CG.h"
#include "ct/reconstruction/solvers/GeneralizedBackprojection.h"
#include "ct/reconstruction/solvers/MLEM.h"
#include "ct/reconstruction/solvers/SART.h"
#include "ct/registry/Registries.h"
#include "host/core/Log.h"
#include "tests/ct/PluginTestUtils.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::SolverTest;

namespace
{
	/// The problem kinds of the compatibility table, over one small operator and data set.
	struct Problems
	{
		// The sizes belong together: 4 x 4 voxels are the 16 columns of m, and four 2 x 2
		// projections are its 16 rows.
		std::unique_ptr<SharedImageSet> x = OpTest::makeSet(1, 4, 4, 1);
		std::unique_ptr<SharedImageSet> b = TestSets::makeProjections(4, 2, 2);
		Eigen::MatrixXf m = Eigen::MatrixXf::Constant(16, 16, 0.01f);

		std::unique_ptr<LinearOperator> op() { return std::make_unique<MatrixLinearOperator>(*x, *b, m); }

		/// Least squares with the given owned regularisation terms (each enabled unless listed as disabled).
		std::unique_ptr<OptimizationProblem> withTerms(std::vector<std::unique_ptr<Functional>> terms, std::vector<bool> enabled)
		{
			std::list<OptimizationProblem::RegTermOwning> owned;
			for (auto& t : terms)
				owned.push_back({0.1f, std::move(t)});
			auto p = std::make_unique<OptimizationProblem>(*x, std::make_unique<L2Pow2>(op(), b.get()), std::move(owned));
			// The vector enabled runs parallel to terms and needs one entry for each, as it is
			// indexed without a check.
			size_t i = 0;
			for (auto& term : p->regTerms())
				term.enabled = enabled[i++];
			return p;
		}

		// Builds the problem over the members x and b, so the result must not outlive this object.
		// The last return catches each name not listed before it, which is how "Dummy" is made; a
		// misspelt kind would give that problem too.
		std::unique_ptr<OptimizationProblem> make(const std::string& kind)
		{
			if (kind == "LeastSquares")
				return std::make_unique<LeastSquaresProblem>(*x, op(), *b);
			if (kind == "StatisticallyWeighted")
				return std::make_unique<StatisticallyWeightedLeastSquaresProblem>(*x, op(), *b);
			if (kind == "IsotropicTV")
				return std::make_unique<LeastSquaresIsotropicTV>(*x, op(), *b);
			if (kind == "IsotropicTV off")
			{
				auto p = std::make_unique<LeastSquaresIsotropicTV>(*x, op(), *b);
				// The term stays in the problem but is switched off, which lets the table show
				// that solvers go by enabled terms.
				p->regTerms().front().enabled = false;
				return p;
			}
			if (kind == "L2 term")
			{
				// A unique_ptr cannot be copied out of an initializer list, so the vector is
				// filled with push_back.
				std::vector<std::unique_ptr<Functional>> t;
				t.push_back(std::make_unique<L2Pow2>(nullptr, nullptr));
				return withTerms(std::move(t), {true});
			}
			if (kind == "TV and L2, both off")
			{
				std::vector<std::unique_ptr<Functional>> t;
				t.push_back(std::make_unique<IsotropicTV>(*x));
				t.push_back(std::make_unique<L2Pow2>(nullptr, nullptr));
				return withTerms(std::move(t), {false, false});
			}
			return std::make_unique<DummyDevelopmentProblem>(*x, op(), *b);
		}
	};

	// Names other than SART, MLEM and CG end in GeneralizedBackprojection, so SQS must not be
	// passed here. The solver works on p, which has to stay alive as long as it does.
	std::unique_ptr<Solver> makeSolver(const std::string& id, OptimizationProblem& p)
	{
		if (id == "SART")
			return std::make_unique<SART>(p);
		if (id == "MLEM")
			return std::make_unique<MLEM>(p);
		if (id == "CG")
			return std::make_unique<CG>(p);
		return std::make_unique<GeneralizedBackprojection>(p);
	}
}

// Which solver the registry offers for which problem kind; the solvers of this family refuse the others
// with their message when run anyway. (FDK needs a cone-beam projector and is refused on this dense
// operator; the solver table checks what the registry offers over the projector.)
TEST(LeastSquaresSolvers, CompatibilityTable)
{
	PluginTest::ensurePlugin();
	const std::vector<std::string> ids = {"GeneralizedBackprojection", "CG", "MLEM", "SART", "SQS"};
	struct Row
	{
		std::string problem;
		std::vector<bool> accepted; // in the order of ids
	};
	// Only enabled terms count: CG refuses IsotropicTV but accepts it switched off, as it does two
	// disabled terms. MLEM and SART accept the TV term yet refuse the L2 term.
	const Row rows[] = {
		{"LeastSquares", {false, true, true, true, true}},
		{"StatisticallyWeighted", {false, false, false, false, true}},
		{"IsotropicTV", {false, false, true, true, true}},
		{"IsotropicTV off", {false, true, true, true, true}},
		{"L2 term", {false, false, false, false, true}},
		{"TV and L2, both off", {false, true, true, true, true}},
		{"Dummy", {true, false, false, false, false}},
	};
	auto& registry = Singleton<SolverFactory>::instance();
	for (const Row& row : rows)
	{
		Problems problems;
		auto problem = problems.make(row.problem);
		for (size_t k = 0; k < ids.size(); ++k)
		{
			SCOPED_TRACE(row.problem + " / " + ids[k]);
			ASSERT_TRUE(registry.hasType(ids[k]));
			EXPECT_EQ(registry.isCompatible(ids[k], *problem), bool(row.accepted[k]));
			// SQS is checked through the registry only, because makeSolver has no branch for it.
			if (row.accepted[k] || ids[k] == "SQS")
				continue;
			// Run anyway: refused before anything is touched.
			OpTest::setValues(*problems.x, 0, std::vector<double>(16, 4.0));
			auto solver = makeSolver(ids[k], *problem);
			// With the initializer off, x keeps its 4.0 unless the solver itself writes to it.
			static_cast<Initializer&>(*solver->eventHandlers()[0]).initialization = Initializer::None;
			LogRecorder log;
			EXPECT_EQ(solver->solve(nullptr), Status::InvalidInput);
			EXPECT_TRUE(log.contains(4, "CT.Solver." + ids[k], "Problem not suitable for " + ids[k] + "."));
			EXPECT_EQ(OpTest::values(*problems.x, 0), std::vector<double>(16, 4.0));
		}
	}
	// Registered and listed in the registry's fixed order.
	Problems problems;
	auto ls = problems.make("LeastSquares");
	// The order is part of the check and differs from that of ids.
	EXPECT_EQ(registry.compatibleTypes(*ls), (std::vector<std::string>{"MLEM", "CG", "SART", "SQS"}));
	EXPECT_NE(dynamic_cast<SART*>(registry.create("SART", *ls).get()), nullptr);
	EXPECT_NE(dynamic_cast<CG*>(registry.create("CG", *ls).get()), nullptr);
	EXPECT_NE(dynamic_cast<MLEM*>(registry.create("MLEM", *ls).get()), nullptr);
	auto dummy = problems.make("Dummy");
	EXPECT_NE(dynamic_cast<GeneralizedBackprojection*>(registry.create("GeneralizedBackprojection", *dummy).get()), nullptr);
}

// Conjugate gradients on a dense 4 x 3 operator reach the least-squares solution in 3 iterations.
TEST(LeastSquaresSolvers, ConjugateGradientsReachTheLeastSquaresSolution)
{
	auto x = OpTest::makeSet(1, 3, 1, 1);
	auto b = OpTest::makeSet(1, 4, 1, 1, 1, [](int, int k) { return std::vector<double>{1.0, -2.0, 0.5, 3.0}[size_t(k)]; });
	Eigen::MatrixXf m(4, 3);
	// Eigen fills row by row: (2, 1, 0), (1, 3, 1), (0, 1, 4), (1, 0, 1).
	m << 2, 1, 0, 1, 3, 1, 0, 1, 4, 1, 0, 1;
	LeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
	CG cg(problem);
	// In exact arithmetic conjugate gradients need at most one step per unknown, here 3; the 1e-4
	// below leaves room for float rounding.
	cg.maxIterations = 3;
	ASSERT_EQ(cg.solve(nullptr), Status::Success);

	const Eigen::Vector4d rhs(1.0, -2.0, 0.5, 3.0);
	const Eigen::Vector3d expected = m.cast<double>().colPivHouseholderQr().solve(rhs);
	const std::vector<double> result = OpTest::values(*x, 0);
	for (int i = 0; i < 3; ++i)
		EXPECT_NEAR(result[size_t(i)], expected[i], 1e-4) << "component " << i;
}

// b = 0 makes the first step 0/0: the solve ends with x = 0 instead of NaN.
TEST(LeastSquaresSolvers, ConjugateGradientsStopWhenTheResidualVanishes)
{
	auto x = OpTest::makeSet(1, 3, 1, 1);
	auto b = OpTest::makeSet(1, 4, 1, 1);
	Eigen::MatrixXf m = Eigen::MatrixXf::Constant(4, 3, 1.f);
	LeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
	CG cg(problem);
	cg.maxIterations = 4;
	EXPECT_EQ(cg.solve(nullptr), Status::Success);
	// NaN equals nothing, itself included, so this exact comparison would also catch a 0/0 that
	// slipped into x.
	EXPECT_EQ(OpTest::values(*x, 0), std::vector<double>(3, 0.0));
}

// A failing operator ends the solve with its status.
TEST(LeastSquaresSolvers, ConjugateGradientsStopAtAFailingOperator)
{
	auto x = OpTest::makeSet(1, 3, 1, 1);
	auto b = OpTest::makeSet(1, 4, 1, 1, 1, [](int, int k) { return k + 1.0; });
	// A 2 x 2 matrix does not fit 3 unknowns and 4 measurements. The mismatch shows when the
	// operator is applied, so the error has to come out of solve.
	Eigen::MatrixXf tooSmall = Eigen::MatrixXf::Constant(2, 2, 1.f);
	LeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, tooSmall), *b);
	CG cg(problem);
	LogRecorder log;
	EXPECT_EQ(cg.solve(nullptr), Status::InvalidInput);
	EXPECT_TRUE(log.contains(4, "CT.Solver.CG", "Failed to apply forwards operator"));
	EXPECT_EQ(OpTest::values(*x, 0), std::vector<double>(3, 0.0));
}

// One voxel seen by every frame with weight 1 and measurements 2: an update with the right scale
// (frames used / frames of the subset) lands exactly on 2 after every subset, whatever the subset sizes
// and selection; any other scale overshoots or falls short.
TEST(LeastSquaresSolvers, SubsetScaleUsesTheFramesActuallyUsed)
{
	struct Case
	{
		const char* name;
		int frames, subsetSize;
		// Empty stands for all frames.
		std::vector<int> selected;
		std::vector<std::string> solvers;
	};
	const auto firstFrames = [](int n) {
		std::vector<int> v;
		for (int i = 0; i < n; ++i)
			v.push_back(i);
		return v;
	};
	// The scale is frames used over frames in the subset: 30 selected frames in subsets of 10 give
	// 3, where counting all 60 would give 6. The 65 frames split into two subsets of 10 and five
	// of 9, with scales 6.5 and about 7.2, so one scale for all subsets would miss.
	const Case cases[] = {
		{"360 frames, subsets of 10 (scale 36)", 360, 10, {}, {"SART"}},
		{"60 frames, subsets of 10 (scale 6)", 60, 10, {}, {"SART", "MLEM"}},
		{"65 frames, subsets of 9 and 10", 65, 10, {}, {"SART", "MLEM"}},
		{"30 of 60 frames selected (scale 3)", 60, 10, firstFrames(30), {"SART", "MLEM"}},
	};
	for (const Case& c : cases)
		for (const std::string& id : c.solvers)
		{
			SCOPED_TRACE(std::string(c.name) + " / " + id);
			auto x = OpTest::makeSet(1, 1, 1, 1);
			auto b = TestSets::makeProjections(c.frames, 1, 1);
			for (int i = 0; i < c.frames; ++i)
				OpTest::setValues(*b, i, {2.0});
			b->setSelection(Selection(c.selected));
			const Eigen::MatrixXf m = Eigen::MatrixXf::Ones(c.frames, 1);
			LeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
			auto solver = makeSolver(id, problem);
			// The cast is unchecked, so the case list may name only solvers derived from
			// IterativeOSSolver.
			auto& os = static_cast<IterativeOSSolver&>(*solver);
			os.maxIterations = 1;
			os.subsetSize = c.subsetSize;
			static_cast<Initializer&>(*solver->eventHandlers()[0]).initialization = Initializer::None;
			// The start must not be 0, because MLEM multiplies x by a correction factor and would
			// stay at 0; from 0.5 the factor to reach 2 is 4.
			OpTest::setValues(*x, 0, {0.5});
			ASSERT_EQ(solver->solve(nullptr), Status::Success);
			EXPECT_NEAR(OpTest::values(*x, 0)[0], 2.0, 1e-5);
			EXPECT_EQ(b->selection(), Selection(c.selected)) << "the measured selection is restored";
		}
}

TEST(LeastSquaresSolvers, SubsetSizeBelowOneIsRefused)
{
	// Zero and a negative size are both tried, as neither can split the frames into subsets.
	for (const std::string id : {"SART", "MLEM"})
		for (const int size : {0, -1})
		{
			SCOPED_TRACE(id + " / " + std::to_string(size));
			Scene scene;
			auto solver = makeSolver(id, *scene.problem);
			static_cast<IterativeOSSolver&>(*solver).subsetSize = size;
			LogRecorder log;
			EXPECT_EQ(solver->solve(nullptr), Status::InvalidInput);
			EXPECT_TRUE(log.contains(4, "CT.Solver." + id, "Invalid subset size"));
		}
}
