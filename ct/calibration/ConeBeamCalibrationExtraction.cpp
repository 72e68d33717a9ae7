#include "ct/calibration/ConeBeamCalibration.h"

namespace Ostrelan::CT
{
	// Placeholder until the marker extraction exists: no frame is processed.
	bool ConeBeamCalibration::extractPoints(int /*frame*/) { return false; }
}
