#pragma once

#include "host/core/Flags.h"

#include <string>
#include <string_view>
#include <vector>

namespace Ostrelan::String
{
	enum class SplitOptions
	{
		SkipEmpty = 1  ///< drop the empty pieces (between adjacent delimiters or at either end)
	};

	/// Cuts text at every occurrence of the whole delimiter string ("\t\t" cuts at two tabs, never at
	/// one). Empty pieces are kept unless SkipEmpty is given, so n delimiters give n + 1 pieces. An
	/// empty delimiter cuts nothing.
	std::vector<std::string> split(std::string_view text, std::string_view delimiters, Flags<SplitOptions> options = {});

	/// The words of a camel-case name: a word starts at an upper-case letter after a lower-case
	/// letter or digit, and at the last capital of a run of capitals that a lower-case letter follows
	/// ("numGPUThreads" -> "num", "GPU", "Threads"). Digits stay with the word before them.
	std::vector<std::string> splitCamelCase(std::string_view text);

	/// text with every occurrence of from replaced by to, scanning left to right without overlap.
	/// An empty from replaces nothing.
	std::string replaceAllCopy(std::string_view text, std::string_view from, std::string_view to);

	/// text without the space, tab, form feed, vertical tab, carriage return and line feed
	/// characters at either end.
	std::string trim(std::string_view text);

	/// True when part occurs in text (the empty part occurs everywhere).
	bool contains(std::string_view text, std::string_view part);

	/// The value of one hexadecimal digit (0-9, a-f, A-F), -1 for any other character.
	int hexDigitValue(char c);
}
