#include "ct/plugin/CTAlgorithmFactory.h"

#include "ct/data/GeometryAlgorithm.h"

namespace Ostrelan::CT
{
	// The entries keep the catalogue's fixed order; an algorithm joins at its place in that order when
	// its class comes into being.
	CTAlgorithmFactory::CTAlgorithmFactory()
		: AlgorithmFactory("CT", true)
	{
		registerAlgorithm<GeometryAlgorithm>("ConeBeamGeometryAlgorithm", "CT;Geometry", 0);
	}

	CTAlgorithmFactory::~CTAlgorithmFactory() = default;
}
