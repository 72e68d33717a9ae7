#pragma once

#include <iosfwd>

namespace Ostrelan
{
	struct ParameterDescription;
}

namespace Ostrelan::App
{
	struct Command;
	struct Step;

	/// `ostrelan describe <id>` and `ostrelan run <id> --help`: name, menu path, the inputs the algorithm
	/// accepts and every setting. Returns the exit code.
	int runDescribe(const Command& command, std::ostream& out, std::ostream& err);

	/// `--write-settings FILE`: the step's algorithm's full settings (defaults, then the settings given)
	/// as an XML settings file. Returns the exit code.
	int writeSettingsFile(const Step& step, std::ostream& out, std::ostream& err);

	/// One line per setting: "    key: type, value ..., default ..., range ..." and, for a choice, a
	/// line "      allowed: Name (code), ...", then the setting's "description" attribute, when it has one,
	/// wrapped on lines indented alike. With `inputsKnown` false (the algorithm was made on stand-ins), an end
	/// of the range that the inputs set is named, not given as the stand-ins' figure.
	void printParameter(const ParameterDescription& description, std::ostream& out, bool inputsKnown = true);
}
