#pragma once

#include "ct/gui/AlgorithmReconstructionDecoratorController.h"

class QPushButton;

namespace Ostrelan::CT
{
	class AutoFocusMotionCompensationAlgorithm;

	/// The panel of the auto-focus motion compensation: the reconstruction decorator panel (the algorithm's
	/// settings, the embedded reconstruction's panel) with two buttons after the settings: "Compute" runs
	/// the motion search (its result is the projections' corrected geometry; nothing joins the history or
	/// the data model; a failure shows in the status bar and the log) and "Reset trajectory" takes every
	/// frame's motion back to none.
	class AutoFocusMotionCompensationAlgorithmController : public AlgorithmReconstructionDecoratorController
	{
	public:
		explicit AutoFocusMotionCompensationAlgorithmController(AutoFocusMotionCompensationAlgorithm* algorithm);
		~AutoFocusMotionCompensationAlgorithmController() override;

		void init() override;

		QPushButton* runButton() const { return m_compute; }
		QPushButton* resetButton() const { return m_reset; }

		/// What the two buttons do; the status of the run.
		int computeMotion();
		void resetTrajectory();

	private:
		AutoFocusMotionCompensationAlgorithm* m_autoFocus = nullptr;
		QPushButton* m_compute = nullptr;
		QPushButton* m_reset = nullptr;
	};
}
