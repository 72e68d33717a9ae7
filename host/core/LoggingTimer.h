#pragma once

#include "host/core/Timer.h"

#include <string>

namespace Ostrelan
{
	/// Logs how long a scope took: "<name> took <ms> ms" in the given category and level when it is
	/// destroyed. With enabled false it logs nothing; with logStart it also logs "<name> started"
	/// when it is constructed.
	class LoggingTimer
	{
	public:
		LoggingTimer(std::string name, std::string category = "", bool enabled = true, int level = 1, bool logStart = false);
		~LoggingTimer();

		LoggingTimer(const LoggingTimer&) = delete;
		LoggingTimer& operator=(const LoggingTimer&) = delete;

		double getPassedMs() const { return m_timer.getPassedMs(); }

	private:
		std::string m_name;
		std::string m_category;
		bool m_enabled;
		int m_level;
		Timer m_timer;
	};
}
