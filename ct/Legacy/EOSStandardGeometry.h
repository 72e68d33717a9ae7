#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"

namespace Ostrelan::CT::SpecificProjectionGeometries::EOS
{
	/// The fixed two-frame legacy geometry of the EOS biplanar system: two orthogonal fan-beam views of
	/// a standing patient, the detector height given by the number of image rows times the vertical
	/// pixel spacing (mm). The arguments are not checked (0 rows give a detector of height 0).
	ConeBeamGeometry standardGeometry(int rows, double rowPitch);
}
