/*
 * Converts matrices to text and back so that finite values return unchanged. Both directions use
 * the charconv functions, which ignore the locale, so a decimal comma set elsewhere cannot alter
 * the numbers. Reading takes two steps: readNumbers gathers one flat list, then toMatrices cuts it
 * into matrices, so line breaks carry no meaning.
 */
#include "ct/Legacy/MatrixText.h"

#include <Eigen/LU>

#include <charconv>
#include <cmath>
#include <istream>
#include <ostream>

namespace Ostrelan::CT::MatrixText
{
	void writeNumber(std::ostream& out, double value)
	{
		char buffer[64];
		// The shortest form of a double needs at most 24 characters, so the buffer cannot overflow
		// and the error code needs no check.
		const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
		out.write(buffer, result.ptr - buffer);
	}

	void writeMatrixLine(std::ostream& out, const Eigen::Ref<const Eigen::MatrixXd>& matrix)
	{
		for (Eigen::Index r = 0; r < matrix.rows(); ++r)
			for (Eigen::Index c = 0; c < matrix.cols(); ++c)
			{
				out << ' ';
				writeNumber(out, matrix(r, c));
			}
		out << '\n';
	}

	bool parseNumber(std::string_view text, double& value)
	{
		const char* first = text.data();
		const char* last = first + text.size();
		bool negative = false;
		if (first != last && (*first == '+' || *first == '-'))
			negative = *first++ == '-';
		// Hexadecimal numbers ("0x1.8p3") come without their prefix to from_chars.
		std::chars_format format = std::chars_format::general;
		if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X'))
		{
			first += 2;
			format = std::chars_format::hex;
		}
		// from_chars accepts a minus itself, so without this test "--5" would pass as 5.
		if (first == last || *first == '+' || *first == '-')
			return false;
		double parsed = 0.0;
		const auto result = std::from_chars(first, last, parsed, format);
		// "12abc" fails because parsing stops before the end, "1e999" because it is out of range;
		// value keeps its old content in both cases.
		if (result.ec != std::errc() || result.ptr != last)
			return false;
		value = negative ? -parsed : parsed;
		return true;
	}

	bool readNumber(std::istream& in, double& value)
	{
		std::string token;
		if (!(in >> token))
			return false;
		if (!parseNumber(token, value))
		{
			in.setstate(std::ios::failbit);
			return false;
		}
		return true;
	}

	bool readNumbers(std::istream& in, std::vector<double>& numbers, std::string& error)
	{
		std::string token;
		while (in >> token)
		{
			double v = 0.0;
			if (!parseNumber(token, v))
			{
				// The token is not quoted: the file may be anything a path setting names.
				error = "value " + std::to_string(numbers.size() + 1) + " is not a number";
				return false;
			}
			numbers.push_back(v);
		}
		if (in.bad())
		{
			error = "the file could not be read";
			return false;
		}
		return true;
	}

	bool toMatrices(const std::vector<double>& numbers, int rows, int cols, bool requireInvertible,
					std::vector<Eigen::MatrixXd>& matrices, std::string& error)
	{
		matrices.clear();
		const size_t size = size_t(rows) * size_t(cols);
		// 25 numbers cut into 3 × 4 matrices give 25 / 12 = 2. The test for zero avoids a division
		// by zero.
		std::vector<Eigen::MatrixXd> result(size == 0 ? 0 : numbers.size() / size);
		for (size_t i = 0; i < result.size(); ++i)
		{
			Eigen::MatrixXd& m = result[i];
			m.resize(rows, cols);
			for (size_t k = 0; k < size; ++k)
			{
				const double v = numbers[size * i + k];
				if (!std::isfinite(v))
				{
					error = "matrix " + std::to_string(i) + " holds the non-finite number " + std::to_string(v);
					return false;
				}
				// With 4 columns, k = 6 lands in row 1, column 2.
				m(Eigen::Index(k / size_t(cols)), Eigen::Index(k % size_t(cols))) = v;
			}
			if (requireInvertible && rows == cols && !Eigen::FullPivLU<Eigen::MatrixXd>(m).isInvertible())
			{
				error = "matrix " + std::to_string(i) + " is singular";
				return false;
			}
		}
		matrices = std::move(result);
		return true;
	}
}
