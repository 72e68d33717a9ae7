/*
 * Drives the solver base classes through their whole cycle on tiny problems and checks the order
 * of events, the status returned and what is left behind afterwards. Most tests build a Scene and
 * a ProbeSolver, replace the solver's work with a lambda, run solve() and then read the events
 * that the Recorder in the handler chain collected. The tests on keys and flags use a real SQS
 * solver instead, because its parameters, its handler chain and its configuration tree have to
 * agree with each other. Handlers are addressed by their position in that chain, so a change of
 * order affects several tests at once.
 */
#include "SolverTestUtils.h"

#include "ct/reconstruction/handlers/AsdPocs.h"
#include "ct/reconstruction/handlers/CropFanEventHandler.h"
#include "ct/reconstruction/handlers/Initializer.h"
#include "ct/reconstruction/handlers/LoggingHandler.h"
#include "ct/reconstruction/handlers/MemoryManager.h"
#include "ct/reconstruction/handlers/NesterovStep.h"
#include "ct/reconstruction/handlers/PositivityHandler.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/reconstruction/problems/LeastSquaresIsotropicTV.h"
#include "ct/reconstruction/solvers/SQS.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <typeindex>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::SolverTest;
using Event = EventHandler::Event;

namespace
{
	/// A progress that cancels once a predicate over the recorded events holds.
	class CancelWhen : public Progress
	{
	public:
		// Evaluated at each poll, so it may look at state that changes during the run. Left empty,
		// it never cancels.
		std::function<bool()> when;
		// Falling back to the base class keeps an ordinary cancel() working, which the "cancel
		// during the last" case depends on.
		bool wasCanceled(const Task* task) const override { return (when && when()) || Progress::wasCanceled(task); }
	};

	// A null block gives an empty list, so an absent block shows up as a failed comparison and not
	// as a crash.
	std::vector<std::string> keysOf(const Properties* block)
	{
		// Properties keep their keys sorted.
		return block ? block->paramNames() : std::vector<std::string>{};
	}
}

TEST(SolverFramework, ChainHasSevenHandlersInOrderWithFlagsFollowingTheKeys)
{
	Scene scene;
	SQS solver(*scene.problem);
	const auto& chain = solver.eventHandlers();
	const std::vector<std::type_index> expected{typeid(Initializer), typeid(CropFanEventHandler), typeid(LoggingHandler),
		typeid(PositivityHandler), typeid(MemoryManager), typeid(NesterovStep), typeid(AsdPocs)};
	// Fatal on mismatch, since the loop below indexes both expected and enabled by the chain's
	// positions.
	ASSERT_EQ(chain.size(), expected.size());
	const std::vector<bool> enabled{true, false, true, false, true, false, false};
	for (size_t i = 0; i < chain.size(); ++i)
	{
		// Through a reference to a polymorphic object, typeid yields the dynamic type, which is
		// what the expected list holds.
		const auto& handler = *chain[i];
		EXPECT_EQ(std::type_index(typeid(handler)), expected[i]) << i;
		EXPECT_EQ(chain[i]->getEnabled(), enabled[i]) << i;
	}

	struct Case
	{
		// Points at the solver's own parameter, so the assignments in the loop act on the live key
		// and the handler's flag must follow at once, without a configure() call.
		Parameter<bool>* key;
		size_t handler;
	};
	for (const Case& c : {Case{&solver.cropFan, 1}, Case{&solver.forcePositivity, 3}, Case{&solver.nesterov, 5}})
	{
		*c.key = true;
		EXPECT_TRUE(chain[c.handler]->getEnabled()) << c.key->name();
		*c.key = false;
		EXPECT_FALSE(chain[c.handler]->getEnabled()) << c.key->name();
	}
}

TEST(SolverFramework, KeysAreRegisteredInOrder)
{
	Scene scene;
	SQS solver(*scene.problem);
	std::vector<std::string> names;
	for (const ParameterBase* p : solver.parameters())
		names.push_back(p->name());
	EXPECT_EQ(names, (std::vector<std::string>{"cropFan", "forcePositivity", "maxIterations", "subsetSize", "nesterov"}));
	EXPECT_EQ(solver.subsetSize.attribute("min"), "1");
	// The upper limit equals the 12 projection frames that Scene creates by default.
	EXPECT_EQ(solver.subsetSize.attribute("max"), "12");
	EXPECT_EQ(solver.subsetSize.attribute("label"), "Subset size");
}

TEST(SolverFramework, OnlyEnabledHandlersReadAndWriteTheEventHandlersBlock)
{
	Scene scene;
	SQS solver(*scene.problem);

	Properties written;
	solver.configuration(&written);
	// Only positions 0, 2 and 4 of the chain are enabled by default. Their keys appear here in
	// alphabetical order, not in chain order.
	EXPECT_EQ(keysOf(written.subProperties("EventHandlers")), (std::vector<std::string>{"enable logging", "initialization", "memoryManagement"}));

	// Disabled: the crop keys are neither read nor written.
	Properties in;
	// The tree is still empty, so the flag is needed to have the block created; the pointer is
	// used right away.
	Properties* block = in.subProperties("EventHandlers", true);
	block->setParam("cropRadius", 0.5);
	block->setParam("initialization", 1);
	solver.configure(&in);
	auto* crop = static_cast<CropFanEventHandler*>(solver.eventHandlers()[1].get());
	auto* init = static_cast<Initializer*>(solver.eventHandlers()[0].get());
	// 0.9 is the value held before configure(), so the 0.5 in the block was ignored. The
	// initialization key from the same block did arrive, which shows that the block itself was
	// read.
	EXPECT_DOUBLE_EQ(crop->cropRadius.value(), 0.9);
	EXPECT_EQ(init->initialization.value(), Initializer::None);

	// Switching "cropFan" on in the same call enables the handler before the block is read.
	in.setParam("cropFan", true);
	// The tree still carries the cropRadius of 0.5 from before; only the new cropFan key makes it
	// count this time.
	solver.configure(&in);
	EXPECT_TRUE(crop->getEnabled());
	EXPECT_DOUBLE_EQ(crop->cropRadius.value(), 0.5);

	Properties again;
	solver.configuration(&again);
	EXPECT_EQ(keysOf(again.subProperties("EventHandlers")),
		(std::vector<std::string>{"cropFanMode", "cropRadius", "enable logging", "initialization", "memoryManagement"}));

	// A null tree changes nothing.
	solver.configure(nullptr);
	solver.configuration(nullptr);
	EXPECT_TRUE(solver.cropFan.value());
}

TEST(SolverFramework, DeprecatedSubsetKeyIsStillRead)
{
	Scene scene;
	SQS solver(*scene.problem);
	// Has to exist before configure(), as the deprecation message is logged during that call.
	LogRecorder log;
	Properties p;
	p.setParam("subSetSize", 4);
	solver.configure(&p);
	EXPECT_EQ(solver.subsetSize.value(), 4);
	EXPECT_TRUE(log.contains(3, "Core.Parameter", "Using deprecated parameter name 'subSetSize'. Please use: 'subsetSize' instead."));
}

TEST(SolverFramework, ViewHasItsOwnTermFlags)
{
	auto x = OpTest::makeSet(1, 4, 4, 1);
	auto b = TestSets::makeProjections(4, 2, 2);
	// 4 frames of 2 x 2 pixels give 16 rows, and the 4 x 4 volume gives 16 columns. The operator
	// borrows the matrix, so it must outlive the problem.
	const Eigen::MatrixXf m = Eigen::MatrixXf::Constant(16, 16, 0.01f);
	LeastSquaresIsotropicTV problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
	// Created ahead of the solver because the ASD-POCS message is logged while the solver is being
	// constructed.
	LogRecorder log;
	SQS solver(problem);
	// AsdPocs takes the single TV term over in the view only.
	EXPECT_TRUE(solver.eventHandlers()[6]->getEnabled());
	EXPECT_FALSE(solver.problem().regTerms().front().enabled);
	EXPECT_TRUE(problem.regTerms().front().enabled);
	EXPECT_TRUE(log.contains(2, "", "TV regularization detected. Adding ASD-POCS step."));
	// The view separates the term flags but not the data: both problems refer to the same volume.
	EXPECT_EQ(&solver.problem().currentSolution(), x.get());
}

TEST(SolverFramework, SolveSendsStartAndEndAroundTheWorkWhateverItsResult)
{
	struct Case
	{
		const char* name;
		std::function<Status(Progress*)> impl;
		Status expected;
	};
	// An exception must not leave solve(). It is turned into Failure, and its text goes to the
	// log.
	const std::vector<Case> cases{
		{"success", [](Progress*) { return Status::Success; }, Status::Success},
		{"cancelled", [](Progress*) { return Status::Cancelled; }, Status::Cancelled},
		{"failure", [](Progress*) { return Status::Failure; }, Status::Failure},
		{"exception", [](Progress*) -> Status { throw std::runtime_error("boom"); }, Status::Failure},
	};
	for (const Case& c : cases)
	{
		Scene scene;
		ProbeSolver solver(*scene.problem);
		solver.forcePositivity = true;
		solver.impl = c.impl;
		LogRecorder log;
		EXPECT_EQ(solver.solve(nullptr), c.expected) << c.name;
		// The lambda replaces the iteration loop, so no iteration events come between the two.
		// Both carry -1 for iteration and subset, as they belong to neither.
		EXPECT_EQ(eventsOf(*solver.recorder), (std::vector<Event>{{EventHandler::Start, -1, -1}, {EventHandler::End, -1, -1}})) << c.name;
		EXPECT_TRUE(solver.recorder->events.back().subset.empty());
		if (std::string(c.name) == "exception")
		{
			EXPECT_TRUE(log.contains(4, "CT.Solver", "boom"));
		}
	}
}

TEST(SolverFramework, AHandlerFailingAtStartSkipsTheWorkButNotTheEnd)
{
	Scene scene;
	ProbeSolver solver(*scene.problem);
	// The Recorder stores the event before it reports the failure, so Start is still in the list.
	solver.recorder->failAt = EventHandler::Start;
	bool ran = false;
	solver.impl = [&](Progress*) {
		ran = true;
		return Status::Success;
	};
	EXPECT_EQ(solver.solve(nullptr), Status::Failure);
	EXPECT_FALSE(ran);
	EXPECT_EQ(solver.recorder->events.back().event.type, EventHandler::End);
}

TEST(SolverFramework, IterationAndSubsetEventsInOrder)
{
	// 8 frames in subsets of 2 give the 4 sub-iterations per iteration expected below.
	Scene scene(8);
	ProbeSolver solver(*scene.problem);
	solver.maxIterations = 3;
	solver.subsetSize = 2;
	EXPECT_EQ(solver.solve(nullptr), Status::Success);

	std::vector<Event> expected{{EventHandler::Start, -1, -1}};
	for (int i = 0; i < 3; ++i)
	{
		expected.push_back({EventHandler::PreIteration, i, -1});
		for (int s = 0; s < 4; ++s)
		{
			expected.push_back({EventHandler::PreSubIteration, i, s});
			expected.push_back({EventHandler::PostSubIteration, i, s});
		}
		expected.push_back({EventHandler::PostIteration, i, -1});
	}
	expected.push_back({EventHandler::End, -1, -1});
	EXPECT_EQ(eventsOf(*solver.recorder), expected);
	// The subsets go with their events: n = 8, k = 2 gives {0, 4}, {2, 6}, {1, 5}, {3, 7}.
	EXPECT_EQ(solver.recorder->events[2].subset, (std::vector<int>{0, 4}));
	// Index 0 is Start, 1 the first PreIteration, 2 and 3 the events around subset 0, so 4 is the
	// PreSubIteration of subset 1.
	EXPECT_EQ(solver.recorder->events[4].subset, (std::vector<int>{2, 6}));
	EXPECT_TRUE(solver.recorder->events[1].subset.empty());
}

TEST(SolverFramework, IterationLoopStopsAtTheFirstFailureOrCancel)
{
	struct Case
	{
		const char* name;
		int maxIterations;
		int failIteration; ///< the step fails in this iteration (-1: never)
		int cancelAfterPost; ///< cancel once this many PostIteration events were seen (-1: never)
		bool cancelInStep; ///< cancel during the first subset of the last iteration
		Status expected;
		// Expected numbers of PreIteration and PostIteration events. They differ when a step
		// fails: with a failure in iteration 2, iterations 0, 1 and 2 begin but only 0 and 1
		// finish, giving 3 and 2.
		int pre;
		int post;
	};
	const std::vector<Case> cases{
		{"five", 5, -1, -1, false, Status::Success, 5, 5},
		{"none", 0, -1, -1, false, Status::Success, 0, 0},
		{"negative", -2, -1, -1, false, Status::Success, 0, 0},
		{"failure at 2", 5, 2, -1, false, Status::Failure, 3, 2},
		{"cancel before the first", 5, -1, 0, false, Status::Cancelled, 0, 0},
		{"cancel in iteration 1", 5, -1, 1, false, Status::Cancelled, 1, 1},
		{"cancel during the last", 2, -1, -1, true, Status::Cancelled, 2, 2},
	};
	for (const Case& c : cases)
	{
		Scene scene(4);
		ProbeSolver solver(*scene.problem);
		solver.maxIterations = c.maxIterations;
		// One subset with all frames, so the step runs exactly once per iteration. A cancel inside
		// the last step therefore has no further subset to stop: PostIteration is still sent, yet
		// the result must be Cancelled.
		solver.subsetSize = -1;
		CancelWhen progress;
		int iteration = 0;
		auto count = [&](int type) {
			int n = 0;
			for (const auto& e : solver.recorder->events)
				n += e.event.type == type ? 1 : 0;
			return n;
		};
		// A threshold of 0 holds from the beginning, so the run is cancelled before its first
		// PreIteration.
		if (c.cancelAfterPost >= 0)
			progress.when = [&] { return count(EventHandler::PostIteration) >= c.cancelAfterPost; };
		solver.step = [&](const Selection&) {
			// PreIteration is recorded before the step runs, so the count less one is the current
			// zero-based iteration.
			iteration = count(EventHandler::PreIteration) - 1;
			if (c.cancelInStep && iteration == c.maxIterations - 1)
				progress.cancel();
			return iteration == c.failIteration ? Status::Failure : Status::Success;
		};
		EXPECT_EQ(solver.solve(&progress), c.expected) << c.name;
		EXPECT_EQ(count(EventHandler::PreIteration), c.pre) << c.name;
		EXPECT_EQ(count(EventHandler::PostIteration), c.post) << c.name;
		EXPECT_EQ(count(EventHandler::End), 1) << c.name;
	}
}

TEST(SolverFramework, CancelBetweenSubsetsEndsTheRun)
{
	Scene scene(8);
	ProbeSolver solver(*scene.problem);
	solver.subsetSize = 2;
	CancelWhen progress;
	int steps = 0;
	// With 4 subsets per iteration, the fifth step is subset 0 of iteration 1. The predicate
	// becomes true after it and stays true, because no further step runs.
	progress.when = [&] { return steps == 5; };
	solver.step = [&](const Selection&) {
		++steps;
		return Status::Success;
	};
	EXPECT_EQ(solver.solve(&progress), Status::Cancelled);
	EXPECT_EQ(steps, 5);
	// Iteration 1 stopped before its second subset: no PostIteration for it.
	const auto events = eventsOf(*solver.recorder);
	// The last event is End, so the one before it shows where the loop stopped.
	EXPECT_EQ(events[events.size() - 2], (Event{EventHandler::PostSubIteration, 1, 0}));
}

TEST(SolverFramework, MeasuredSelectionIsRestoredAfterTheLoop)
{
	Scene scene(8);
	ProbeSolver solver(*scene.problem);
	solver.subsetSize = 2;
	// Wider than a two-frame subset, so a subset left behind by the loop cannot be mistaken for
	// it.
	const Selection before = Selection::fromFirstLastSkip(1, 6, 0);
	scene.b->setSelection(before);
	int announcements = 0;
	// Connected after the selection above was set, so only changes made during the run are
	// counted.
	scene.b->signalSelectionChanged.connect(nullptr, [&] { ++announcements; });
	solver.step = [&](const Selection& subset) {
		scene.b->setSelection(subset);
		return Status::Success;
	};
	EXPECT_EQ(solver.solve(nullptr), Status::Success);
	EXPECT_EQ(scene.b->selection(), before);
	EXPECT_GT(announcements, 0);

	// Also after a failing step.
	solver.step = [&](const Selection& subset) {
		scene.b->setSelection(subset);
		return Status::Failure;
	};
	// The failing step has just set the first subset, so the loop must restore the selection on
	// its early exit too.
	EXPECT_EQ(solver.solve(nullptr), Status::Failure);
	EXPECT_EQ(scene.b->selection(), before);
}

TEST(SolverFramework, SubsetSelections)
{
	struct Case
	{
		const char* name;
		int frames;
		int subsetSize;
		std::vector<int> selected; ///< empty: no selection
		bool coneBeam;
		Status status;
		std::vector<std::vector<int>> firstSubsets; ///< the leading subsets expected
		int count;
	};
	std::vector<int> hundred;
	for (int i = 100; i < 200; ++i)
		hundred.push_back(i);
	// Subsets interleave the selected frames: 360 / 10 gives 36 subsets with a stride of 36, and
	// their starts 0, 18, 9, 27 keep halving the gaps. The stride counts positions in the
	// selection, not frame numbers, so {0, 3, 5, 8} splits into {0, 5} and {3, 8}. A size of -1 or
	// of exactly the frame count takes all frames and disregards the selection, whereas 40 out of
	// 12 keeps it.
	const std::vector<Case> cases{
		{"360 by 10", 360, 10, {}, true, Status::Success,
			{{0, 36, 72, 108, 144, 180, 216, 252, 288, 324}, {18, 54, 90, 126, 162, 198, 234, 270, 306, 342},
				{9, 45, 81, 117, 153, 189, 225, 261, 297, 333}, {27, 63, 99, 135, 171, 207, 243, 279, 315, 351}},
			36},
		{"frames 100-199", 360, 10, hundred, true, Status::Success, {{100, 110, 120, 130, 140, 150, 160, 170, 180, 190}}, 10},
		{"all frames", 12, 12, {2, 3}, true, Status::Success, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, 1},
		{"negative", 12, -1, {2, 3}, true, Status::Success, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, 1},
		{"larger than the set", 12, 40, {2, 3, 4}, true, Status::Success, {{2, 3, 4}}, 1},
		{"not cone-beam", 12, 4, {}, false, Status::Success, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, 1},
		{"gaps in the selection", 12, 2, {0, 3, 5, 8}, true, Status::Success, {{0, 5}, {3, 8}}, 2},
		{"zero", 12, 0, {}, true, Status::InvalidInput, {}, 0},
	};
	for (const Case& c : cases)
	{
		Scene scene(c.frames, 1, 1);
		if (!c.coneBeam)
			scene.b->components().remove<ConeBeamMetadata>();
		if (!c.selected.empty())
			scene.b->setSelection(Selection(c.selected));
		ProbeSolver solver(*scene.problem);
		solver.subsetSize = c.subsetSize;
		LogRecorder log;
		// Starts as Failure, so a Success seen below must have been written by the call.
		Status status = Status::Failure;
		const std::vector<Selection> subsets = solver.createSubSetSelection(scene.b.get(), &status);
		EXPECT_EQ(status, c.status) << c.name;
		// Fatal on mismatch, as the loop below indexes the returned subsets.
		ASSERT_EQ(int(subsets.size()), c.count) << c.name;
		for (size_t s = 0; s < c.firstSubsets.size(); ++s)
			EXPECT_EQ(subsets[s].selectedIndices(), c.firstSubsets[s]) << c.name << " subset " << s;
		// Compared with the flag in both directions: the warning must appear without cone-beam
		// metadata and must stay away with it.
		EXPECT_EQ(log.contains(3, "CT.Solver.IterativeOSSSolver", "Warning: subsets only supported for ConeBeamData"), !c.coneBeam) << c.name;
		if (c.status != Status::Success)
		{
			// The status of the subset creation must come out of solve() unchanged.
			EXPECT_EQ(solver.solve(nullptr), c.status) << c.name;
		}
	}
}
