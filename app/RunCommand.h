#pragma once

#include <iosfwd>

namespace Ostrelan::App
{
	struct Command;

	/// Runs the steps of a `run` command through the host's algorithm catalogue: loads the inputs, finds
	/// and creates each algorithm, applies its settings, computes with a progress bar on `err`, and
	/// saves the outputs. Returns the process exit code: 0 on success, 1 on any failure (with a message
	/// naming the problem on `err`). An output file is only ever replaced by a complete new file.
	int runSteps(const Command& command, std::ostream& out, std::ostream& err, bool interactive);

	/// Asks a running `run` command to stop at its next cancellation point (for SIGINT).
	void requestCancel();
}
