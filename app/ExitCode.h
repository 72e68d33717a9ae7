#pragma once

namespace Ostrelan::App
{
	/// The exit status of every command of the program.
	namespace Exit
	{
		/// The command did what it was asked.
		constexpr int Success = 0;
		/// The work could not be done: an input that does not load, a step that failed or was cancelled, an
		/// output that cannot be written.
		constexpr int FailedStep = 1;
		/// An argument was refused before any work began: a command line that does not parse, an unknown
		/// setting, a value that does not read as its setting's type, lies outside its range or is refused by
		/// the algorithm, an output form or a chain that cannot be written as asked.
		constexpr int RefusedArgument = 2;
	}
}
