// ostrelan: the command-line host. It loads the CT plug-in through the host's plug-in manager, as the
// full host application does, lists what the plug-in offers and runs its algorithms on files.

#include "app/CommandLine.h"
#include "app/Commands.h"
#include "app/Describe.h"
#include "app/ExitCode.h"
#include "app/Export.h"
#include "app/PluginHost.h"
#include "app/RunCommand.h"
#include "host/core/LeakCheck.h"
#include "host/core/TemporaryFile.h"

#include <csignal>
#include <initializer_list>
#include <iostream>
#include <string>
#include <signal.h>
#include <unistd.h>
#include <vector>

namespace
{
	/// For the signals that end the process and that it may catch: a save they stop removes its
	/// temporary, then the process ends as the signal's default would end it.
	extern "C" void onEndingSignal(int number)
	{
		Ostrelan::Filesystem::removeTemporaryFiles();
		std::signal(number, SIG_DFL);
		std::raise(number);
	}

	extern "C" void onInterrupt(int)
	{
		// The first Ctrl-C or SIGTERM asks the running algorithm to stop at its next cancellation point; a
		// second one of either ends the process (a save under way removes its temporary first).
		Ostrelan::App::requestCancel();
		std::signal(SIGINT, onEndingSignal);
		std::signal(SIGTERM, onEndingSignal);
	}

	/// Catches the signals with `handler`; one ignored when the process started (nohup, a shell's
	/// trap '') stays ignored.
	void catchSignals(void (*handler)(int), std::initializer_list<int> signals)
	{
		for (const int s : signals)
		{
			struct sigaction current = {};
			if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
				continue;
			struct sigaction action = {};
			action.sa_handler = handler;
			sigemptyset(&action.sa_mask);
			action.sa_flags = SA_RESTART;
			::sigaction(s, &action, nullptr);
		}
	}

	int run(int argc, char** argv)
	{
		using namespace Ostrelan::App;
		const std::vector<std::string> args(argv + 1, argv + argc);
		const ParseResult parsed = parseCommandLine(args);
		if (!parsed.command)
		{
			std::cerr << "ostrelan: " << parsed.error << "\n" << usage();
			return Exit::RefusedArgument;
		}
		const Command& command = *parsed.command;
		if (command.kind == Command::Help)
		{
			std::cout << usage();
			return Exit::Success;
		}

		catchSignals(onEndingSignal, {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGXCPU, SIGXFSZ, SIGUSR1, SIGUSR2});
		// Every other command reads or writes native data files, whose cone-beam blocks the plug-in handles.
		PluginHost host;
		if (!host.loadPlugin())
		{
			std::cerr << "ostrelan: " << host.error() << "\n";
			return Exit::FailedStep;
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
		catchSignals(onInterrupt, {SIGINT, SIGTERM});
		const int status = runAlgorithm(host, command, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0);
		// A failed run can leave draws queued that nothing will read (frames too large to save, say):
		// destroying the context would run them all first, so the process ends without waiting for them.
		if (status != Ostrelan::App::Exit::Success)
			host.dropPendingGpuWork();
		return status;
	}
}

int main(int argc, char** argv)
{
	const int result = run(argc, argv);
	// The plug-in and everything it loaded are gone here.
	Ostrelan::checkLeaksNow();
	return result;
}
