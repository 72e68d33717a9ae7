#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace Ostrelan::CT
{
	/// Reads the small text files that come with an acquisition (timestamps, matrices, frame records) under
	/// limits that the caller derives from what the file can describe, so that a name pointing at an
	/// endless or huge file is refused after a few bytes instead of being read into memory.
	///
	/// Tokens are runs of characters other than blanks, tabs, carriage returns and line feeds. A token
	/// longer than `maxToken`, a line longer than `maxLine` or more than `maxBytes` bytes read before the
	/// caller has what it needs stops the reading with an error that names the line; the text of the file
	/// never appears in that error.
	class TextSideFile
	{
	public:
		struct Limits
		{
			uint64_t maxBytes = uint64_t(1) << 20;
			uint64_t maxLine = uint64_t(1) << 20;
			size_t maxToken = 64;
		};

		TextSideFile(const std::string& path, const Limits& limits);

		/// Whether the file opened.
		bool isOpen() const { return m_open; }

		enum Result
		{
			Token,
			End,
			Error
		};
		/// The next token; End at the end of the file; Error (see `error`) when a limit was passed or the
		/// file could not be read.
		Result next(std::string& token);

		/// The line (from 1) of the last token read, or where reading stopped.
		int64_t line() const { return m_line; }
		/// Why reading stopped with Error.
		const std::string& error() const { return m_error; }

		/// The byte limit for a file of `values` whitespace-separated numbers: room for every number in its
		/// longest form with generous blank space, plus a fixed allowance.
		static uint64_t bytesFor(uint64_t values);

	private:
		Result readToken(std::string& token);
		Result fail(std::string message);

		std::ifstream m_in;
		Limits m_limits;
		bool m_open = false;
		uint64_t m_bytes = 0;
		uint64_t m_lineLength = 0;
		int64_t m_line = 1;
		bool m_newlinePending = false;
		std::string m_error;
	};

	/// Text taken from outside (a file's bytes, a listed file name) in a form fit for a log line: printable
	/// ASCII as it is, everything else as \xHH, cut after `maxLength` characters with "..." appended.
	std::string printable(std::string_view text, size_t maxLength = 64);
}
