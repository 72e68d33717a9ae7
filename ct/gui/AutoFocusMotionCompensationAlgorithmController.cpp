/*
 * Ties the shared search panel to the motion compensation: the constructor hands the base the
 * algorithm and its texts, and resetTrajectory clears the motion and then refreshes the display.
 */
#include "ct/gui/AutoFocusMotionCompensationAlgorithmController.h"

#include "ct/reconstruction/decorators/autofocus/AutoFocusMotionCompensationAlgorithm.h"

namespace Ostrelan::CT
{
	AutoFocusMotionCompensationAlgorithmController::AutoFocusMotionCompensationAlgorithmController(
		AutoFocusMotionCompensationAlgorithm* algorithm)
		: DecoratorSearchController(algorithm, {"autoFocusCompute", "Reset trajectory", "resetTrajectory",
												  "CT.AutoFocusMotionCompensation.Controller", "motion compensation"})
		, m_autoFocus(algorithm)
	{
	}

	AutoFocusMotionCompensationAlgorithmController::~AutoFocusMotionCompensationAlgorithmController() = default;

	void AutoFocusMotionCompensationAlgorithmController::resetTrajectory()
	{
		// Without an algorithm the reset does nothing, not even a refresh.
		if (!m_autoFocus)
			return;
		m_autoFocus->resetTrajectory();
		refreshDisplay();
	}
}
