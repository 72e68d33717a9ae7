#include "ct/io/TextSideFile.h"

#include "host/core/Platform.h"
#include "host/core/TextFile.h"

#include <cstdio>
#include <exception>

namespace Ostrelan::CT
{
	namespace
	{
		bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
	}

	TextSideFile::TextSideFile(const std::string& path, const Limits& limits)
		: m_limits(limits)
	{
		// A device or a pipe is not opened: opening a pipe waits for a writer. A missing file or a folder
		// fails as it opens or reads, and the size is checked as the file is read, against the caller's
		// limits.
		if (const std::string problem = TextFile::problem(path, UINT64_MAX);
			!problem.empty() && problem != "no such file" && problem != "it is a folder")
		{
			m_error = problem;
			return;
		}
		m_in.open(Platform::widen(path), std::ios::binary);
		m_open = bool(m_in);
	}

	TextSideFile::Result TextSideFile::fail(std::string message)
	{
		m_error = std::move(message);
		m_open = false;
		return Error;
	}

	TextSideFile::Result TextSideFile::next(std::string& token)
	{
		// The stream buffer throws where a read fails (a folder given as a file, an I/O error).
		try
		{
			return readToken(token);
		}
		catch (const std::exception&)
		{
			return fail("the file could not be read at line " + std::to_string(m_line));
		}
	}

	TextSideFile::Result TextSideFile::readToken(std::string& token)
	{
		token.clear();
		if (!m_open)
			return m_error.empty() ? End : Error;
		if (m_newlinePending)
		{
			m_newlinePending = false;
			++m_line;
		}
		std::streambuf* buffer = m_in.rdbuf();
		for (;;)
		{
			const int c = buffer->sbumpc();
			if (c == std::char_traits<char>::eof())
			{
				if (m_in.bad())
					return fail("the file could not be read at line " + std::to_string(m_line));
				m_open = false;
				return token.empty() ? End : Token;
			}
			if (++m_bytes > m_limits.maxBytes)
				return fail("it is longer than the " + std::to_string(m_limits.maxBytes) + " bytes it may take (at line " +
							std::to_string(m_line) + ")");
			if (c == '\n')
			{
				m_lineLength = 0;
				if (!token.empty())
				{
					// The token belongs to the line it ended; the count moves on with the next call.
					m_newlinePending = true;
					return Token;
				}
				++m_line;
				continue;
			}
			if (++m_lineLength > m_limits.maxLine)
				return fail("line " + std::to_string(m_line) + " is longer than " + std::to_string(m_limits.maxLine) +
							" characters");
			if (isBlank(c))
			{
				if (!token.empty())
					return Token;
				continue;
			}
			if (token.size() >= m_limits.maxToken)
				return fail("line " + std::to_string(m_line) + " holds a value longer than " +
							std::to_string(m_limits.maxToken) + " characters");
			token.push_back(char(c));
		}
	}

	uint64_t TextSideFile::bytesFor(uint64_t values)
	{
		// A double in its longest written form takes 24 characters; 256 per value leaves room for any
		// reasonable layout (aligned columns, long runs of blanks, CR LF line ends).
		constexpr uint64_t perValue = 256, allowance = 64 * 1024;
		constexpr uint64_t largest = (uint64_t(1) << 62) / perValue;
		return allowance + (values > largest ? largest : values) * perValue;
	}

	std::string printable(std::string_view text, size_t maxLength)
	{
		std::string out;
		size_t shown = 0;
		for (const char ch : text)
		{
			if (shown == maxLength)
			{
				out += "...";
				break;
			}
			const unsigned char c = static_cast<unsigned char>(ch);
			if (c >= 0x20 && c < 0x7f && c != '\\')
				out.push_back(char(c));
			else
			{
				char escaped[8];
				std::snprintf(escaped, sizeof(escaped), "\\x%02X", unsigned(c));
				out += escaped;
			}
			++shown;
		}
		return out;
	}
}
