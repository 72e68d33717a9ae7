#pragma once

#include "app/CommandLine.h"

#include <iosfwd>

namespace Ostrelan::App
{
	class PluginHost;

	/// Prints the loaded plug-in: id, description, dependencies, the registries it filled and the
	/// algorithm catalogue (ids and menu paths). Returns the exit code.
	int runInfo(const PluginHost& host, std::ostream& out);

	/// Runs the steps of a `run` command through the catalogue. Returns the exit code; errors go to err,
	/// the progress bar too (redrawn in place when interactive).
	int runAlgorithm(const PluginHost& host, const Command& command, std::ostream& out, std::ostream& err,
					 bool interactive);

	/// Writes the central slices of the files' first image sets side by side into a PNG file: each row
	/// under its file name, each panel labelled with its view, zoomed by `scale`, in the grey window
	/// given (else the files' value range).
	int runSlices(const Command& command, std::ostream& out, std::ostream& err);

	/// Prints the error figures of a result against a reference volume and, with --png, draws the
	/// central difference slices with a colour bar and the line profile through the centre.
	int runCompare(const Command& command, std::ostream& out, std::ostream& err);
}
