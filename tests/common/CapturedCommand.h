#pragma once

// Runs a shell command for a test and keeps what it printed (standard output and error together).

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace Ostrelan::TestSupport
{
	/// The command's exit code, or −1 when it could not be started or did not exit normally.
	inline int runCaptured(const std::string& command, std::string& output)
	{
		output.clear();
		FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
		if (!pipe)
			return -1;
		char buffer[4096];
		while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
			output.append(buffer, n);
		const int status = ::pclose(pipe);
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}
}
