/*
 * Extrapolates the solution after a subset step from the difference to the previous step's result.
 * Two image sets rotate: the scratch set takes the current result, the previous set supplies the
 * difference, and then they swap, so no set is allocated after the first step. Start and iteration
 * events reset the sequence and free both sets.
 */
#include "ct/reconstruction/handlers/NesterovStep.h"

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <utility>

namespace Ostrelan::CT
{
	NesterovStep::NesterovStep() = default;

	NesterovStep::NesterovStep(NesterovStep&& other) noexcept
		: EventHandler(other)
		, m_previous(std::move(other.m_previous))
		, m_scratch(std::move(other.m_scratch))
		, m_t(other.m_t)
		, m_skip(other.m_skip)
	{
	}

	NesterovStep& NesterovStep::operator=(NesterovStep&& other) noexcept
	{
		EventHandler::operator=(other);
		m_previous = std::move(other.m_previous);
		m_scratch = std::move(other.m_scratch);
		m_t = other.m_t;
		m_skip = other.m_skip;
		return *this;
	}

	NesterovStep::~NesterovStep() = default;

	void NesterovStep::reset()
	{
		m_previous.reset();
		m_scratch.reset();
		m_skip = true;
		m_t = 1.0;
	}

	void NesterovStep::startImpl(SharedImageSet&, Event, Progress*)
	{
		reset();
	}

	void NesterovStep::postIterationImpl(SharedImageSet&, Event, Progress*)
	{
		reset();
	}

	void NesterovStep::postSubIterationImpl(SharedImageSet& solution, Event, Progress*, const Selection&)
	{
		if (!m_scratch)
		{
			// On the first step after a reset both sets are cloned, and m_previous thereby already
			// holds this step's result for the next one.
			m_scratch = solution.clone();
			if (!m_previous)
				m_previous = solution.clone();
		}
		if (m_skip)
		{
			m_skip = false;
			return;
		}
		// The result must be saved before x is overwritten below, since the next step needs it
		// without the extrapolation.
		ImageMath::Array<SharedImageSet> scratch(m_scratch.get());
		scratch.assign(ImageMath::Array<SharedImageSet>(&solution));

		// From t = 1, next is 1.618 and c is 0, so the second step changes nothing; the third gets
		// next = 2.194 and c = 0.618 / 2.194 = 0.282.
		const double next = (std::sqrt(4.0 * m_t * m_t + 1.0) + 1.0) * 0.5;
		const double c = (m_t - 1.0) / next;
		ImageMath::Array<SharedImageSet> x(&solution);
		const ImageMath::Array<SharedImageSet> previous(m_previous.get());
		x.assign(x + c * (x - previous));
		m_t = next;
		// The scratch set now holds this step's result before extrapolation: it becomes the previous one.
		std::swap(m_previous, m_scratch);
	}
}
