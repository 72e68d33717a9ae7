#pragma once

#include <string>
#include <vector>

namespace Ostrelan::ML
{
	/// Checks the zip archive that holds a TorchScript model before the engine reads it: the end record
	/// (zip64 records too), the central directory, every entry's local header and data lying inside the
	/// file, and every entry's CRC-32 over its data (stored entries as they are, deflated ones inflated).
	/// False with the cause in `error` at the first fault.
	///
	/// The check finds corruption (truncated or damaged files), not intent: a model file is code that the
	/// engine runs, and an archive with valid checksums may still hold anything.
	bool checkModelArchive(const std::vector<char>& bytes, std::string& error);
}
