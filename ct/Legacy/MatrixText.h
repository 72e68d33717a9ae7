#pragma once

#include <Eigen/Core>

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

/// The text form of the legacy matrix files, shared by every reader and writer of them: numbers are
/// written as the shortest text that reads back as the same double, each preceded by one space, one
/// matrix per line, rows in order; readers take any whitespace layout and also the older six-digit form.
namespace Ostrelan::CT::MatrixText
{
	/// Writes the shortest text that reads back as exactly this double ("nan", "inf" and "-0" included).
	void writeNumber(std::ostream& out, double value);
	/// One matrix as one line: every entry, row by row, preceded by a space, then a newline.
	void writeMatrixLine(std::ostream& out, const Eigen::Ref<const Eigen::MatrixXd>& matrix);

	/// The whole text as one number (an optional sign; "nan", "inf" and hexadecimal "0x1.8p3" accepted).
	/// False for anything else, including leading or trailing characters.
	bool parseNumber(std::string_view text, double& value);
	/// Reads the next whitespace-separated token as a number. At the end of the stream false with the
	/// stream's eof set; for a token that is no number false with the fail bit set.
	bool readNumber(std::istream& in, double& value);
	/// Every whitespace-separated number up to the end of the stream. False, with a message in error, for
	/// a token that is no number or a stream that could not be read.
	bool readNumbers(std::istream& in, std::vector<double>& numbers, std::string& error);

	/// Cuts numbers into rows × cols matrices, row by row, dropping a partial matrix at the end. False, with
	/// a message naming the matrix, when a number is not finite or (for square matrices, when
	/// requireInvertible is set) a matrix is singular; matrices stays empty then.
	bool toMatrices(const std::vector<double>& numbers, int rows, int cols, bool requireInvertible,
					std::vector<Eigen::MatrixXd>& matrices, std::string& error);
}
