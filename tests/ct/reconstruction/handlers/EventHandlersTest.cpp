/*
 * Drives reconstruction event handlers through the events of a run and compares the solution
 * images, the logged objective values or the log records with expected ones. Some tests pass
 * events straight to compute, so that one handler acts alone; others run a solver, whose handler
 * chain receives them in order, with a stub often standing in for the iteration itself so that
 * changes in the solution come from the handlers. Handlers are reached by position in the chain: 0
 * is the initializer and 2 the logger, so a reordered chain breaks the casts used here. GPU cases
 * need a current GL context on the test's thread.
 */
#include "tests/ct/reconstruction/solvers/SolverTestUtils.h"

#include "ct/reconstruction/handlers/EventHandlerWithTarget.h"
#include "ct/reconstruction/handlers/Initializer.h"
#include "ct/reconstruction/handlers/LoggingHandler.h"
#include "ct/reconstruction/handlers/NesterovStep.h"
#include "ct/reconstruction/handlers/PositivityHandler.h"
#include "ct/reconstruction/problems/LeastSquaresIsotropicTV.h"
#include "ct/reconstruction/solvers/SQS.h"
#include "host/core/Properties.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::SolverTest;
using Event = EventHandler::Event;

namespace
{
	/// Counts its computeEvent calls.
	class Targeted : public EventHandlerWithTarget
	{
	public:
		using EventHandlerWithTarget::EventHandlerWithTarget;
		// Rises when the base class passes an event on to computeEvent, so it counts events that
		// matched the target while the handler was enabled.
		int runs = 0;

	protected:
		void computeEvent(SharedImageSet&, Progress*) override { ++runs; }
	};

	/// The events of a run of the given shape, in order.
	std::vector<Event> run(int iterations, int subsets)
	{
		// Indices that do not apply to an event are -1. Two iterations of three subsets give 1 + 2
		// * (1 + 2 * 3 + 1) + 1 = 18 events.
		std::vector<Event> events{{EventHandler::Start, -1, -1}};
		for (int i = 0; i < iterations; ++i)
		{
			events.push_back({EventHandler::PreIteration, i, -1});
			for (int s = 0; s < subsets; ++s)
			{
				events.push_back({EventHandler::PreSubIteration, i, s});
				events.push_back({EventHandler::PostSubIteration, i, s});
			}
			events.push_back({EventHandler::PostIteration, i, -1});
		}
		events.push_back({EventHandler::End, -1, -1});
		return events;
	}

	void send(EventHandler& handler, SharedImageSet& x, Event e)
	{
		handler.compute(x, e, nullptr, Selection());
	}
}

TEST(EventHandlers, TargetMatchingAndDispatch)
{
	struct Case
	{
		Event target;
		int iterations;
		int subsets;
		int runs;
	};
	// Indices are compared only where the event type has them: Start and End match despite 7 and
	// 9, and PostIteration 2 matches despite subset 9. Subset indices count from 0, so target
	// subset 3 is met with four subsets but not with three, and iteration 6 never comes in a run
	// of five.
	const std::vector<Case> cases{
		{{EventHandler::PostIteration, 2, 9}, 5, 2, 1},
		{{EventHandler::Start, 7, 9}, 5, 2, 1},
		{{EventHandler::End, 7, 9}, 5, 2, 1},
		{{EventHandler::PreSubIteration, 0, 3}, 2, 4, 1},
		{{EventHandler::PreSubIteration, 0, 3}, 2, 3, 0},
		{{EventHandler::PostSubIteration, 1, 1}, 2, 3, 1},
		{{EventHandler::PreIteration, 6, -1}, 5, 2, 0},
	};
	auto x = OpTest::makeSet(1, 2, 2, 1);
	for (const Case& c : cases)
	{
		Targeted handler(c.target);
		for (const Event& e : run(c.iterations, c.subsets))
			send(handler, *x, e);
		EXPECT_EQ(handler.runs, c.runs) << c.target.type << " " << c.target.iteration << " " << c.target.subIteration;

		// Disabled, nothing runs; copies keep the flag.
		Targeted disabled(c.target);
		disabled.setEnabled(false);
		// The copy is made after the flag is cleared and receives the same events that gave the
		// enabled handler its count, so a copy that fell back to enabled would show up as runs
		// above 0 wherever the target occurs.
		Targeted copy(disabled);
		EXPECT_FALSE(copy.getEnabled());
		for (const Event& e : run(c.iterations, c.subsets))
			send(copy, *x, e);
		EXPECT_EQ(copy.runs, 0);
	}

	// Unknown event types call no hook.
	Recorder recorder;
	for (int type : {-1, 6, 42})
		send(recorder, *x, {type, 0, 0});
	EXPECT_TRUE(recorder.events.empty());
	// A handler enabled between two events receives the later ones only.
	recorder.setEnabled(false);
	send(recorder, *x, {EventHandler::Start, -1, -1});
	recorder.setEnabled(true);
	send(recorder, *x, {EventHandler::End, -1, -1});
	// Stops the test here on a wrong count, because the next line reads element 0.
	ASSERT_EQ(recorder.events.size(), 1u);
	EXPECT_EQ(recorder.events[0].event.type, EventHandler::End);
}

TEST(EventHandlers, InitializerModes)
{
	// The probe solver's start value is 3.
	struct Case
	{
		const char* name;
		int initialization;
		PixelType type;
		double shift;
		double scale;
		bool maskFrame0;	///< frame 0 carries a mask admitting its first half
		bool emptyMask;		///< that mask admits nothing
		bool skipFrame1;	///< frame 1 is not selected
		std::vector<double> frame0; ///< expected intensities of frame 0 (4 voxels)
		std::vector<double> frame1;
	};
	const std::vector<double> three(4, 3.0), before{-1, 2, 5, 8};
	// Frames start as {-1, 2, 5, 8}, so an untouched frame is told from one filled with 3. Stored
	// numbers are (value + shift) * scale. For int8 with shift 200 the start value 3 would need
	// 203, which is above 127; it saturates there and reads back as 127 - 200 = -73.
	const std::vector<Case> cases{
		{"default", 0, PixelType::Float, 0, 1, false, false, false, three, three},
		{"none", 1, PixelType::Float, 0, 1, false, false, false, before, before},
		{"stored 2 acts as none", 2, PixelType::Float, 0, 1, false, false, false, before, before},
		{"int16 with a mapping", 0, PixelType::Short, 1.0, 2.0, false, false, false, three, three},
		// A start value the mapping cannot store saturates to the nearest end of the range (the store rule
		// would wrap it: 3 into unsigned 8 bits from 5 to 260 became 259).
		{"uint8 from 5 to 260", 0, PixelType::UByte, -5.0, 1.0, false, false, false, std::vector<double>(4, 5.0), std::vector<double>(4, 5.0)},
		{"int8 from -328 to -73", 0, PixelType::Byte, 200.0, 1.0, false, false, false, std::vector<double>(4, -73.0),
			std::vector<double>(4, -73.0)},
		{"excluded frame", 0, PixelType::Float, 0, 1, false, false, true, three, before},
		{"masked frame", 0, PixelType::Float, 0, 1, true, false, false, {3, 3, 5, 8}, three},
		{"mask admitting nothing", 0, PixelType::Float, 0, 1, true, true, false, before, three},
	};
	for (const Case& c : cases)
	{
		auto x = std::make_unique<SharedImageSet>();
		for (int i = 0; i < 2; ++i)
		{
			ImageDescriptor d(c.type, 4, 1, 1, 1);
			d.shift = c.shift;
			d.scale = c.scale;
			x->add(MemImage::create(d));
			OpTest::setValues(*x, i, before);
		}
		if (c.maskFrame0)
		{
			auto m = TypedImage<uint8_t>::create(4, 1);
			// Gives 1, 1, 0, 0, so the start value reaches voxels 0 and 1 while 5 and 8 stay. With
			// emptyMask all four entries are 0 and the whole frame must stay, instead of the mask
			// being taken as absent.
			for (int k = 0; k < 4; ++k)
				m->pointer()[k] = (!c.emptyMask && k < 2) ? 1 : 0;
			x->setMask(std::make_shared<ExplicitMask>(std::shared_ptr<TypedImage<uint8_t>>(std::move(m))), 0);
		}
		if (c.skipFrame1)
			x->setSelection(Selection({0}));
		auto b = TestSets::makeProjections(2, 2, 2);
		// The matrix is 8 × 8 because two frames of 4 voxels face two projections of 2 × 2 pixels.
		// Its values do not matter, since the stub below replaces the iterations.
		const Eigen::MatrixXf m = Eigen::MatrixXf::Zero(8, 8);
		LeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
		ProbeSolver solver(problem);
		solver.impl = [](Progress*) { return Status::Success; };
		Properties settings;
		// The mode goes through the settings and not straight into the handler, so reading the
		// stored number is tested too, including 2, which must behave like 1.
		settings.subProperties("EventHandlers", true)->setParam("initialization", c.initialization);
		solver.configure(&settings);
		LogRecorder log;
		EXPECT_EQ(solver.solve(nullptr), Status::Success) << c.name;
		// Saturation, masks and excluded frames are normal cases: none of them may log a record of
		// level 3 or above, even when the result is right.
		for (const auto& r : log.records())
			if (r.level >= 3)
				ADD_FAILURE() << r.category << ": " << r.text;
		EXPECT_EQ(OpTest::values(*x, 0), c.frame0) << c.name;
		EXPECT_EQ(OpTest::values(*x, 1), c.frame1) << c.name;
		if (c.type == PixelType::Short && c.initialization == 0)
		{
			// Reads the stored integer itself, as the comparison above sees intensities after the
			// mapping has been undone.
			EXPECT_EQ(static_cast<const TypedImage<int16_t>*>(x->get(0)->mem())->pointer()[0], 8) << "(3 + 1) * 2";
		}
	}

	// Disabled, "initialization" is not written.
	Scene scene;
	ProbeSolver solver(*scene.problem);
	solver.eventHandlers()[0]->setEnabled(false);
	Properties written;
	solver.configuration(&written);
	EXPECT_FALSE(written.subProperties("EventHandlers")->contains("initialization"));
}

TEST(EventHandlers, PositivityClampsOnlyNegativesOnEveryDevice)
{
	const std::vector<double> in{-3.0, -0.0, std::nan(""), 2.5, -1e-30, 7.0};
	for (bool gpu : {false, true})
	{
		auto x = OpTest::makeSet(2, 6, 1, 1);
		OpTest::setValues(*x, 0, in);
		OpTest::setValues(*x, 1, in);
		// Frame 0 holds the same negatives but is left out, which shows that the clamp respects
		// the set's own selection even though compute is given an empty one.
		x->setSelection(Selection({1}));
		if (gpu)
		{
			ASSERT_TRUE(GL::hasCurrentContext());
			ASSERT_TRUE(x->uploadGl());
		}
		// The rendering counter tells which device did the work: it must rise in the GPU pass and
		// stay put in the CPU pass. Without it, a silent fallback to the CPU would go unnoticed,
		// because the values would agree.
		const auto before = ImageMath::internal::assignGlCounts();
		PositivityHandler handler;
		handler.compute(*x, {EventHandler::End, -1, -1}, nullptr, Selection());
		EXPECT_EQ(ImageMath::internal::assignGlCounts().rendered > before.rendered, gpu);
		const std::vector<double> out = OpTest::values(*x, 1);
		EXPECT_EQ(out[0], 0.0);
		EXPECT_EQ(out[1], 0.0) << "-0.0 is not below 0 (the value mapping writes it as +0)";
		// A comparison of NaN with 0 is false, so a clamp written as "below 0" leaves it alone,
		// whereas a maximum with 0 could replace it.
		EXPECT_TRUE(std::isnan(out[2]));
		EXPECT_EQ(out[3], 2.5);
		EXPECT_EQ(out[4], 0.0);
		// Needed besides the equality above, since -0.0 == 0.0 holds and a result of -0.0 would
		// pass there.
		EXPECT_FALSE(std::signbit(out[4]));
		EXPECT_EQ(out[5], 7.0);
		EXPECT_EQ(OpTest::values(*x, 0)[0], -3.0) << "an excluded frame keeps its values";
	}
	auto ints = OpTest::makeSet(1, 3, 1, 1, 1, [](int, int k) { return k - 2.0; }, PixelType::Short);
	PositivityHandler handler;
	handler.compute(*ints, {EventHandler::End, -1, -1}, nullptr, Selection());
	EXPECT_EQ(OpTest::values(*ints, 0), (std::vector<double>{0, 0, 0}));
}

TEST(EventHandlers, NesterovCoefficientsPerIteration)
{
	// x moves by 1 in every subset step, so x - p = 1 and the extrapolation adds exactly c.
	const std::vector<double> expected{0.0, 0.281754, 0.434043, 0.531064, 0.598779};
	for (bool gpu : {false, true})
	{
		auto x = OpTest::makeSet(1, 1, 1, 1);
		if (gpu)
		{
			ASSERT_TRUE(x->uploadGl());
		}
		NesterovStep handler;
		// Both iterations are held to the same coefficients, so momentum carried over from the
		// first would fail the second.
		for (int iteration = 0; iteration < 2; ++iteration)
		{
			send(handler, *x, {EventHandler::PreIteration, iteration, -1});
			for (int s = 0; s < 6; ++s)
			{
				OpTest::setValues(*x, 0, {double(s)});
				if (gpu)
					x->get(0)->syncGl();
				handler.compute(*x, {EventHandler::PostSubIteration, iteration, s}, nullptr, Selection());
				// The difference is 1 only if p is the solution before its own extrapolation. At s
				// = 3 that is 2 and c comes out as 0.434; measured from the extrapolated 2.2818 it
				// would be about 0.312.
				const double c = OpTest::values(*x, 0)[0] - s;
				if (s == 0)
					EXPECT_EQ(c, 0.0) << "the first step only records";
				else
					EXPECT_NEAR(c, expected[size_t(s - 1)], 1e-6) << "gpu " << gpu << " iteration " << iteration << " subset " << s;
			}
			send(handler, *x, {EventHandler::PostIteration, iteration, -1});
			// The end of an iteration must put the momentum back to its start value and release
			// the images kept between subsets.
			EXPECT_EQ(handler.momentum(), 1.0);
			EXPECT_FALSE(handler.holdsImages());
		}
	}

	// Integer solutions receive rounded extrapolated values: 20 + 0.281754 * 10 = 22.8 -> 23.
	auto ints = OpTest::makeSet(1, 1, 1, 1, 1, [](int, int) { return 0.0; }, PixelType::Short);
	NesterovStep handler;
	// Three steps are the fewest that show an effect: the first records 0, the second has
	// coefficient 0 and leaves 10, and the third extrapolates from 20.
	for (int s = 0; s < 3; ++s)
	{
		OpTest::setValues(*ints, 0, {10.0 * s});
		handler.compute(*ints, {EventHandler::PostSubIteration, 0, s}, nullptr, Selection());
	}
	EXPECT_EQ(OpTest::values(*ints, 0)[0], 23.0);
}

TEST(EventHandlers, LoggedValuesAreTheObjectiveAtThoseMoments)
{
	// 1/2 |M x - b|^2 with a random M, evaluated by the test itself every time a value is logged.
	std::mt19937 rng(7);
	auto x = OpTest::makeSet(1, 4, 4, 1);
	auto b = TestSets::makeProjections(4, 2, 2);
	for (int i = 0; i < 4; ++i)
		OpTest::setValues(*b, i, OpTest::randomValues(4, rng));
	// 16 rows for four projections of 2 × 2 pixels, 16 columns for the 4 × 4 voxels. The diagonal
	// factor is larger than the others.
	Eigen::MatrixXf m(16, 16);
	for (int r = 0; r < 16; ++r)
		for (int c = 0; c < 16; ++c)
			m(r, c) = float(OpTest::randomValues(1, rng)[0]) * (r == c ? 4.f : 0.5f);
	LeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
	SQS solver(problem);
	solver.maxIterations = 2;
	// Four projections in pairs make two subsets per iteration, which the expected number of
	// logged values below relies on.
	solver.subsetSize = 2;
	auto& logger = static_cast<LoggingHandler&>(*solver.eventHandlers()[2]);
	logger.enableLogging = true;

	const Selection before({0, 1, 2, 3});
	// An explicit selection of all four frames differs from having none, so the test can tell
	// whether the solve gives back the caller's selection or just clears it.
	b->setSelection(before);
	std::vector<double> reference;
	// Runs at the moment a value is logged, while x still holds the solution that value belongs
	// to; evaluating after the solve would see the final x alone.
	logger.valueLogged.connect(nullptr, [&] {
		EXPECT_TRUE(b->selection().isNone()) << "every value covers all frames";
		Eigen::VectorXd xv(16), bv(16);
		const std::vector<double> xs = OpTest::values(*x, 0);
		for (int k = 0; k < 16; ++k)
			xv[k] = xs[size_t(k)];
		for (int i = 0; i < 4; ++i)
			for (int k = 0; k < 4; ++k)
				bv[i * 4 + k] = OpTest::values(*b, i)[size_t(k)];
		reference.push_back(0.5 * (m.cast<double>() * xv - bv).squaredNorm());
	});
	ASSERT_EQ(solver.solve(nullptr), Status::Success);
	// One value at the start, one per subset and one more in each iteration, and one at the end: 1
	// + 2 * 3 + 1 = 8.
	ASSERT_EQ(logger.loggedData().size(), size_t(1 + 2 * (2 + 1) + 1));
	ASSERT_EQ(reference.size(), logger.loggedData().size());
	// The tolerance is scaled by the first value, because the objective may shrink towards 0,
	// where an error relative to the current value would be too strict for float arithmetic.
	for (size_t k = 0; k < reference.size(); ++k)
		EXPECT_NEAR(logger.loggedData()[k], reference[k], 1e-4 * reference[0]) << k;
	EXPECT_EQ(b->selection(), before);

	// A second solve appends.
	ASSERT_EQ(solver.solve(nullptr), Status::Success);
	EXPECT_EQ(logger.loggedData().size(), size_t(16));

	// Off (the default), nothing is recorded and b's selection is not touched.
	Scene scene;
	ProbeSolver quiet(*scene.problem);
	int announcements = 0;
	// Counts changes and not just the final state, so a selection that was altered and then
	// restored would be noticed as well.
	scene.b->signalSelectionChanged.connect(nullptr, [&] { ++announcements; });
	quiet.subsetSize = -1;
	ASSERT_EQ(quiet.solve(nullptr), Status::Success);
	EXPECT_TRUE(static_cast<LoggingHandler&>(*quiet.eventHandlers()[2]).loggedData().empty());
	EXPECT_EQ(announcements, 0);
}

TEST(EventHandlers, LoggingFollowsTheCallersTermFlags)
{
	std::mt19937 rng(3);
	auto x = OpTest::makeSet(1, 4, 4, 1);
	OpTest::setValues(*x, 0, OpTest::randomValues(16, rng));
	auto b = TestSets::makeProjections(4, 2, 2);
	const Eigen::MatrixXf m = Eigen::MatrixXf::Identity(16, 16);
	LeastSquaresIsotropicTV problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
	ProbeSolver solver(problem);
	solver.impl = [](Progress*) { return Status::Success; };
	// Keeps the random volume, which the start value would otherwise overwrite. The stub does not
	// change x either, so evaluating the problem after the solve gives the value that was logged
	// at the start.
	static_cast<Initializer&>(*solver.eventHandlers()[0]).initialization = Initializer::None;
	auto& logger = static_cast<LoggingHandler&>(*solver.eventHandlers()[2]);
	logger.enableLogging = true;
	ASSERT_EQ(solver.solve(nullptr), Status::Success);
	// The stub runs no iterations, which leaves the values of the start and the end.
	ASSERT_EQ(logger.loggedData().size(), 2u);
	// The view has the TV term switched off (AsdPocs), the caller's problem has it on.
	EXPECT_FLOAT_EQ(float(logger.loggedData()[0]), problem.eval());
	// Makes the comparison above meaningful: were both objectives equal, it would pass whichever
	// one the logger used. With the same x and b, the difference is the TV term.
	EXPECT_GT(problem.eval(), solver.problem().eval());
}

TEST(EventHandlers, StartVolumeThatCannotBeWrittenFailsTheSolve)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	// A frame held only on the GPU, solved on a thread without a GL context: neither device can write it.
	auto x = std::make_unique<SharedImageSet>();
	x->add(std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, 4, 4, 1, 1)));
	auto b = TestSets::makeProjections(4, 2, 2);
	const Eigen::MatrixXf m = Eigen::MatrixXf::Zero(16, 16);
	LeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
	ProbeSolver solver(problem);
	bool ran = false;
	// The flag shows that the failure comes before the iterations begin, not from a result
	// computed on an unwritten volume.
	solver.impl = [&](Progress*) {
		ran = true;
		return Status::Success;
	};
	Status status = Status::Success;
	LogRecorder log;
	// A GL context is current per thread, so the new thread has none although this one does.
	// Joining at once ends the solve before status, ran and the log are read, and keeps the
	// objects captured by reference alive.
	std::thread([&] { status = solver.solve(nullptr); }).join();
	EXPECT_EQ(status, Status::Failure);
	EXPECT_FALSE(ran);
	EXPECT_TRUE(log.contains(4, "CT.Solver", "The start value cannot be written into frame 0 of the solution."));
}
