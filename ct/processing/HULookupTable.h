#pragma once

#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan::CT
{
	/// Reading of the Hounsfield LUT file: plain text, decimal numbers separated by white space, taken two
	/// at a time as (value, HU) in file order. Reading stops at the end of the text or at the first token
	/// that a formatted read of a double does not accept (a header word, a comment, a comma); a last number
	/// without its partner is dropped. Lines carry no meaning.
	namespace HULookupTable
	{
		using Pairs = std::vector<std::pair<double, double>>;

		/// The pairs of a stream, read from its current position.
		Pairs read(std::istream& in);
		/// The pairs of a text held in memory.
		Pairs parse(const std::string& text);
		/// The pairs of a file (the path as UTF-8 bytes); a file that cannot be opened gives no pairs.
		Pairs load(const std::string& path);
	}
}
