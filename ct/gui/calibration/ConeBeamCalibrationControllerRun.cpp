#include "ct/gui/calibration/CalibrationRun.h"
#include "ct/gui/calibration/ConeBeamCalibrationController.h"

// The calibration run, its display and the saving of results live in CalibrationRun.
namespace Ostrelan::CT
{
	void ConeBeamCalibrationController::onCalibrate() { CalibrationRun(*this).calibrate(); }

	void ConeBeamCalibrationController::onRunAll() { CalibrationRun(*this).runAll(); }

	void ConeBeamCalibrationController::onSaveCalibration() { CalibrationRun(*this).saveCalibration(); }
}
