#pragma once

#include "ct/reconstruction/handlers/EventHandler.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"
#include "host/core/Parameter.h"

#include <memory>

namespace Ostrelan::CT
{
	/// Turns an ordered-subset reconstruction with one isotropic total-variation term into ASD-POCS: the
	/// solver's iterations fit the data alone, and after every iteration this handler takes
	/// "numAdsPocsIterations" (20) steepest-descent steps on the total variation,
	///     x <- x - d * lambda * g / |g|_2,
	/// g the TV gradient at x, lambda the term's weight, d the norm of x after the first iteration of the solve.
	/// It applies only to a problem whose single regularisation term is an IsotropicTV; it then disables that
	/// term in the problem it is given (the solver's view). A zero gradient takes no step; a gradient that
	/// cannot be formed stops the steps and fails the run.
	class AsdPocs : public EventHandler
	{
	public:
		explicit AsdPocs(OptimizationProblem& problem);
		AsdPocs(AsdPocs&& other);
		AsdPocs& operator=(AsdPocs&& other);
		~AsdPocs() override;

		Parameter<int> numAdsPocsIterations{"numAdsPocsIterations", 20, this};

		/// The norm d measured in the current solve (0 before the first iteration).
		float stepNorm() const { return m_stepNorm; }

	protected:
		void startImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void postIterationImpl(SharedImageSet& solution, Event event, Progress* progress) override;

	private:
		OptimizationProblem::RegTerm* m_term = nullptr;
		float m_stepNorm = 0.f;
		std::unique_ptr<SharedImageSet> m_gradient;
		bool m_firstIteration = true;
	};
}
