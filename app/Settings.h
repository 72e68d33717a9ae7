#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Algorithm;
	class LogRecorder;
	class ParameterBase;
	class Properties;
}

namespace Ostrelan::App
{
	struct Step;

	/// What an algorithm whose settings are applied was made on: the step's real inputs, or stand-ins for
	/// inputs still to come (a later step's of a chain, or those of `describe` and `--write-settings` without
	/// files). Against stand-ins an end of a range that the inputs set is not held (a subset size up to the
	/// number of frames): the stand-ins' three frames say nothing of the real ones.
	enum class MadeOn
	{
		RealInputs,
		StandIns
	};

	/// Applies the step's settings file and then its key=value settings to the algorithm, checking each:
	/// the key must be one the algorithm knows, the value must pass its description's check
	/// (`ParameterDescription::check`: the setting's type, an enumeration's names, yes/no words, NaN,
	/// infinity and the range), and the algorithm must keep the value (an algorithm refuses a value by
	/// keeping its old one, so a setting that reads back different was refused). Returns `Exit::Success`,
	/// or `Exit::RefusedArgument` with the reason on `err`.
	int applySettings(Algorithm& algorithm, const std::string& id, const Step& step, std::ostream& err,
					  MadeOn madeOn = MadeOn::RealInputs);

	/// The reason an algorithm logged for a refusal or a failure, to print in the message itself (the log's
	/// console output may be held back): the last error recorded, else the last warning, without its full
	/// stop; empty when it logged none.
	std::string loggedReason(const LogRecorder& recorder);

	/// Removes from `tree` every block whose content follows the inputs: a block that `algorithm` (its
	/// configuration) or the tree itself marks with the attribute "from-inputs" (an X-ray registration's
	/// blocks of its shots, its history), and every block named like one of them up to a trailing number
	/// ("Shot4" beside a marked "Shot0"). Made on stand-ins, an algorithm neither reads nor writes them: they
	/// are checked on the real inputs. Returns the key paths of the values removed.
	std::vector<std::string> dropInputBlocks(Properties& tree, const Properties& algorithm);

	/// The algorithm's typed parameters.
	std::vector<const ParameterBase*> typedParameters(const Algorithm& algorithm);
}
