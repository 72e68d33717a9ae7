#pragma once

#include "ct/reconstruction/handlers/EventHandler.h"
#include "ct/reconstruction/operators/Status.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"
#include "host/core/Configurable.h"
#include "host/core/Parameter.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class Progress;
	class Selection;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class Initializer;

	/// Base of every reconstruction solver. A solver is made for one problem (which must outlive it) and
	/// works on its own view of that problem: the same solution, data term, regularisation functionals and
	/// weights, but its own enabled flags, so a handler may switch a term off for this solver only.
	///
	/// How a solver derives:
	/// - implement `defaultInitValue()` (the start value the Initializer writes) and the private
	///   `solveImpl(Progress*)`; register the solver's own keys as `Parameter` members built with `this`;
	/// - `solve` runs the handler chain around `solveImpl`: Start to every handler, `solveImpl`, End to every
	///   handler whatever happened (also after a failure, a cancel or an exception, which becomes
	///   Status::Failure); an iterative solver uses `IterativeSolver::runIterations`, an ordered-subset
	///   solver `IterativeOSSolver::runIterations`, which add iteration/subset events, progress and
	///   cancellation, so `solveImpl` only prepares its data and states its update;
	/// - the measured projections are `measuredSet()` (the b of the data term's residual); a solver that
	///   reads a copy of them instead makes it in `prepareSolve` and names it in `projectionsRead()`;
	/// - a solver that sends events outside those loops (FDK sends the sub-iteration events to the
	///   MemoryManager alone) finds handlers by type in `eventHandlers()` and calls `EventHandler::compute`.
	///
	/// Default chain, in order: Initializer, CropFanEventHandler ("cropFan"), LoggingHandler (on the
	/// caller's problem), PositivityHandler ("forcePositivity"), MemoryManager. Handler settings share the
	/// sub-block "EventHandlers"; only enabled handlers read and write it.
	class Solver : public Configurable
	{
	public:
		explicit Solver(OptimizationProblem& problem);
		~Solver() override;
		Solver(const Solver&) = delete;
		Solver& operator=(const Solver&) = delete;

		/// Runs the handler chain around `solveImpl` and returns its status. Measured detector intensities
		/// with a known air value are reconstructed as line integrals (a converted copy stands in for them
		/// during the solve); intensities without one give InvalidInput before any handler runs. A handler
		/// that reports a failure at the start event (a start volume that cannot be written) skips
		/// `solveImpl`; an exception from `solveImpl` is logged and gives Status::Failure. Never throws.
		Status solve(Progress* progress);

		/// The solver's own view of its problem.
		const OptimizationProblem& problem() const { return m_problemView; }
		/// The chain; callers may toggle handlers through it.
		const std::vector<std::unique_ptr<EventHandler>>& eventHandlers() const { return m_handlers; }

		/// Reads the solver's keys, then hands the "EventHandlers" block to every enabled handler.
		void configure(const Properties* properties) override;
		/// Writes the solver's keys and an "EventHandlers" block with the keys of the enabled handlers.
		void configuration(Properties* properties) const override;

		/// The value the Initializer writes into the solution at the start event.
		virtual float defaultInitValue() const = 0;

		/// The measured projections: the b of the data term's residual in the view; null without one.
		SharedImageSet* measuredSet() const;
		/// The projections the solve reads, which the MemoryManager keeps on the GPU: the measured set, unless
		/// the solver reconstructs from a copy of it that `prepareSolve` made (FDK's turned frames).
		virtual SharedImageSet* projectionsRead() const { return measuredSet(); }

		Parameter<bool> cropFan{"cropFan", false, this};
		Parameter<bool> forcePositivity{"forcePositivity", false, this};

	protected:
		OptimizationProblem& problemView() { return m_problemView; }
		/// Appends a handler to the chain (derived constructors); returns it.
		EventHandler* appendHandler(std::unique_ptr<EventHandler> handler);
		/// Sends the event to every handler in chain order with the view's current solution; returns the
		/// first failure a handler reported (every handler still receives the event), else Success.
		Status sendEvent(EventHandler::Event event, Progress* progress, const Selection& subset);
		Status sendEvent(EventHandler::Event event, Progress* progress);

	private:
		/// The solver's own work, run by `solve` between the start and the end event.
		virtual Status solveImpl(Progress* progress) = 0;
		/// Run by `solve` before the start event, so that the handlers see `projectionsRead`; `finishSolve`
		/// after the end event, whatever happened. The defaults do nothing.
		virtual void prepareSolve() {}
		virtual void finishSolve() {}
		/// Ties a handler's flag to a bool key: set now and again on every change of the key.
		void followKey(Parameter<bool>& key, EventHandler& handler);

		OptimizationProblem m_problemView;
		std::vector<std::unique_ptr<EventHandler>> m_handlers;
	};
}
