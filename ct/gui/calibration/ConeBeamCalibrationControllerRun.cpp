#include "ct/gui/calibration/CalibrationRun.h"
#include "ct/gui/calibration/ConeBeamCalibrationController.h"

#include "host/gui/MainWindowBase.h"
#include "host/lib/Progress.h"

// The calibration run, its display and the saving of results live in CalibrationRun.
namespace Ostrelan::CT
{
	void ConeBeamCalibrationController::onCalibrate() { CalibrationRun(*this).calibrate(); }

	void ConeBeamCalibrationController::onRunAll() { CalibrationRun(*this).runAll(); }

	void ConeBeamCalibrationController::onSaveCalibration() { CalibrationRun(*this).saveCalibration(); }

	int ConeBeamCalibrationController::runInWindow(const QString& what, const std::function<int()>& work)
	{
		if (!mainWindow())
			return work();
		// The panel's actions are steps of one calibration: none of them hands data over or joins the
		// history on its own.
		// The run hands the algorithm the window's progress; what it reported to before comes back.
		Progress* before = m_alg->progress();
		const int status = mainWindow()->runAlgorithm(m_alg, MainWindowBase::RunOptions::step(what), work);
		m_alg->setProgress(before);
		return status;
	}
}
