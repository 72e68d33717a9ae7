#pragma once

#include <iosfwd>

namespace Ostrelan
{
	class Algorithm;
}

namespace Ostrelan::App
{
	struct Command;
	struct Step;

	/// Runs the steps of a `run` command through the host's algorithm catalogue: loads the inputs, finds
	/// and creates each algorithm, applies and checks its settings, computes with a progress bar on
	/// `err`, and saves what each step produced (its outputs and the inputs it changed; every input with
	/// --keep-inputs) as a native data file or, for one image set, as NRRD or MetaImage. With
	/// --write-settings it writes the settings file instead of running. Returns the process exit code: 0
	/// on success, 2 for a setting the algorithm does not take (before the step computes), 1 on any other
	/// failure (with a message naming the problem on `err`). An output file is only ever replaced by a
	/// complete new file.
	int runSteps(const Command& command, std::ostream& out, std::ostream& err, bool interactive);

	/// Names on `err` the values of the step's settings file that a key=value setting given after the file
	/// replaced (a geometry preset sets the frame size and count), once the step's settings are applied.
	void noteReplacedFileSettings(const Algorithm& algorithm, const Step& step, std::ostream& err);

	/// Asks a running `run` command to stop at its next cancellation point (for SIGINT).
	void requestCancel();
}
