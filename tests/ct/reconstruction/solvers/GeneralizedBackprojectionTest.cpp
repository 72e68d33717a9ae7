/*
 * Checks GeneralizedBackprojection on a small circular cone-beam scan against backprojections
 * computed directly with GlCBCTProjector. A scene ties a volume x, projections b and a problem
 * over both together; the solver walks through the selected frames of b in subsets, adds their
 * backprojections into x and, unless told otherwise, normalises at the end. The tests cover that
 * sum, the normalised value, a cancel between subsets, the filters, refused input and the
 * settings. The plugin and a current GL context have to be there before a test body runs.
 */
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include "ct/reconstruction/handlers/Initializer.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/operators/MatrixLinearOperator.h"
#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"
#include "ct/reconstruction/problems/L2Pow2.h"
#include "ct/reconstruction/solvers/GeneralizedBackprojection.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataLogger.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Progress.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::ScanFixture;

namespace
{
	const char* const kCategory = "CT.Solver.GeneralizedBackprojection";

	/// 12 views of a 12³ volume of 1 mm under a detector of 4 rows: slices beyond |z| = 3 mm are reached by no ray.
	struct BackprojectionScene
	{
		CircularScan scan;
		std::unique_ptr<SharedImageSet> x, b;
		// The problem works on x and b by reference, so it is declared last and destroyed before
		// them.
		std::unique_ptr<DummyDevelopmentProblem> problem;

		BackprojectionScene()
		{
			scan.frames = 12;
			scan.width = 24;
			scan.height = 4;
			scan.pixel = 1.0;
			x = makePhantom(12, 1.0, Ellipsoid(), 0.0);
			// Values change with frame and pixel, from 1.0 up to 1 + 1.1 + 0.95 = 3.05, so a frame
			// that is skipped or counted twice alters the sum.
			b = scan.makeProjections(PixelType::Float, false, [](int i, size_t k) { return 1.0 + 0.1 * i + 0.01 * double(k); });
			problem = std::make_unique<DummyDevelopmentProblem>(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
		}

		/// Aᵀ1 over the frames listed, with the projector itself.
		std::vector<double> onesBackprojection(const std::vector<int>& frames)
		{
			auto out = makePhantom(12, 1.0, Ellipsoid(), 0.0);
			auto ones = scan.makeProjections(PixelType::Float, false, [](int, size_t) { return 1.0; });
			ones->setSelection(Selection(frames));
			EXPECT_EQ(GlCBCTProjector(*out, *ones).applyAdjoint(*ones, *out), Status::Success);
			return OpTest::values(*out, 0);
		}
	};

	// One slice holds 12 * 12 = 144 voxels and the volume centre lies at slice 5.5, so slices 0 to
	// 2 and 9 to 11 count as unreached; slice 3 is 2.5 mm off and still inside.
	bool unreached(size_t k) { return std::abs(int(k / 144) - 5.5) > 3.0; }

	/// Cancels once the task has reached the given step.
	class CancelAtStep : public Progress
	{
	public:
		explicit CancelAtStep(int step) : m_step(step) {}
		void onTaskUpdated(const Task* task) override
		{
			// Tasks with other texts are ignored, since their step counts say nothing about the
			// subsets.
			if (task->text() == "Reconstructing..." && task->currentStep() >= m_step)
				cancel();
		}

	private:
		int m_step;
	};

	class GeneralizedBackprojectionTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite() { PluginTest::ensurePlugin(); }
		void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the projector needs the test main's GL context"; }
	};
}

// With the filter Ones each subset backprojects Aᵀ1 over its frames, so the normalised result is the
// number of frames used wherever a ray arrives, and 0 where none does.
TEST_F(GeneralizedBackprojectionTest, OnesNormaliseToTheFrameCount)
{
	BackprojectionScene scene;
	// Eight frames with gaps, in subsets of at most 5, need more than one subset, so the count 8
	// can only come from adding subsets up.
	scene.b->setSelection(Selection({0, 1, 2, 3, 5, 8, 9, 11}));
	GeneralizedBackprojection gbp(*scene.problem);
	gbp.subsetSize = 5;
	gbp.filter = GeneralizedBackprojection::Ones;
	ASSERT_EQ(gbp.solve(nullptr), Status::Success);
	const std::vector<double> v = OpTest::values(*scene.x, 0);
	const std::vector<double> reach = scene.onesBackprojection({0, 1, 2, 3, 5, 8, 9, 11});
	for (size_t k = 0; k < v.size(); ++k)
	{
		// Here the sum and its normaliser are both 0, and the result must be exactly 0 rather than
		// NaN. Voxels with a reach of 1e-3 or less are left unchecked, because a quotient of two
		// tiny float sums is too inexact.
		if (unreached(k))
			EXPECT_EQ(v[k], 0.0) << k;
		else if (reach[k] > 1e-3)
		{
			EXPECT_NEAR(v[k], 8.0, 1e-3) << k;
		}
	}
	EXPECT_EQ(scene.b->selection(), Selection({0, 1, 2, 3, 5, 8, 9, 11}));
}

// Without normalisation the result is the start value plus the backprojection of every selected frame.
TEST_F(GeneralizedBackprojectionTest, WithoutNormalisationTheSubsetsAddUp)
{
	BackprojectionScene scene;
	GeneralizedBackprojection gbp(*scene.problem);
	gbp.subsetSize = 5;
	gbp.normalize = false;
	// The first event handler is the initializer, and the unchecked cast relies on that. With None
	// the solve keeps the 0.5 set below as its start value.
	static_cast<Initializer&>(*gbp.eventHandlers()[0]).initialization = Initializer::None;
	OpTest::setValues(*scene.x, 0, std::vector<double>(1728, 0.5));
	ASSERT_EQ(gbp.solve(nullptr), Status::Success);

	auto reference = makePhantom(12, 1.0, Ellipsoid(), 0.0);
	ASSERT_EQ(GlCBCTProjector(*reference, *scene.b).applyAdjoint(*scene.b, *reference), Status::Success);
	const std::vector<double> v = OpTest::values(*scene.x, 0), r = OpTest::values(*reference, 0);
	// The tolerance is relative with a floor of 1e-4, because r is 0 where no ray arrives.
	for (size_t k = 0; k < v.size(); ++k)
		EXPECT_NEAR(v[k], 0.5 + r[k], 1e-4 * (1.0 + std::abs(r[k]))) << k;
}

// A cancel noticed after the second of three subsets: two subsets accumulated, no normalisation.
TEST_F(GeneralizedBackprojectionTest, CancelKeepsTheSubsetsDone)
{
	BackprojectionScene scene;
	GeneralizedBackprojection gbp(*scene.problem);
	gbp.subsetSize = 5;
	gbp.filter = GeneralizedBackprojection::Ones;
	CancelAtStep progress(1);
	EXPECT_EQ(gbp.solve(&progress), Status::Cancelled);
	const std::vector<double> v = OpTest::values(*scene.x, 0);
	// Twelve frames in subsets of 5 leave frames 10 and 11 to the third subset, which must be
	// missing.
	const std::vector<double> r = scene.onesBackprojection({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
	for (size_t k = 0; k < v.size(); ++k)
		EXPECT_NEAR(v[k], r[k], 1e-4 * (1.0 + std::abs(r[k]))) << k;
	// A cancelled solve must also hand b back without the selection of its last subset.
	EXPECT_EQ(scene.b->selection(), Selection());
}

TEST_F(GeneralizedBackprojectionTest, EveryFilterRuns)
{
	for (const auto filter : {GeneralizedBackprojection::Identity, GeneralizedBackprojection::Laplace, GeneralizedBackprojection::Ones,
			 GeneralizedBackprojection::ForwardProjectCenterBall})
	{
		SCOPED_TRACE(int(filter));
		BackprojectionScene scene;
		GeneralizedBackprojection gbp(*scene.problem);
		gbp.filter = filter;
		// The logger is shared, so entries left by an earlier test would fail the check below.
		DataLogger::clear();
		ASSERT_EQ(gbp.solve(nullptr), Status::Success);
		EXPECT_TRUE(DataLogger::entries().empty()) << "no debug images unless debug logging is asked for";
		const std::vector<double> v = OpTest::values(*scene.x, 0);
		for (double value : v)
			ASSERT_TRUE(std::isfinite(value));
		if (filter == GeneralizedBackprojection::ForwardProjectCenterBall)
		{
			// Index 942 is voxel (6, 6, 6), one of the eight around the centre at 5.5.
			EXPECT_GT(v[size_t(6 * 144 + 6 * 12 + 6)], 0.0) << "the ball's projection comes back at the centre";
		}
	}
}

TEST_F(GeneralizedBackprojectionTest, BadInputIsRefusedWithItsMessage)
{
	struct Case
	{
		const char* name;
		std::function<void(GeneralizedBackprojection&)> setUp;
		const char* message;
	};
	const Case cases[] = {
		{"subset size 0", [](GeneralizedBackprojection& g) { g.subsetSize = 0; }, "Invalid subset size 0"},
		{"negative subset size", [](GeneralizedBackprojection& g) { g.subsetSize = -3; }, "Invalid subset size -3"},
		{"filter 7", [](GeneralizedBackprojection& g) { g.filter = GeneralizedBackprojection::Filter(7); }, "Unknown filter 7"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		BackprojectionScene scene;
		GeneralizedBackprojection gbp(*scene.problem);
		c.setUp(gbp);
		// Without initialisation the 3.0 set below stays in x, so the exact comparison shows that
		// the refusal comes before any write.
		static_cast<Initializer&>(*gbp.eventHandlers()[0]).initialization = Initializer::None;
		OpTest::setValues(*scene.x, 0, std::vector<double>(1728, 3.0));
		LogRecorder log;
		EXPECT_EQ(gbp.solve(nullptr), Status::InvalidInput);
		EXPECT_TRUE(log.contains(4, kCategory, c.message));
		EXPECT_EQ(OpTest::values(*scene.x, 0), std::vector<double>(1728, 3.0));
	}

	// An operator that is no cone-beam projector.
	auto x = OpTest::makeSet(1, 2, 2, 1);
	auto b = TestSets::makeProjections(2, 2, 2);
	// Two 2 x 2 projections give 8 rows and four voxels 4 columns, so the sizes fit and only the
	// operator's type is wrong.
	const Eigen::MatrixXf m = Eigen::MatrixXf::Identity(8, 4);
	{
		DummyDevelopmentProblem matrixProblem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
		GeneralizedBackprojection gbp(matrixProblem);
		LogRecorder log;
		EXPECT_EQ(gbp.solve(nullptr), Status::InvalidInput);
		EXPECT_TRUE(log.contains(4, kCategory, "Problem not suitable for GeneralizedBackprojection."));
	}
	// No measured projections.
	{
		auto volume = makePhantom(4, 1.0, Ellipsoid(), 0.0);
		auto projections = CircularScan().makeProjections();
		// The projector is of the right type and only the data pointer is null, so the solve gets
		// past the operator check to this message.
		OptimizationProblem noData(*volume, std::make_unique<L2Pow2>(std::make_unique<GlCBCTProjector>(*volume, *projections), nullptr), {});
		GeneralizedBackprojection gbp(noData);
		LogRecorder log;
		EXPECT_EQ(gbp.solve(nullptr), Status::InvalidInput);
		EXPECT_TRUE(log.contains(4, kCategory, "no measured projections"));
	}
	// Projections that are not cone-beam data, and an empty projection set.
	for (const bool empty : {false, true})
	{
		auto volume = makePhantom(4, 1.0, Ellipsoid(), 0.0);
		auto reference = CircularScan().makeProjections();
		// The empty set is marked as cone-beam data so that it passes the type check and fails on
		// its emptiness. The projector is built over a separate reference set in both cases.
		auto plain = empty ? std::make_unique<SharedImageSet>() : OpTest::makeSet(2, 4, 4, 1);
		if (empty)
			CT::Utils::makeConeBeamData(*plain);
		DummyDevelopmentProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *reference), *plain);
		GeneralizedBackprojection gbp(problem);
		LogRecorder log;
		EXPECT_EQ(gbp.solve(nullptr), Status::InvalidInput);
		EXPECT_TRUE(log.contains(4, kCategory,
			empty ? "needs projections and a volume" : "Input to GeneralizedBackprojection solver must have ConeBeamData type"));
	}
}

TEST_F(GeneralizedBackprojectionTest, SettingsAndChoiceList)
{
	BackprojectionScene scene;
	GeneralizedBackprojection gbp(*scene.problem);
	Properties in;
	// A choice is stored as its index in the list checked below, Identity being 0 and Laplace 1.
	in.setParam("filter", 1);
	gbp.configure(&in);
	EXPECT_EQ(gbp.filter.value(), GeneralizedBackprojection::Laplace);

	Properties out;
	gbp.configuration(&out);
	EXPECT_EQ(out.paramType("filter"), 8);
	bool found = false;
	for (const auto& [name, value] : out.paramAttributes("filter"))
		if (name == "values")
		{
			EXPECT_EQ(value, "Identity, Laplace, Ones, ForwardProjectCenterBall");
			found = true;
		}
	// Without this flag a missing attribute would pass, as the loop would then compare nothing.
	EXPECT_TRUE(found);
	int size = 0;
	bool normalize = false;
	EXPECT_TRUE(out.param("subsetSize", size));
	EXPECT_EQ(size, 100);
	EXPECT_TRUE(out.param("normalize", normalize));
	EXPECT_TRUE(normalize);
	// The subsets are added onto the start value, so any other default would shift the result.
	EXPECT_EQ(gbp.defaultInitValue(), 0.f);
}
