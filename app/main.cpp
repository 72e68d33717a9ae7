// ostrelan: the command-line host. It loads the CT plug-in through the host's plug-in manager, as the
// full host application does, lists what the plug-in offers and runs its algorithms on files.

#include "app/CommandLine.h"
#include "app/Commands.h"
#include "app/Describe.h"
#include "app/Export.h"
#include "app/PluginHost.h"
#include "app/RunCommand.h"
#include "host/core/LeakCheck.h"

#include <csignal>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
	extern "C" void onInterrupt(int)
	{
		// The first Ctrl-C asks the running algorithm to stop at its next cancellation point; a second
		// one ends the process as usual.
		Ostrelan::App::requestCancel();
		std::signal(SIGINT, SIG_DFL);
	}

	int run(int argc, char** argv)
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

		// Every other command reads or writes native data files, whose cone-beam blocks the plug-in handles.
		PluginHost host;
		if (!host.loadPlugin())
		{
			std::cerr << "ostrelan: " << host.error() << "\n";
			return 1;
		}
		switch (command.kind)
		{
		case Command::Info: return runInfo(host, std::cout);
		case Command::Slices: return runSlices(command, std::cout, std::cerr);
		case Command::Compare: return runCompare(command, std::cout, std::cerr);
		case Command::Describe: return runDescribe(command, std::cout, std::cerr);
		case Command::Export: return runExport(command, std::cout, std::cerr);
		default: break;
		}
		std::signal(SIGINT, onInterrupt);
		return runAlgorithm(host, command, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0);
	}
}

int main(int argc, char** argv)
{
	const int result = run(argc, argv);
	// The plug-in and everything it loaded are gone here.
	Ostrelan::checkLeaksNow();
	return result;
}
