#include "ct/gui/calibration/ConeBeamCalibrationController.h"

// The calibration run, its geometry view and plots, and the saving of the results are built on these
// three slots; until then the buttons do nothing.
namespace Ostrelan::CT
{
	void ConeBeamCalibrationController::onCalibrate() {}

	void ConeBeamCalibrationController::onRunAll() {}

	void ConeBeamCalibrationController::onSaveCalibration() {}
}
