#pragma once

// Keeps every log record that reaches the sinks while it lives, for tests that count exact messages (the
// host's LogRecorder matches parts of texts and changes the log level while it lives).

#include "host/core/Log.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Ostrelan::TestSupport
{
	class LogCapture
	{
	public:
		LogCapture() { m_id = Log::addSink([this](const Log::Record& r) { records.push_back(r); }); }
		~LogCapture() { Log::removeSink(m_id); }
		LogCapture(const LogCapture&) = delete;
		LogCapture& operator=(const LogCapture&) = delete;

		/// The records of this level and category whose text is the given one.
		int count(int level, const std::string& category, const std::string& text) const
		{
			return int(std::count_if(records.begin(), records.end(), [&](const Log::Record& r) {
				return r.level == level && r.category == category && r.text == text;
			}));
		}
		std::vector<Log::Record> records;

	private:
		int m_id = 0;
	};
}
