#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

/// Runs the built command-line host in the tests of its behaviour.
namespace Ostrelan::AppTest
{
	inline const std::string kApp = std::string(OSTRELAN_BINARY_DIR) + "/bin/ostrelan";

	struct Outcome
	{
		int exitCode = -1;
		std::string out;
		std::string err;
	};

	inline std::string readFile(const std::string& path)
	{
		std::ifstream in(path);
		return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}

	/// Runs a shell command line, capturing its standard output and error in files named by `stem`.
	inline Outcome runShell(const std::string& command, const std::string& stem)
	{
		const std::string out = stem + ".out";
		const std::string err = stem + ".err";
		const int status = std::system((command + " >" + out + " 2>" + err).c_str());
		Outcome o;
		o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		o.out = readFile(out);
		o.err = readFile(err);
		return o;
	}
}
