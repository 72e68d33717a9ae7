/*
 * Feeds the solve's events into one function that evaluates the problem's objective and appends it
 * to a list in memory. The start, subset, iteration and end hooks forward to log, so a run of 2
 * iterations with 3 subsets each adds 1 + 6 + 2 + 1 = 10 values while logging is on. The problem
 * is held by reference and must outlive the handler and its copies.
 */
#include "ct/reconstruction/handlers/LoggingHandler.h"

#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <utility>

namespace Ostrelan::CT
{
	LoggingHandler::LoggingHandler(OptimizationProblem& problem)
		: m_problem(problem)
	{
		m_values.reserve(300);
	}

	LoggingHandler::LoggingHandler(const LoggingHandler& other)
		: EventHandler(other)
		, enableLogging(other.enableLogging)
		, valueLogged(other.valueLogged)
		, m_values(other.m_values)
		, m_problem(other.m_problem)
	{
	}

	// Only the recorded values are moved; the base, the switch and the signal are copied, and both
	// handlers refer to the same problem.
	LoggingHandler::LoggingHandler(LoggingHandler&& other)
		: EventHandler(other)
		, enableLogging(other.enableLogging)
		, valueLogged(other.valueLogged)
		, m_values(std::move(other.m_values))
		, m_problem(other.m_problem)
	{
		// A moved-from vector has unspecified contents, so clearing it guarantees that the source
		// ends with an empty record.
		other.m_values.clear();
	}

	LoggingHandler::~LoggingHandler() = default;

	void LoggingHandler::startImpl(SharedImageSet& solution, Event event, Progress* progress)
	{
		log(solution, event, progress);
	}

	void LoggingHandler::postSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection&)
	{
		log(solution, event, progress);
	}

	void LoggingHandler::postIterationImpl(SharedImageSet& solution, Event event, Progress* progress)
	{
		log(solution, event, progress);
	}

	void LoggingHandler::endImpl(SharedImageSet& solution, Event event, Progress* progress)
	{
		log(solution, event, progress);
	}

	void LoggingHandler::log(SharedImageSet&, Event, Progress* progress)
	{
		if (!enableLogging)
			return;
		// Without a data term, a residual or a measured set there is no selection to widen, and
		// the objective is evaluated directly.
		LinearResidual* residual = m_problem.hasDataTerm() ? m_problem.dataTerm().residual() : nullptr;
		SharedImageSet* measured = residual ? residual->b() : nullptr;
		Selection saved;
		if (measured)
		{
			saved = measured->selection();
			// The blocker ends with this block, so clearing the selection is silent while putting
			// it back below is signalled.
			SignalBlocker blocker(measured->signalSelectionChanged);
			measured->setSelection(Selection());
		}
		const double value = double(m_problem.eval());
		// An evaluation that a Cancel cut short between two draws has no value to plot.
		if (!(std::isnan(value) && progress && progress->wasCanceled()))
		{
			m_values.push_back(value);
			valueLogged.emitSignal();
		}
		if (measured)
			measured->setSelection(saved);
	}
}
