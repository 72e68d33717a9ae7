// The "parameters.xml" of a reconstruction folder. The bytes become the parameter file of an acquisition
// folder that holds two raw frames of 16 × 8 16-bit pixels; the catalogue's loader reads the folder (without
// the worker pool, so that each input stays fast). A load that reports success must hand out a set with
// frames.

#include "ct/io/ConeBeamReconLoaderExtra.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	using namespace Ostrelan::CT;
	Fuzz::quietLogs();
	const std::string folder = Fuzz::scratchFolder() + "/recon/scan";
	std::filesystem::create_directories(folder);
	const std::string frame(16 * 8 * 2, '\x11');
	Fuzz::writeScratchFile("recon/scan/frame_000.raw", frame);
	Fuzz::writeScratchFile("recon/scan/frame_001.raw", frame);
	Fuzz::writeScratchFile("recon/scan/parameters.xml", Fuzz::bytesOf(data, size));

	ConeBeamReconLoaderExtra loader;
	loader.setPreProcessingEnabled(false);
	loader.setLocation(folder);
	loader.compute();
	OwningDataList out = loader.takeOutput();
	if (loader.status() == Algorithm::Success)
	{
		auto* set = dynamic_cast<SharedImageSet*>(out.get(0));
		if (!set || set->size() == 0)
			std::abort();
	}
	return 0;
}
