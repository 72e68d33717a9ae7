// The marker calibration's text files: the bytes are read once as a phantom file and once as a points
// file. Refusals are fine; what loads must save, load back and save again to the same text (the files
// keep six significant digits, so the first save fixes every number).

#include "fuzz/common/FuzzSupport.h"
#include "ct/calibration/PhantomFiles.h"

#include <cstdlib>
#include <sstream>

namespace
{
	using namespace Ostrelan;
	using namespace Ostrelan::CT;

	void phantomRoundTrip(const std::string& path)
	{
		std::vector<Eigen::Vector3d> markers;
		if (!PhantomFiles::readPhantom(path, markers))
			return;
		if (markers.empty() || markers.size() > 9999)
			std::abort();
		std::ostringstream first;
		PhantomFiles::writePhantom(first, markers);
		std::vector<Eigen::Vector3d> again;
		if (!PhantomFiles::readPhantom(Fuzz::writeScratchFile("phantom-again.txt", first.str()), again) ||
			again.size() != markers.size())
			std::abort();
		std::ostringstream second;
		PhantomFiles::writePhantom(second, again);
		if (second.str() != first.str())
			std::abort();
	}

	void pointsRoundTrip(const std::string& path)
	{
		PhantomFiles::PointLists lists;
		if (!PhantomFiles::readPoints(path, lists))
			return;
		PhantomFiles::sortByTrack(lists);
		std::ostringstream first;
		PhantomFiles::writePoints(first, lists);
		PhantomFiles::PointLists again;
		if (!PhantomFiles::readPoints(Fuzz::writeScratchFile("points-again.txt", first.str()), again) ||
			again.size() != lists.size())
			std::abort();
		PhantomFiles::sortByTrack(again);
		for (size_t f = 0; f < lists.size(); ++f)
			if (again[f].size() != lists[f].size())
				std::abort();
		std::ostringstream second;
		PhantomFiles::writePoints(second, again);
		if (second.str() != first.str())
			std::abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	Fuzz::quietLogs();
	const std::string path = Fuzz::writeScratchFile("input.txt", Fuzz::bytesOf(data, size));
	phantomRoundTrip(path);
	pointsRoundTrip(path);
	return 0;
}
