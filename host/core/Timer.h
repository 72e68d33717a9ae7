#pragma once

#include <chrono>

namespace Ostrelan
{
	/// Measures elapsed wall time on a steady clock from construction or the last reset.
	class Timer
	{
	public:
		Timer();

		/// Milliseconds since construction or the last reset, with sub-millisecond fraction.
		double getPassedMs() const;
		/// The same, and restarts the measurement.
		double getPassedMsAndReset();
		void reset();

	private:
		std::chrono::steady_clock::time_point m_start;
	};
}
