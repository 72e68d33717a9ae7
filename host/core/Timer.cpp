/*
 * Measures elapsed time as the distance between a steady clock reading and m_start.
 */
#include "host/core/Timer.h"

namespace Ostrelan
{
	Timer::Timer()
		: m_start(std::chrono::steady_clock::now())
	{
	}

	double Timer::getPassedMs() const
	{
		return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
	}

	double Timer::getPassedMsAndReset()
	{
		// One reading ends this interval and starts the next, so no time is lost between them.
		const auto now = std::chrono::steady_clock::now();
		const double ms = std::chrono::duration<double, std::milli>(now - m_start).count();
		m_start = now;
		return ms;
	}

	void Timer::reset() { m_start = std::chrono::steady_clock::now(); }
}
