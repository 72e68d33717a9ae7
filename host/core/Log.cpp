/*
 * Routes messages from any caller to the console and the registered sinks, and records them on
 * request. A message passes the level gate and the category filter, then goes to standard error if
 * enabled, then to the sinks in order of their ids. Sinks, filter and console switch live in one
 * state behind one mutex; the level gate is a plain static outside it. LogRecorder is itself a
 * sink with its own mutex, and LogConsoleHold switches the console off for a scope.
 */
#include "host/core/Log.h"
#include "host/core/LogConsoleHold.h"

#include <algorithm>
#include <iostream>
#include <map>

namespace Ostrelan
{
	int Log::g_globalLevel = 2;

	namespace
	{
		struct LogState
		{
			std::mutex mutex;
			std::map<int, Log::Sink> sinks;
			int nextId = 1;
			bool console = true;
			std::vector<std::string> acceptedPrefixes;
		};

		LogState& state()
		{
			// Built on first use, so logging also works from the initialisers of static objects in
			// other source files.
			static LogState s;
			return s;
		}

		const char* levelName(int level)
		{
			switch (level)
			{
				case 0: return "TRACE";
				case 1: return "DEBUG";
				case 2: return "INFO";
				case 3: return "WARN";
				case 4: return "ERROR";
				default: return "LOG";
			}
		}
	}

	void Log::log(int level, const std::string& category, const std::string& msg, const char*, int)
	{
		if (level < g_globalLevel || !isAccepted(level, category))
			return;
		Record record{level, category, msg};
		// The sinks are copied under the lock and called after it is released. The mutex is not
		// recursive, so a sink that logs or removes itself would otherwise deadlock. A sink
		// removed meanwhile can therefore still receive this one message.
		std::vector<Sink> sinks;
		bool console = false;
		{
			std::lock_guard<std::mutex> lock(state().mutex);
			for (auto& [id, sink] : state().sinks)
				sinks.push_back(sink);
			console = state().console;
		}
		if (console)
			std::cerr << "[" << levelName(level) << "] " << (category.empty() ? "" : category + ": ") << msg << '\n';
		for (auto& sink : sinks)
			sink(record);
	}

	bool Log::isAccepted(int, const std::string& category)
	{
		std::lock_guard<std::mutex> lock(state().mutex);
		const auto& prefixes = state().acceptedPrefixes;
		if (prefixes.empty())
			return true;
		// rfind with position 0 only tries the start of the string, so it is a prefix test: "Core"
		// accepts "Core.Parameter" but not "My.Core".
		return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return category.rfind(p, 0) == 0; });
	}

	void Log::setAcceptedCategories(std::vector<std::string> prefixes)
	{
		std::lock_guard<std::mutex> lock(state().mutex);
		state().acceptedPrefixes = std::move(prefixes);
	}

	int Log::addSink(Sink sink)
	{
		std::lock_guard<std::mutex> lock(state().mutex);
		// Ids count up and are not reused on removal, so an old id cannot remove a later sink.
		int id = state().nextId++;
		state().sinks.emplace(id, std::move(sink));
		return id;
	}

	void Log::removeSink(int id)
	{
		std::lock_guard<std::mutex> lock(state().mutex);
		state().sinks.erase(id);
	}

	void Log::setConsoleOutput(bool enabled)
	{
		std::lock_guard<std::mutex> lock(state().mutex);
		state().console = enabled;
	}

	LogConsoleHold::LogConsoleHold()
	{
		std::lock_guard<std::mutex> lock(state().mutex);
		// Each hold stores the value it found, so an inner hold stores false and leaves the
		// console off when it ends; the outer one restores the original. Holds must end in reverse
		// order of creation.
		m_previous = state().console;
		state().console = false;
	}

	LogConsoleHold::~LogConsoleHold()
	{
		std::lock_guard<std::mutex> lock(state().mutex);
		state().console = m_previous;
	}

	struct LogRecorder::State
	{
		mutable std::mutex mutex;
		std::vector<Log::Record> records;
	};

	LogRecorder::LogRecorder(int minLevel)
		: m_state(std::make_shared<State>())
		, m_previousLevel(Log::g_globalLevel)
	{
		// The gate is only ever lowered here: with a gate of 2, minLevel 0 opens it to 0, while
		// minLevel 3 leaves it at 2 and the sink drops level 2 itself.
		Log::g_globalLevel = std::min(Log::g_globalLevel, minLevel);
		// The sink shares ownership of the records, so a copy of it still running in Log::log
		// stays valid after the recorder is destroyed.
		auto st = m_state;
		m_sinkId = Log::addSink([st, minLevel](const Log::Record& r) {
			if (r.level < minLevel)
				return;
			std::lock_guard<std::mutex> lock(st->mutex);
			st->records.push_back(r);
		});
	}

	LogRecorder::~LogRecorder()
	{
		Log::removeSink(m_sinkId);
		// Restores the level found at construction, so recorders that overlap must end in reverse
		// order.
		Log::g_globalLevel = m_previousLevel;
	}

	std::vector<Log::Record> LogRecorder::records() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->records;
	}

	bool LogRecorder::contains(int level, const std::string& category, const std::string& text) const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return std::any_of(m_state->records.begin(), m_state->records.end(), [&](const Log::Record& r) {
			return r.level == level && r.category == category && r.text.find(text) != std::string::npos;
		});
	}

	bool LogRecorder::contains(const std::string& text) const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return std::any_of(m_state->records.begin(), m_state->records.end(),
						   [&](const Log::Record& r) { return r.text.find(text) != std::string::npos; });
	}

	size_t LogRecorder::count(const std::string& category) const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		if (category.empty())
			return m_state->records.size();
		return static_cast<size_t>(std::count_if(m_state->records.begin(), m_state->records.end(),
												 [&](const Log::Record& r) { return r.category == category; }));
	}

	void LogRecorder::clear()
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		m_state->records.clear();
	}
}
