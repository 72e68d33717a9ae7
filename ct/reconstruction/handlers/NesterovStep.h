#pragma once

#include "ct/reconstruction/handlers/EventHandler.h"

#include <memory>

namespace Ostrelan::CT
{
	/// Nesterov momentum for the ordered-subset solvers. After every subset step x is moved further along the
	/// change the step made:
	///     t' = (sqrt(4 t^2 + 1) + 1) / 2,  c = (t - 1) / t',  x <- x + c (x - p),  t <- t',
	/// p being the previous subset's result before its extrapolation. The sequence restarts (t = 1, no
	/// stored images) at the start event and after every iteration, so per iteration the coefficients are
	/// none, 0, 0.281754, 0.434043, ... The solver's "nesterov" switches it on.
	class NesterovStep : public EventHandler
	{
	public:
		NesterovStep();
		NesterovStep(NesterovStep&& other) noexcept;
		NesterovStep& operator=(NesterovStep&& other) noexcept;
		~NesterovStep() override;

		/// The momentum sequence value (1 after a reset).
		double momentum() const { return m_t; }
		/// Whether the previous result and the scratch set are held.
		bool holdsImages() const { return m_previous || m_scratch; }

	protected:
		void startImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void postSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset) override;
		void postIterationImpl(SharedImageSet& solution, Event event, Progress* progress) override;

	private:
		void reset();

		std::unique_ptr<SharedImageSet> m_previous;
		std::unique_ptr<SharedImageSet> m_scratch;
		double m_t = 1.0;
		bool m_skip = true;
	};
}
