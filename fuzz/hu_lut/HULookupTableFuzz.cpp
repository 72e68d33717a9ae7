// The Hounsfield LUT file: read it from memory and as a file, check that both give the same pairs, that
// every number is finite and that the pairs read back the same when written again.

#include "fuzz/common/FuzzSupport.h"
#include "ct/processing/HULookupTable.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	const std::string text(Fuzz::bytesOf(data, size));
	const auto pairs = CT::HULookupTable::parse(text);
	if (CT::HULookupTable::load(Fuzz::writeScratchFile("lut.txt", text)) != pairs)
		std::abort();
	std::ostringstream written;
	written.precision(17);
	for (const auto& [value, hu] : pairs)
	{
		if (!std::isfinite(value) || !std::isfinite(hu))
			std::abort();
		written << value << ' ' << hu << '\n';
	}
	if (CT::HULookupTable::parse(written.str()) != pairs)
		std::abort();
	return 0;
}
