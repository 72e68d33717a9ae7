/*
 * Routes each solver event to the hook for its type and keeps the status of the latest call, which
 * the caller reads through lastStatus after compute returns.
 */
#include "ct/reconstruction/handlers/EventHandler.h"

namespace Ostrelan::CT
{
	void EventHandler::compute(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset)
	{
		// Resetting before the enabled check keeps a handler that was disabled after a failure
		// from reporting the old status again.
		m_lastStatus = Status::Success;
		if (!m_enabled)
			return;
		switch (event.type)
		{
		case Start:
			startImpl(solution, event, progress);
			break;
		case PreIteration:
			preIterationImpl(solution, event, progress);
			break;
		case PreSubIteration:
			preSubIterationImpl(solution, event, progress, subset);
			break;
		case PostSubIteration:
			postSubIterationImpl(solution, event, progress, subset);
			break;
		case PostIteration:
			postIterationImpl(solution, event, progress);
			break;
		case End:
			endImpl(solution, event, progress);
			break;
		default:
			break;
		}
	}

	void EventHandler::fail(Status status)
	{
		if (m_lastStatus == Status::Success)
			m_lastStatus = status;
	}

	// The default hooks are empty rather than pure virtual, so an event without an override leaves
	// the solution untouched and the status at Success.
	void EventHandler::startImpl(SharedImageSet&, Event, Progress*) {}
	void EventHandler::preIterationImpl(SharedImageSet&, Event, Progress*) {}
	void EventHandler::preSubIterationImpl(SharedImageSet&, Event, Progress*, const Selection&) {}
	void EventHandler::postSubIterationImpl(SharedImageSet&, Event, Progress*, const Selection&) {}
	void EventHandler::postIterationImpl(SharedImageSet&, Event, Progress*) {}
	void EventHandler::endImpl(SharedImageSet&, Event, Progress*) {}
}
