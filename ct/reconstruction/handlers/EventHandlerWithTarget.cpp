/*
 * Narrows the six event hooks to one moment of a run: each compares the incoming event with the
 * stored target and calls computeEvent on a match. The base dispatch has already sorted events by
 * type, so a hook checks the target's type and, for iteration events, the counters.
 */
#include "ct/reconstruction/handlers/EventHandlerWithTarget.h"

namespace Ostrelan::CT
{
	void EventHandlerWithTarget::startImpl(SharedImageSet& solution, Event, Progress* progress)
	{
		if (m_target.type == Start)
			computeEvent(solution, progress);
	}

	void EventHandlerWithTarget::preIterationImpl(SharedImageSet& solution, Event event, Progress* progress)
	{
		// Iterations count from 0, so a target iteration of 4 acts before the fifth one.
		if (m_target.type == PreIteration && event.iteration == m_target.iteration)
			computeEvent(solution, progress);
	}

	void EventHandlerWithTarget::preSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection&)
	{
		// Target iteration 2 with subIteration 0 acts once, before the first subset of the third
		// iteration.
		if (m_target.type == PreSubIteration && event.iteration == m_target.iteration && event.subIteration == m_target.subIteration)
			computeEvent(solution, progress);
	}

	void EventHandlerWithTarget::postSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection&)
	{
		if (m_target.type == PostSubIteration && event.iteration == m_target.iteration && event.subIteration == m_target.subIteration)
			computeEvent(solution, progress);
	}

	void EventHandlerWithTarget::postIterationImpl(SharedImageSet& solution, Event event, Progress* progress)
	{
		if (m_target.type == PostIteration && event.iteration == m_target.iteration)
			computeEvent(solution, progress);
	}

	void EventHandlerWithTarget::endImpl(SharedImageSet& solution, Event, Progress* progress)
	{
		if (m_target.type == End)
			computeEvent(solution, progress);
	}
}
