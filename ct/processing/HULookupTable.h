#pragma once

#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan::CT
{
	/// Reading of the Hounsfield LUT file: plain text, decimal numbers separated by white space, taken two
	/// at a time as (value, HU) in file order; a pair may span lines and a line may hold several pairs.
	/// Blank lines are skipped. A line holding anything that a formatted read of a finite double does not
	/// take whole (a header word, a comment, a comma, "nan") refuses the whole text, and so does a last
	/// value without its HU: nothing is read then, and `error` (when given) names the line.
	namespace HULookupTable
	{
		using Pairs = std::vector<std::pair<double, double>>;

		/// The pairs of a stream, read from its current position.
		Pairs read(std::istream& in, std::string* error = nullptr);
		/// The pairs of a text held in memory.
		Pairs parse(const std::string& text, std::string* error = nullptr);
		/// The pairs of a file (the path as UTF-8 bytes). A file that is missing, a folder, cannot be read,
		/// holds no pairs or holds a line that is refused gives no pairs, and `error` says
		/// "cannot read the LUT file PATH: reason".
		Pairs load(const std::string& path, std::string* error = nullptr);
	}
}
