#pragma once

#include "ct/reconstruction/handlers/EventHandler.h"
#include "ct/reconstruction/operators/MatrixLinearOperator.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/reconstruction/solvers/IterativeOSSolver.h"
#include "host/lib/Progress.h"
#include "host/lib/Selection.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ostrelan::CT::SolverTest
{
	/// One received event with the subset it came with.
	struct Received
	{
		EventHandler::Event event;
		std::vector<int> subset;

		bool operator==(const Received&) const = default;
	};

	/// Records every event it receives; can be told to throw or to report a failure at one event type.
	class Recorder : public EventHandler
	{
	public:
		std::vector<Received> events;
		int throwAt = -1;
		int failAt = -1;

		void record(Event event, const Selection& subset)
		{
			events.push_back({event, subset.selectedIndices()});
			if (event.type == throwAt)
				throw std::runtime_error("recorder");
			if (event.type == failAt)
				fail(Status::Failure);
		}

	protected:
		void startImpl(SharedImageSet&, Event e, Progress*) override { record(e, Selection()); }
		void preIterationImpl(SharedImageSet&, Event e, Progress*) override { record(e, Selection()); }
		void preSubIterationImpl(SharedImageSet&, Event e, Progress*, const Selection& s) override { record(e, s); }
		void postSubIterationImpl(SharedImageSet&, Event e, Progress*, const Selection& s) override { record(e, s); }
		void postIterationImpl(SharedImageSet&, Event e, Progress*) override { record(e, Selection()); }
		void endImpl(SharedImageSet&, Event e, Progress*) override { record(e, Selection()); }
	};

	/// An ordered-subset solver whose work the test states; a Recorder is appended to its chain.
	class ProbeSolver : public IterativeOSSolver
	{
	public:
		explicit ProbeSolver(OptimizationProblem& problem)
			: IterativeOSSolver(problem)
		{
			recorder = static_cast<Recorder*>(appendHandler(std::make_unique<Recorder>()));
		}

		float defaultInitValue() const override { return 3.f; }

		using IterativeOSSolver::createSubSetSelection;
		using IterativeOSSolver::runIterations;

		Recorder* recorder = nullptr;
		/// solveImpl; by default the subset loop over `step`.
		std::function<Status(Progress*)> impl;
		std::function<Status(const Selection&)> step = [](const Selection&) { return Status::Success; };

	private:
		Status solveImpl(Progress* progress) override
		{
			if (impl)
				return impl(progress);
			return runIterations(step, progress);
		}
	};

	/// A least-squares problem on a 4 x 4 float volume and n cone-beam projections of w x h pixels, with a
	/// dense random-free operator (every entry 0.01): enough for loops and handlers that do not look at the
	/// values.
	struct Scene
	{
		explicit Scene(int frames = 12, int w = 2, int h = 2)
		{
			x = OpTest::makeSet(1, 4, 4, 1);
			b = TestSets::makeProjections(frames, w, h);
			matrix = Eigen::MatrixXf::Constant(frames * w * h, 16, 0.01f);
			problem = std::make_unique<LeastSquaresProblem>(*x, std::make_unique<MatrixLinearOperator>(*x, *b, matrix), *b);
		}

		std::unique_ptr<SharedImageSet> x;
		std::unique_ptr<SharedImageSet> b;
		/// Borrowed by the operator.
		Eigen::MatrixXf matrix;
		std::unique_ptr<LeastSquaresProblem> problem;
	};

	/// The events of a recorder as (type, iteration, subIteration) triples.
	inline std::vector<EventHandler::Event> eventsOf(const Recorder& r)
	{
		std::vector<EventHandler::Event> out;
		for (const auto& e : r.events)
			out.push_back(e.event);
		return out;
	}
}
