#pragma once

#include "app/CommandLine.h"

#include <iosfwd>

namespace Ostrelan::App
{
	class PluginHost;

	/// Prints the loaded plug-in: id, description, dependencies, the registries it filled and the
	/// algorithm catalogue. Returns the exit code.
	int runInfo(const PluginHost& host, std::ostream& out);

	/// Runs an algorithm of the catalogue by id. Returns the exit code; errors go to err.
	int runAlgorithm(const PluginHost& host, const Command& command, std::ostream& out, std::ostream& err);
}
