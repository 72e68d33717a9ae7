/*
 * Cuts, replaces, trims and searches text byte by byte, returning new strings rather than views
 * into the input. split and replaceAllCopy share one scan: find the next match, copy what lies
 * before it, resume right behind it and finally add the tail.
 */
#include "host/core/String.h"

#include <cctype>

namespace Ostrelan::String
{
	std::vector<std::string> split(std::string_view text, std::string_view delimiters, Flags<SplitOptions> options)
	{
		const bool skipEmpty = options.test(SplitOptions::SkipEmpty);
		std::vector<std::string> pieces;
		auto add = [&](std::string_view piece) {
			if (!piece.empty() || !skipEmpty)
				pieces.emplace_back(piece);
		};
		// An empty delimiter would match at start again and again without advancing, so the loop
		// below would never end.
		if (delimiters.empty())
		{
			add(text);
			return pieces;
		}
		size_t start = 0;
		for (size_t hit = text.find(delimiters); hit != std::string_view::npos; hit = text.find(delimiters, start))
		{
			add(text.substr(start, hit - start));
			start = hit + delimiters.size();
		}
		// start is at most text.size(), so substr cannot throw; cutting "a,b," at "," leaves an
		// empty last piece here.
		add(text.substr(start));
		return pieces;
	}

	std::vector<std::string> splitCamelCase(std::string_view text)
	{
		auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
		auto isLower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
		auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };

		std::vector<std::string> words;
		std::string current;
		for (size_t i = 0; i < text.size(); ++i)
		{
			const char c = text[i];
			if (i > 0 && isUpper(c) && !current.empty())
			{
				const char prev = text[i - 1];
				const bool afterLower = isLower(prev) || isDigit(prev);
				// In "GPUThreads" the T follows a capital and precedes a lower-case letter, so
				// "GPU" ends before it.
				const bool endsAcronym = isUpper(prev) && i + 1 < text.size() && isLower(text[i + 1]);
				if (afterLower || endsAcronym)
				{
					words.push_back(std::move(current));
					// A moved-from string has unspecified contents, so it is emptied before the
					// next word.
					current.clear();
				}
			}
			current.push_back(c);
		}
		if (!current.empty())
			words.push_back(std::move(current));
		return words;
	}

	std::string replaceAllCopy(std::string_view text, std::string_view from, std::string_view to)
	{
		if (from.empty())
			return std::string(text);
		std::string result;
		result.reserve(text.size());
		size_t start = 0;
		for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, start))
		{
			result.append(text.substr(start, hit - start));
			result.append(to);
			// Resuming behind the match keeps inserted text from being scanned: "aaa" with "aa"
			// replaced by "a" gives "aa".
			start = hit + from.size();
		}
		result.append(text.substr(start));
		return result;
	}

	std::string trim(std::string_view text)
	{
		constexpr std::string_view blanks = " \t\f\v\r\n";
		const size_t first = text.find_first_not_of(blanks);
		if (first == std::string_view::npos)
			return {};
		const size_t last = text.find_last_not_of(blanks);
		// Both positions are inclusive, hence the + 1: " ab " has first 1 and last 2, giving
		// length 2.
		return std::string(text.substr(first, last - first + 1));
	}

	bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

	int hexDigitValue(char c)
	{
		if (c >= '0' && c <= '9')
			return c - '0';
		if (c >= 'a' && c <= 'f')
			return c - 'a' + 10;
		if (c >= 'A' && c <= 'F')
			return c - 'A' + 10;
		return -1;
	}
}
