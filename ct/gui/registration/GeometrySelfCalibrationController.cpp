/*
 * Builds the self-calibration panel on the shared search panel and forwards its reset to the
 * algorithm.
 */
#include "ct/gui/registration/GeometrySelfCalibrationController.h"

#include "ct/registration/GeometrySelfCalibration.h"

namespace Ostrelan::CT
{
	GeometrySelfCalibrationController::GeometrySelfCalibrationController(GeometrySelfCalibration* algorithm)
		: DecoratorSearchController(algorithm, {"selfCalibrationCompute", "Reset geometry", "resetGeometry",
												  "CT.GeometrySelfCalibration.Controller", "self-calibration"})
		, m_selfCalibration(algorithm)
	{
	}

	GeometrySelfCalibrationController::~GeometrySelfCalibrationController() = default;

	void GeometrySelfCalibrationController::resetGeometry()
	{
		if (!m_selfCalibration)
			return;
		m_selfCalibration->resetGeometry();
		// Comes after the reset so that what is drawn reflects the geometry just put back.
		refreshDisplay();
	}
}
