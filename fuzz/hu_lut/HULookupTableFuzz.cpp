// The Hounsfield LUT file: parse, check that the pairs read back the same when written again, then run
// the calibration with the file on a small volume, with linear and with spline interpolation.

#include "fuzz/common/FuzzSupport.h"
#include "ct/processing/HUCalibrationAlgorithm.h"
#include "ct/processing/HULookupTable.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	const std::string text(Fuzz::bytesOf(data, size));
	const auto pairs = CT::HULookupTable::parse(text);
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

	const std::string path = Fuzz::writeScratchFile("lut.txt", text);
	auto image = std::make_unique<TypedImage<float>>(6, 1, 1);
	const float values[] = {-1e30f, -1.f, 0.f, 0.5f, 3.f, 1e30f};
	std::copy(values, values + 6, image->pointer());
	SharedImageSet volume{std::unique_ptr<MemImage>(std::move(image))};
	for (bool spline : {false, true})
	{
		CT::HUCalibrationAlgorithm hu(volume);
		hu.p_lutFile = path;
		hu.p_useSplineInterp = spline;
		hu.compute();
		const bool enough = pairs.size() >= 2;
		if ((hu.status() == Algorithm::Success) != enough || hu.takeOutput().empty() == enough)
			std::abort();
	}
	return 0;
}
