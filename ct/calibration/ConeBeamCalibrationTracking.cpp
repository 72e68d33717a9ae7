#include "ct/calibration/ConeBeamCalibration.h"

namespace Ostrelan::CT
{
	// Placeholder until the tracking exists: no track is found.
	int ConeBeamCalibration::trackPoints() { return 0; }
}
