// The single-shot INI tracker file: a refused file leaves the legacy geometry exactly as it was; an
// accepted one adds one finite projection and model-view matrix and a finite rotation centre.

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/io/ProjectionMatrixFiles.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/core/Filesystem.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	const Filesystem::File file(Fuzz::writeScratchFile("tracker.dat", Fuzz::bytesOf(data, size)));
	CT::ConeBeamGeometry geometry;
	geometry.m_pars[2] = 7.0;
	geometry.m_isoMatRotCtr = Eigen::Vector3d(1.0, 2.0, 3.0);
	const CT::ConeBeamGeometry before = geometry;
	if (!CT::readIniGeometryFile(file, geometry, 64, 48))
	{
		if (geometry.m_pars != before.m_pars || !geometry.m_projMatrices.empty() ||
			!geometry.m_modelViewMatrices.empty() || geometry.m_isoMatRotCtr != before.m_isoMatRotCtr)
			std::abort();
		return 0;
	}
	if (geometry.m_projMatrices.size() != 1 || geometry.m_modelViewMatrices.size() != 1 ||
		!geometry.m_projMatrices[0].allFinite() || !geometry.m_modelViewMatrices[0].allFinite() ||
		!geometry.m_isoMatRotCtr.allFinite() || !(geometry.m_pars[2] > 0.0))
		std::abort();
	return 0;
}
