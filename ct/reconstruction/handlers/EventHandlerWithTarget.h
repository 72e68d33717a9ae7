#pragma once

#include "ct/reconstruction/handlers/EventHandler.h"

namespace Ostrelan::CT
{
	/// A handler that acts at one chosen event only: `computeEvent` runs when the incoming event matches the
	/// target. Start and End match by type alone; the iteration kinds also need equal iterations; the
	/// sub-iteration kinds need equal iterations and sub-iterations.
	class EventHandlerWithTarget : public EventHandler
	{
	public:
		explicit EventHandlerWithTarget(Event target)
			: m_target(target)
		{
		}
		EventHandlerWithTarget(const EventHandlerWithTarget&) = default;
		EventHandlerWithTarget& operator=(const EventHandlerWithTarget&) = default;
		~EventHandlerWithTarget() override = default;

		Event target() const { return m_target; }

	protected:
		void startImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void preIterationImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void preSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset) override;
		void postSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset) override;
		void postIterationImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void endImpl(SharedImageSet& solution, Event event, Progress* progress) override;

		/// The handler's work at its target event.
		virtual void computeEvent(SharedImageSet& solution, Progress* progress) = 0;

	private:
		Event m_target;
	};
}
