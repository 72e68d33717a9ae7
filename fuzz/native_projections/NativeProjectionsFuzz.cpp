// The native-file projection loader: the bytes are the data file. Loading with frame skip 1 never touches the
// base's target and stores at most one matrix of each kind per loaded frame of the last projection set.

#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ProjectionOstrelanFileLoader.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/lib/SharedImageSet.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	using namespace Ostrelan::CT;
	Fuzz::quietLogs();
	const std::string path = Fuzz::writeScratchFile("acquisition.ost", Fuzz::bytesOf(data, size));
	SharedImageSet unused;
	ProjectionOstrelanFileLoader loader(unused);
	loader.setFileName(path);
	loader.open();
	SharedImageSet target;
	loader.setFrameTarget(&target);
	loader.load(1);
	if (unused.size() != 0 || loader.frameCount() < 0)
		std::abort();
	if (const auto* metadata = target.components().get<ConeBeamMetadata>())
	{
		const size_t loadable = size_t(loader.frameCount() + 1) / 2;
		if (metadata->geometry().m_projMatrices.size() > loadable || metadata->geometry().m_modelViewMatrices.size() > loadable)
			std::abort();
	}
	return 0;
}
