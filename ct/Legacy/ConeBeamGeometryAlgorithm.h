#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"

namespace Ostrelan::CT
{
	class ConeBeamGeometry;

	/// Editor of a bare legacy geometry: carries the detector size and frame count ("width", "height",
	/// "frames") that go with the geometry, for the geometry's controls. `compute` changes nothing.
	class ConeBeamGeometryAlgorithm : public Algorithm
	{
	public:
		explicit ConeBeamGeometryAlgorithm(ConeBeamGeometry& geometry);
		~ConeBeamGeometryAlgorithm() override;

		void compute() override {}
		ConeBeamGeometry& geometry() const { return m_geometry; }

		Parameter<int> p_width{"width", 0, this};
		Parameter<int> p_height{"height", 0, this};
		Parameter<int> p_frames{"frames", 0, this};

	private:
		ConeBeamGeometry& m_geometry;
	};
}
