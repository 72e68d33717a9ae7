/*
 * Measures a scope from construction to destruction and reports it through the log, where the
 * level gate and category filter still apply.
 */
#include "host/core/LoggingTimer.h"

#include "host/core/Log.h"

namespace Ostrelan
{
	LoggingTimer::LoggingTimer(std::string name, std::string category, bool enabled, int level, bool logStart)
		: m_name(std::move(name))
		, m_category(std::move(category))
		, m_enabled(enabled)
		, m_level(level)
	{
		if (m_enabled && logStart)
			OSTRELAN_LOG(m_level, m_category, m_name << " started");
		// Reset comes last so that logging the start message is not counted in the measured time.
		m_timer.reset();
	}

	LoggingTimer::~LoggingTimer()
	{
		if (m_enabled)
			OSTRELAN_LOG(m_level, m_category, m_name << " took " << m_timer.getPassedMs() << " ms");
	}
}
