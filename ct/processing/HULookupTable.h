#pragma once

#include <cstddef>
#include <cstdint>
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
		/// A table has at most one pair per stored value of a 16-bit image: a few megabytes of text. A file
		/// larger than this is no table, and a line longer than `kMaxLineLength` is no line of one.
		constexpr std::uint64_t kMaxFileBytes = 16u << 20;
		constexpr std::size_t kMaxLineLength = 4096;

		/// Why the path cannot be a LUT file (missing, a folder, a device or pipe, larger than a table can
		/// be), or empty. Looks at the file's type and size only.
		std::string fileProblem(const std::string& path);
		/// The pairs of a file (the path as UTF-8 bytes). A file that `fileProblem` refuses, cannot be read,
		/// holds no pairs or holds a line that is refused gives no pairs, and `error` says
		/// "cannot read the LUT file PATH: reason".
		Pairs load(const std::string& path, std::string* error = nullptr);
	}
}
