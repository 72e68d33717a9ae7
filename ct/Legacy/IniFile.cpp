/*
 * Reads INI text in two stages: first the raw string of each top-level key is collected in a map,
 * then the numbers of one key are split, unescaped and parsed on request. Failures are returned as
 * false with a reason in the error text. Results are added to the caller's containers, which are
 * not cleared first.
 */
#include "ct/Legacy/IniFile.h"

#include "ct/Legacy/MatrixText.h"
#include "host/core/String.h"
#include "host/core/TextFile.h"

#include <cmath>
#include <fstream>
#include <istream>

namespace Ostrelan::CT::IniFile
{
	namespace
	{
		// 4 × 2^20 = 4194304 bytes.
		constexpr std::uint64_t kMaxIniBytes = 4u << 20;
	}

	std::vector<std::string> listElements(std::string_view raw)
	{
		std::vector<std::string> elements;
		std::string current;
		bool quoted = false;
		for (size_t i = 0; i < raw.size(); ++i)
		{
			const char c = raw[i];
			if (c == '"')
				quoted = !quoted;
			else if (c == '\\' && i + 1 < raw.size())
			{
				// Taking the next character here keeps an escaped quote from switching the
				// quoting. A backslash at the very end has nothing to escape and is kept as text.
				const char e = raw[++i];
				current += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
			}
			else if (c == ',' && !quoted)
			{
				elements.push_back(String::trim(current));
				current.clear();
			}
			else
				current += c;
		}
		// The last element has no comma after it, so an empty value still yields one empty
		// element, and "1," yields two.
		elements.push_back(String::trim(current));
		return elements;
	}

	void readTopLevelValues(std::istream& in, std::map<std::string, std::string>& values)
	{
		std::string line, section;
		while (std::getline(in, line))
		{
			const std::string text = String::trim(line);
			if (text.empty() || text[0] == ';' || text[0] == '#')
				continue;
			if (text.front() == '[' && text.back() == ']')
			{
				// The match needs two different characters, so the length is at least 2 and the
				// subtraction cannot wrap.
				section = text.substr(1, text.size() - 2);
				continue;
			}
			const size_t eq = text.find('=');
			if (eq == std::string::npos)
				continue;
			if (!section.empty() && section != "General")
				continue;
			// Cutting at the first "=" lets the value itself contain further ones.
			values[String::trim(text.substr(0, eq))] = String::trim(text.substr(eq + 1));
		}
	}

	bool readTopLevelValues(const std::string& path, std::map<std::string, std::string>& values, std::string& error)
	{
		// A geometry file holds a few dozen keys: a device, a pipe or a file of megabytes is none.
		if (const std::string problem = TextFile::problem(path, kMaxIniBytes); !problem.empty() && problem != "no such file")
		{
			error = "Could not open " + path + ": " + problem;
			return false;
		}
		// A missing file was let through above and fails here, with a message that gives no
		// further reason.
		std::ifstream in(path);
		if (!in)
		{
			error = "Could not open " + path;
			return false;
		}
		readTopLevelValues(in, values);
		return true;
	}

	bool numbers(const std::map<std::string, std::string>& values, const std::string& key, size_t count,
				 bool elementsWhole, std::vector<double>& numbers, std::string& error)
	{
		auto it = values.find(key);
		if (it == values.end())
		{
			error = "the key \"" + key + "\" is missing";
			return false;
		}
		for (const std::string& element : listElements(it->second))
		{
			std::vector<std::string> pieces;
			if (elementsWhole)
				pieces.push_back(element);
			else
				pieces = String::split(element, "\t\t", String::SplitOptions::SkipEmpty);
			for (const std::string& piece : pieces)
			{
				const std::string number = String::trim(piece);
				if (number.empty() && !elementsWhole)
					continue;
				double v = 0.0;
				if (!MatrixText::parseNumber(number, v) || !std::isfinite(v))
				{
					// The value is not quoted: the file may be anything a path setting names.
					error = "value " + std::to_string(numbers.size() + 1) + " of \"" + key + "\" is not a number";
					return false;
				}
				numbers.push_back(v);
			}
		}
		// The whole vector is counted, so it must be empty when passed in.
		if (numbers.size() != count)
		{
			error = "\"" + key + "\" holds " + std::to_string(numbers.size()) + " numbers instead of " +
					std::to_string(count);
			return false;
		}
		return true;
	}

	Eigen::Matrix4d columnMajorMatrix(const std::vector<double>& numbers)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
		// Index 6 goes to row 2, column 1. Missing numbers leave zeros, and those after the
		// sixteenth are ignored.
		for (size_t k = 0; k < 16 && k < numbers.size(); ++k)
			m(int(k % 4), int(k / 4)) = numbers[k];
		return m;
	}
}
