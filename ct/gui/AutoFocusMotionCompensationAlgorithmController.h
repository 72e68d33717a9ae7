#pragma once

#include "ct/gui/DecoratorSearchController.h"

namespace Ostrelan::CT
{
	class AutoFocusMotionCompensationAlgorithm;

	/// The panel of the auto-focus motion compensation: the reconstruction decorator panel (the algorithm's
	/// settings, the embedded reconstruction's panel) with two buttons after the settings: "Compute" runs
	/// the motion search (its result is the projections' corrected geometry; nothing joins the history or
	/// the data model; a failure shows in the status bar and the log) and "Reset trajectory" takes every
	/// frame's motion back to none.
	class AutoFocusMotionCompensationAlgorithmController : public DecoratorSearchController
	{
	public:
		explicit AutoFocusMotionCompensationAlgorithmController(AutoFocusMotionCompensationAlgorithm* algorithm);
		~AutoFocusMotionCompensationAlgorithmController() override;

		/// What the two buttons do; the status of the run.
		int computeMotion() { return runSearch(); }
		void resetTrajectory();

	private:
		void reset() override { resetTrajectory(); }

		AutoFocusMotionCompensationAlgorithm* m_autoFocus = nullptr;
	};
}
