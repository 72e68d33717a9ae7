/*
 * Turns LUT text into (value, HU) pairs, all or nothing. `load` checks the path with
 * `fileProblem`, opens it and hands the stream to `read`, as `parse` does with a text in memory.
 * `read` gathers the numbers in one flat list and pairs them only at the end. An empty error
 * string means success, which is how `load` tells a refused text from an empty one.
 */
#include "ct/processing/HULookupTable.h"

#include "host/core/TextFile.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>

namespace Ostrelan::CT::HULookupTable
{
	namespace
	{
		/// One token as a finite number, read whole with the C locale.
		bool readNumber(const std::string& token, double& value)
		{
			std::istringstream in(token);
			// The decimal point is a period whatever the process locale says.
			in.imbue(std::locale::classic());
			in >> value;
			// "1,5" stops at the comma, which the peek then finds, and 1e999 already fails the
			// extraction. The stream is tested first, because a peek at its end can itself set the
			// fail bit.
			return in && in.peek() == std::char_traits<char>::eof() && std::isfinite(value);
		}

		/// Text as a message shows it: control bytes (a NUL of a binary file) as "?", so that the message
		/// stays one readable line.
		std::string printable(std::string text)
		{
			// The cast keeps UTF-8 bytes from 0x80 up: as a signed char they would be negative and
			// pass for control bytes.
			for (char& c : text)
				if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
					c = '?';
			return text;
		}

		/// The line as a message quotes it: without surrounding white space, long lines shortened.
		std::string shownLine(const std::string& line)
		{
			const auto first = line.find_first_not_of(" \t\r\n\v\f");
			const auto last = line.find_last_not_of(" \t\r\n\v\f");
			std::string text = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
			if (text.size() > 60)
				text = text.substr(0, 57) + "...";
			return "\"" + printable(text) + "\"";
		}

		void setError(std::string* error, const std::string& text)
		{
			if (error)
				*error = text;
		}
	}

	Pairs read(std::istream& in, std::string* error)
	{
		setError(error, "");
		std::vector<double> numbers;
		std::string line;
		int lineNumber = 0, lastLine = 0;
		bool tooLong = false;
		while (TextFile::readLine(in, line, kMaxLineLength, tooLong))
		{
			++lineNumber;
			if (tooLong)
			{
				setError(error, "line " + std::to_string(lineNumber) + " is longer than " + std::to_string(kMaxLineLength) +
									" characters; a LUT file holds a pair or a few per line");
				return {};
			}
			std::istringstream tokens(line);
			tokens.imbue(std::locale::classic());
			std::string token;
			while (tokens >> token)
			{
				double value = 0.0;
				if (!readNumber(token, value))
				{
					setError(error, "line " + std::to_string(lineNumber) + " (" + shownLine(line) +
										") holds \"" + printable(token.size() > 60 ? token.substr(0, 57) + "..." : token) + "\", which is not a finite number");
					return {};
				}
				numbers.push_back(value);
				// Kept apart from `lineNumber`, which runs on through trailing blank lines, so
				// that an odd count is reported at the lone value's line.
				lastLine = lineNumber;
			}
		}
		// Tested before the odd count, so that a read broken off inside a pair is not reported as
		// a missing HU.
		if (in.bad())
		{
			setError(error, "reading stopped after line " + std::to_string(lineNumber));
			return {};
		}
		if (numbers.size() % 2 != 0)
		{
			setError(error, "the last value (line " + std::to_string(lastLine) + ") has no HU beside it");
			return {};
		}
		Pairs pairs;
		// The numbers 1 2 3 4 become (1, 2), (3, 4). Order and duplicates of the values are not
		// checked here.
		for (size_t k = 0; k + 1 < numbers.size(); k += 2)
			pairs.emplace_back(numbers[k], numbers[k + 1]);
		return pairs;
	}

	Pairs parse(const std::string& text, std::string* error)
	{
		std::istringstream in(text);
		return read(in, error);
	}

	std::string fileProblem(const std::string& path) { return TextFile::problem(path, kMaxFileBytes); }

	Pairs load(const std::string& path, std::string* error)
	{
		const std::string prefix = "cannot read the LUT file " + path + ": ";
		if (const std::string problem = fileProblem(path); !problem.empty())
		{
			setError(error, prefix + problem);
			return {};
		}
		std::ifstream in{std::filesystem::path(path)};
		if (!in)
		{
			setError(error, prefix + "it cannot be opened");
			return {};
		}
		std::string reason;
		Pairs pairs = read(in, &reason);
		// `read` takes a blank text as zero pairs without an error; for a file that counts as a
		// failure.
		if (reason.empty() && pairs.empty())
			reason = "it holds no calibration pairs";
		setError(error, reason.empty() ? std::string() : prefix + reason);
		return reason.empty() ? pairs : Pairs();
	}
}
