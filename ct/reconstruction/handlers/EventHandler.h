#pragma once

#include "ct/reconstruction/operators/Status.h"
#include "host/core/Configurable.h"

#include <cstdint>

namespace Ostrelan
{
	class Progress;
	class Selection;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// A step that runs around a solver's own work (start value, objective logging, fan crop, positivity,
	/// momentum, total-variation steps, GPU memory of the projections). The solver framework sends every
	/// handler of a solver's chain an Event at six points of a run; `compute` turns it into one call of the
	/// matching hook, or into nothing while the handler is disabled. A handler overrides only the hooks it
	/// needs. Hooks return nothing: a handler changes the solution, its own state or the data it refers to;
	/// only a handler that cannot do work the run depends on (the start volume, a total-variation step whose
	/// gradient fails) calls `fail`, and the solver loops stop with that status. Settings of a handler are its registered parameters; the solver reads and writes them in its
	/// "EventHandlers" block, so keys of different handlers must not collide.
	class EventHandler : public Configurable
	{
	public:
		enum EventType : int32_t
		{
			Start = 0,			  ///< before the solver's own work; counters -1
			PreIteration = 1,	  ///< before iteration i
			PreSubIteration = 2,  ///< before the step on subset s of iteration i
			PostSubIteration = 3, ///< after a successful step on subset s
			PostIteration = 4,	  ///< after a successful iteration i
			End = 5				  ///< after the solver's own work, whatever its result; counters -1
		};

		/// What happened: the kind, the iteration and the subset within it, counted from 0, -1 where they
		/// do not apply.
		struct Event
		{
			int32_t type = Start;
			int32_t iteration = -1;
			int32_t subIteration = -1;

			bool operator==(const Event&) const = default;
		};

		EventHandler() = default;
		EventHandler(const EventHandler& other) = default;
		EventHandler& operator=(const EventHandler& other) = default;
		~EventHandler() override = default;

		/// Dispatches the event to its hook; does nothing while disabled or for an unknown type. Only the two
		/// sub-iteration hooks receive the subset.
		void compute(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset);

		bool getEnabled() const { return m_enabled; }
		void setEnabled(bool enabled) { m_enabled = enabled; }

		/// Success unless a hook of the last `compute` called `fail`.
		Status lastStatus() const { return m_lastStatus; }

	protected:
		/// Reports that the current hook could not do work the run depends on; the first report wins.
		void fail(Status status);

		virtual void startImpl(SharedImageSet& solution, Event event, Progress* progress);
		virtual void preIterationImpl(SharedImageSet& solution, Event event, Progress* progress);
		virtual void preSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset);
		virtual void postSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset);
		virtual void postIterationImpl(SharedImageSet& solution, Event event, Progress* progress);
		virtual void endImpl(SharedImageSet& solution, Event event, Progress* progress);

	private:
		bool m_enabled = true;
		Status m_lastStatus = Status::Success;
	};
}
