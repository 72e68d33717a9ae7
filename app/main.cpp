// ostrelan: the command-line host. It loads the CT plug-in through the host's plug-in manager, as the
// full host application does, lists what the plug-in offers and runs its algorithms on files.

#include "app/CommandLine.h"
#include "app/Commands.h"
#include "app/PluginHost.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
	using namespace Ostrelan::App;
	const std::vector<std::string> args(argv + 1, argv + argc);
	const ParseResult parsed = parseCommandLine(args);
	if (!parsed.command)
	{
		std::cerr << "ostrelan: " << parsed.error << "\n" << usage();
		return 2;
	}
	const Command& command = *parsed.command;
	if (command.kind == Command::Help)
	{
		std::cout << usage();
		return 0;
	}

	PluginHost host;
	if (!host.loadPlugin())
	{
		std::cerr << "ostrelan: " << host.error() << "\n";
		return 1;
	}
	if (command.kind == Command::Info)
		return runInfo(host, std::cout);
	return runAlgorithm(host, command, std::cout, std::cerr);
}
