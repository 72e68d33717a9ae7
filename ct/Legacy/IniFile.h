#pragma once

#include <Eigen/Core>

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

/// The INI form of the single-shot tracker files, read without Qt: top-level keys (before any section or
/// in the section "General"), list values of comma-separated elements. Shared by every reader of them.
namespace Ostrelan::CT::IniFile
{
	/// One value as its list of elements: elements are separated by unquoted commas, double quotes group
	/// text, backslash escapes (\t, \n, \r, \\, \") are resolved, and the unquoted blanks around each
	/// element are dropped.
	std::vector<std::string> listElements(std::string_view raw);

	/// The top-level keys of the text with their raw values; comment lines (";", "#") and lines without
	/// "=" are skipped, a repeated key keeps its last value.
	void readTopLevelValues(std::istream& in, std::map<std::string, std::string>& values);
	/// The same from a file. False with "Could not open <path>" in error when it cannot be opened.
	bool readTopLevelValues(const std::string& path, std::map<std::string, std::string>& values, std::string& error);

	/// The numbers of a key: every list element, cut at double tabs unless elementsWhole is set, empty
	/// pieces skipped; each piece must be a finite number as a whole. False, with the reason in error, for
	/// a missing key, a piece that is no number or a count other than count; numbers is then incomplete.
	bool numbers(const std::map<std::string, std::string>& values, const std::string& key, size_t count,
				 bool elementsWhole, std::vector<double>& numbers, std::string& error);

	/// Sixteen numbers as a 4 × 4 matrix filled column by column.
	Eigen::Matrix4d columnMajorMatrix(const std::vector<double>& numbers);
}
