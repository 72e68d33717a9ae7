#pragma once

// Internal to the DICOM layer: the one error check of a list of declared elements.

#include <string>
#include <vector>

namespace Ostrelan::Dicom
{
	class ElementBase;
	class ErrorRecorder;
}

namespace Ostrelan::Dicom::detail
{
	/// Records code 1 for each mandatory element that is missing (unless skipMissing) and code 2 for each
	/// present element whose value is not valid, each message followed by `suffix`. A sequence with items
	/// checks its items itself.
	void checkElements(const std::vector<ElementBase*>& elements, bool skipMissing, ErrorRecorder& recorder,
					   const std::string& suffix = "");
}
