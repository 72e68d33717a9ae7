#include "app/CommandLine.h"

namespace Ostrelan::App
{
	namespace
	{
		ParseResult failure(std::string reason) { return {std::nullopt, std::move(reason)}; }

		ParseResult parseRun(const std::vector<std::string>& args)
		{
			Command c;
			c.kind = Command::Run;
			if (args.size() < 2 || args[1].empty() || args[1].rfind("-", 0) == 0 || args[1].find('=') != std::string::npos)
				return failure("run needs an algorithm id");
			c.algorithm = args[1];
			for (size_t i = 2; i < args.size(); ++i)
			{
				const std::string& a = args[i];
				if (a == "--in" || a == "--out")
				{
					if (i + 1 >= args.size() || args[i + 1].empty())
						return failure(a + " needs a file name");
					const std::string& file = args[++i];
					if (a == "--in")
						c.inputs.push_back(file);
					else if (c.output)
						return failure("--out may be given once");
					else
						c.output = file;
				}
				else if (a.rfind("-", 0) == 0)
					return failure("unknown option " + a);
				else if (const size_t eq = a.find('='); eq != std::string::npos && eq > 0)
					c.settings.emplace_back(a.substr(0, eq), a.substr(eq + 1));
				else
					return failure("\"" + a + "\" is not a key=value setting");
			}
			return {c, {}};
		}
	}

	ParseResult parseCommandLine(const std::vector<std::string>& args)
	{
		if (args.empty())
			return failure("no command given");
		const std::string& name = args[0];
		if (name == "help" || name == "--help" || name == "-h")
		{
			if (args.size() > 1)
				return failure(name + " takes no arguments");
			return {Command{}, {}};
		}
		if (name == "info")
		{
			if (args.size() > 1)
				return failure("info takes no arguments");
			Command c;
			c.kind = Command::Info;
			return {c, {}};
		}
		if (name == "run")
			return parseRun(args);
		return failure("unknown command \"" + name + "\"");
	}

	std::string usage()
	{
		return "usage: ostrelan info\n"
			   "       ostrelan run <algorithm id> [key=value ...] [--in FILE ...] [--out FILE]\n"
			   "       ostrelan help\n"
			   "\n"
			   "  info  loads the CT plug-in and lists its id, description, dependencies, registries\n"
			   "        and algorithm catalogue\n"
			   "  run   runs an algorithm of the catalogue on the input files (--in, repeatable) with\n"
			   "        the given settings and saves its output (--out)\n";
	}
}
