#include "ct/calibration/ConeBeamCalibration.h"

namespace Ostrelan::CT
{
	// Placeholder until the calibration run exists: it never succeeds.
	bool ConeBeamCalibration::run(Progress* /*progress*/) { return false; }
}
