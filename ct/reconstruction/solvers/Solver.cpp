#include "ct/reconstruction/solvers/Solver.h"

#include "ct/reconstruction/handlers/CropFanEventHandler.h"
#include "ct/reconstruction/handlers/Initializer.h"
#include "ct/reconstruction/handlers/LoggingHandler.h"
#include "ct/reconstruction/handlers/MemoryManager.h"
#include "ct/reconstruction/handlers/PositivityHandler.h"
#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/operators/CBCTProjector.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/solvers/LineIntegralMeasurements.h"
#include "ct/reconstruction/solvers/SolverSupport.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/ScopeGuard.h"
#include "host/lib/Selection.h"
#include "host/lib/SharedImageSet.h"

#include <exception>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kSolverCategory = "CT.Solver";
	}

	// The view refers to the caller's solution, data term, functionals and weights; its list of terms is a
	// copy, so its enabled flags are the solver's own.
	Solver::Solver(OptimizationProblem& problem)
		: m_problemView(problem.currentSolution(), problem.hasDataTerm() ? &problem.dataTerm() : nullptr, problem.regTerms())
	{
		appendHandler(std::make_unique<Initializer>(*this));
		followKey(cropFan, *appendHandler(std::make_unique<CropFanEventHandler>(*this)));
		appendHandler(std::make_unique<LoggingHandler>(problem));
		followKey(forcePositivity, *appendHandler(std::make_unique<PositivityHandler>()));
		appendHandler(std::make_unique<MemoryManager>(*this))->setEnabled(true);
	}

	Solver::~Solver()
	{
		// The handlers refer to the solver and to the view: they go first.
		m_handlers.clear();
	}

	EventHandler* Solver::appendHandler(std::unique_ptr<EventHandler> handler)
	{
		m_handlers.push_back(std::move(handler));
		return m_handlers.back().get();
	}

	void Solver::followKey(Parameter<bool>& key, EventHandler& handler)
	{
		handler.setEnabled(key.value());
		// The connection lives as long as the key; the handlers are destroyed before the keys.
		key.signalValueChanged.connect(nullptr, [&key, &handler] { handler.setEnabled(key.value()); });
	}

	SharedImageSet* Solver::measuredSet() const
	{
		OptimizationProblem& view = const_cast<OptimizationProblem&>(m_problemView);
		if (!view.hasDataTerm())
			return nullptr;
		LinearResidual* residual = view.dataTerm().residual();
		return residual ? residual->b() : nullptr;
	}

	Status Solver::sendEvent(EventHandler::Event event, Progress* progress, const Selection& subset)
	{
		Status first = Status::Success;
		for (const auto& handler : m_handlers)
		{
			try
			{
				handler->compute(m_problemView.currentSolution(), event, progress, subset);
				if (first == Status::Success)
					first = handler->lastStatus();
			}
			catch (const std::exception& e)
			{
				LOG_ERROR(kSolverCategory, "An event handler failed: " << e.what());
				if (first == Status::Success)
					first = Status::Failure;
			}
			catch (...)
			{
				LOG_ERROR(kSolverCategory, "An event handler failed with an unknown exception.");
				if (first == Status::Success)
					first = Status::Failure;
			}
		}
		return first;
	}

	Status Solver::sendEvent(EventHandler::Event event, Progress* progress)
	{
		return sendEvent(event, progress, Selection());
	}

	Status Solver::solve(Progress* progress)
	{
		// Detector intensities are reconstructed as line integrals, or refused when their air value is not
		// known, before any handler or the solver sees them.
		const detail::LineIntegralMeasurements measurements(m_problemView, kSolverCategory);
		if (measurements.status() != Status::Success)
			return measurements.status();
		prepareSolve();
		const ScopeGuard finished([this] { finishSolve(); });
		Status status = Status::Success;
		{
			// A handler that evaluates the problem at the start (the cost log) projects every frame: its
			// draws are shown and a Cancel stops them.
			const CBCTProjector::ReportDraws reporting(dynamic_cast<const CBCTProjector*>(detail::dataTermOperator(m_problemView)), progress);
			status = sendEvent({EventHandler::Start, -1, -1}, progress);
		}
		if (status == Status::Success)
		{
			try
			{
				status = solveImpl(progress);
			}
			catch (const std::exception& e)
			{
				LOG_ERROR(kSolverCategory, "The solver failed: " << e.what());
				status = Status::Failure;
			}
			catch (...)
			{
				LOG_ERROR(kSolverCategory, "The solver failed with an unknown exception.");
				status = Status::Failure;
			}
		}
		const Status end = sendEvent({EventHandler::End, -1, -1}, progress);
		return status == Status::Success ? end : status;
	}

	void Solver::configure(const Properties* properties)
	{
		if (!properties)
			return;
		Configurable::configure(properties);
		const Properties* block = properties->subProperties("EventHandlers");
		for (const auto& handler : m_handlers)
			if (handler->getEnabled())
				handler->configure(block);
	}

	void Solver::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		Properties* block = properties->subProperties("EventHandlers", true);
		for (const auto& handler : m_handlers)
			if (handler->getEnabled())
				handler->configuration(block);
	}
}
