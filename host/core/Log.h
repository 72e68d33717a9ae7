#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace Ostrelan
{
	/// Process-wide logging. Messages pass the global level gate and the acceptance filter,
	/// then go to every registered sink (standard error by default).
	class Log
	{
	public:
		/// Levels: 0 trace, 1 debug, 2 info, 3 warning, 4 error.
		enum Level
		{
			TRACE = 0,
			DEBUG = 1,
			INFO = 2,
			WARNING = 3,
			ERROR = 4
		};

		struct Record
		{
			int level = 0;
			std::string category;
			std::string text;
		};

		using Sink = std::function<void(const Record&)>;

		/// Messages below this level are dropped before they are composed into a record.
		static int g_globalLevel;

		static void log(int level, const std::string& category, const std::string& msg, const char* file = "", int line = -1);

		/// True when a message of this level and category would reach the sinks.
		static bool isAccepted(int level, const std::string& category);

		/// Restricts accepted categories to those starting with one of the given prefixes (empty list: all).
		static void setAcceptedCategories(std::vector<std::string> prefixes);

		/// Adds a sink; returns an id for removeSink.
		static int addSink(Sink sink);
		static void removeSink(int id);

		/// Writes to standard error, which is on by default; tests switch it off to keep their output readable.
		static void setConsoleOutput(bool enabled);
	};

	/// Collects every record that reaches the log while it lives; used by tests and by the command-line host.
	class LogRecorder
	{
	public:
		explicit LogRecorder(int minLevel = 0);
		~LogRecorder();
		LogRecorder(const LogRecorder&) = delete;
		LogRecorder& operator=(const LogRecorder&) = delete;

		std::vector<Log::Record> records() const;
		/// True when some record has this level and category and contains the text.
		bool contains(int level, const std::string& category, const std::string& text) const;
		/// True when some record contains the text.
		bool contains(const std::string& text) const;
		/// Number of records of the given category (all when empty).
		size_t count(const std::string& category = "") const;
		void clear();

	private:
		struct State;
		std::shared_ptr<State> m_state;
		int m_sinkId = -1;
		int m_previousLevel = 0;
	};
}

/// Composes a message in a string stream and logs it when the level passes the gate.
#define OSTRELAN_LOG(level, category, expr)                                                     \
	do                                                                                           \
	{                                                                                            \
		if ((level) >= ::Ostrelan::Log::g_globalLevel && ::Ostrelan::Log::isAccepted((level), (category))) \
		{                                                                                        \
			std::ostringstream ostrelanLogStream_;                                               \
			ostrelanLogStream_ << expr;                                                          \
			::Ostrelan::Log::log((level), (category), ostrelanLogStream_.str(), "", -1);         \
		}                                                                                        \
	} while (false)

#define LOG_DEBUG(category, expr) OSTRELAN_LOG(1, category, expr)
#define LOG_INFO(category, expr) OSTRELAN_LOG(2, category, expr)
#define LOG_WARN(category, expr) OSTRELAN_LOG(3, category, expr)
#define LOG_ERROR(category, expr) OSTRELAN_LOG(4, category, expr)
