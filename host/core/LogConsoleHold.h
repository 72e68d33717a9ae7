#pragma once

namespace Ostrelan
{
	/// Holds the log's console output back while it lives and then restores what it found (holds nest).
	/// The records still reach the log's sinks. For messages about stand-in data that the user never gave.
	class LogConsoleHold
	{
	public:
		LogConsoleHold();
		~LogConsoleHold();
		LogConsoleHold(const LogConsoleHold&) = delete;
		LogConsoleHold& operator=(const LogConsoleHold&) = delete;

	private:
		bool m_previous;
	};
}
