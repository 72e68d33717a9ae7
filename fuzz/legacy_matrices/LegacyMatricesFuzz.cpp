// The legacy matrix files ("P_CV.txt", "P_GL.txt", "IsoMatrices.txt") through
// ConeBeamGeometry::loadMatrices. The first byte chooses the format, the next two the image width and
// height (1 to 256 pixels); the rest is the file. A failed load must leave the geometry as it was.

#include "ct/Legacy/ConeBeamGeometry.h"
#include "fuzz/common/FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	using namespace Ostrelan::CT;
	Fuzz::quietLogs();
	if (size < 3)
		return 0;
	const auto format = ConeBeamGeometry::MatrixSerializationFormat(data[0] % 3);
	const int width = 1 + data[1], height = 1 + data[2];
	const std::string path = Fuzz::writeScratchFile("matrices.txt", Fuzz::bytesOf(data + 3, size - 3));

	ConeBeamGeometry g;
	g.m_pars = {1200, 800, 400, 300, 12, 1.5, 3, -2, 0, 5, -4, 7, 2, -3, 40, 200, 1};
	const ConeBeamGeometry before = g;
	if (!g.loadMatrices(path, width, height, format))
	{
		if (g.m_pars != before.m_pars || g.m_projMatrices != before.m_projMatrices ||
			g.m_modelViewMatrices != before.m_modelViewMatrices || g.m_frameIsoMatrices != before.m_frameIsoMatrices)
			std::abort();
		return 0;
	}
	// What loaded can be saved again.
	const int frames = int(format == ConeBeamGeometry::IsoMatrices ? g.m_frameIsoMatrices.size() : g.m_projMatrices.size());
	g.saveMatrices(Fuzz::scratchFolder(), frames, width, height, "saved.txt", format);
	return 0;
}
