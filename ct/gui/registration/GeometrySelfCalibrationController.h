#pragma once

#include "ct/gui/AlgorithmReconstructionDecoratorController.h"

class QPushButton;

namespace Ostrelan::CT
{
	class GeometrySelfCalibration;

	/// The panel of the geometry self-calibration: the reconstruction decorator panel (the algorithm's
	/// settings, the embedded reconstruction's panel) with two buttons after the settings: "Compute" runs
	/// the calibration (its result is the projections' changed geometry; nothing joins the history or the
	/// data model) and "Reset geometry" puts back the geometry the algorithm saved when it was made.
	class GeometrySelfCalibrationController : public AlgorithmReconstructionDecoratorController
	{
	public:
		explicit GeometrySelfCalibrationController(GeometrySelfCalibration* algorithm);
		~GeometrySelfCalibrationController() override;

		void init() override;

		QPushButton* runButton() const { return m_compute; }
		QPushButton* resetButton() const { return m_reset; }

		/// What the two buttons do; the status of the run.
		int computeCalibration();
		void resetGeometry();

	private:
		GeometrySelfCalibration* m_selfCalibration = nullptr;
		QPushButton* m_compute = nullptr;
		QPushButton* m_reset = nullptr;
	};
}
