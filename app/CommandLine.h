#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan::App
{
	/// What the command line asks for.
	struct Command
	{
		enum Kind
		{
			Help,
			Info,
			Run
		};
		Kind kind = Help;
		/// Run: the algorithm id, its settings in the order given, the input files and the output file.
		std::string algorithm;
		std::vector<std::pair<std::string, std::string>> settings;
		std::vector<std::string> inputs;
		std::optional<std::string> output;
	};

	/// The parsed command, or the reason why the arguments are not a command.
	struct ParseResult
	{
		std::optional<Command> command;
		std::string error;
	};

	/// Parses the arguments after the program name:
	///   info
	///   run <algorithm id> [key=value ...] [--in FILE ...] [--out FILE]
	///   help | --help | -h
	ParseResult parseCommandLine(const std::vector<std::string>& args);

	/// The usage text.
	std::string usage();
}
