// The single-shot INI tracker file (".dat") through ConeBeamGeometry::loadMatrices. The first two bytes
// choose the image width and height (1 to 256 pixels); the rest is the file. A failed load must leave
// the geometry as it was.

#include "ct/Legacy/ConeBeamGeometry.h"
#include "fuzz/common/FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	using namespace Ostrelan::CT;
	Fuzz::quietLogs();
	if (size < 2)
		return 0;
	const int width = 1 + data[0], height = 1 + data[1];
	const std::string path = Fuzz::writeScratchFile("tracker.dat", Fuzz::bytesOf(data + 2, size - 2));

	ConeBeamGeometry g;
	const ConeBeamGeometry before = g;
	if (!g.loadMatrices(path, width, height, ConeBeamGeometry::IniFormat))
	{
		if (g.m_pars != before.m_pars || g.m_projMatrices != before.m_projMatrices ||
			g.m_modelViewMatrices != before.m_modelViewMatrices || g.m_isoMatRotCtr != before.m_isoMatRotCtr)
			std::abort();
	}
	return 0;
}
