#pragma once

#include "ct/reconstruction/handlers/EventHandler.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"

#include <vector>

namespace Ostrelan::CT
{
	class OptimizationProblem;

	/// Records the objective of a problem (the caller's, with the caller's term flags) at the start event,
	/// after every subset step, after every iteration and at the end event, while "enable logging" is set.
	/// The values stay in memory (`loggedData`), appended run after run; the measured set's selection is
	/// cleared around each evaluation, so every value covers all frames.
	class LoggingHandler : public EventHandler
	{
	public:
		explicit LoggingHandler(OptimizationProblem& problem);
		LoggingHandler(const LoggingHandler& other);
		LoggingHandler(LoggingHandler&& other);
		~LoggingHandler() override;

		/// The recorded values; the caller may read, copy or clear them.
		std::vector<double>& loggedData() { return m_values; }

		Parameter<bool> enableLogging{"enable logging", false, this};
		/// Emitted after every recorded value.
		Signal<> valueLogged;

	protected:
		void startImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void postSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset) override;
		void postIterationImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void endImpl(SharedImageSet& solution, Event event, Progress* progress) override;

		/// Records one value.
		void log(SharedImageSet& solution, Event event, Progress* progress);

	private:
		std::vector<double> m_values;
		OptimizationProblem& m_problem;
	};
}
