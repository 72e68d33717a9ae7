/*
 * Binds the algorithm to a geometry it only references, so that geometry must outlive it.
 */
#include "ct/Legacy/ConeBeamGeometryAlgorithm.h"

#include "ct/Legacy/ConeBeamGeometry.h"

namespace Ostrelan::CT
{
	ConeBeamGeometryAlgorithm::ConeBeamGeometryAlgorithm(ConeBeamGeometry& geometry)
		: m_geometry(geometry)
	{
	}

	ConeBeamGeometryAlgorithm::~ConeBeamGeometryAlgorithm() = default;
}
