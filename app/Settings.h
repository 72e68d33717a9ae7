#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Algorithm;
	class ParameterBase;
}

namespace Ostrelan::App
{
	struct Step;

	/// The exit code of a setting that the algorithm does not take: an unknown key, a text that does not
	/// read as the setting's type, a name outside an enumeration, or a value the algorithm refuses.
	constexpr int kRefusedSetting = 2;

	/// Applies the step's settings file and then its key=value settings to the algorithm, checking each:
	/// the key must be one the algorithm knows, the text must read as the setting's type (an enumeration
	/// takes a name in any case or a code), and the algorithm must keep the value (an algorithm refuses a
	/// value by keeping its old one, so a setting that reads back different was refused). Returns 0, or
	/// `kRefusedSetting` with the reason on `err`.
	int applySettings(Algorithm& algorithm, const std::string& id, const Step& step, std::ostream& err);

	/// The algorithm's typed parameters.
	std::vector<const ParameterBase*> typedParameters(const Algorithm& algorithm);
}
