#pragma once

#include "ct/gui/DecoratorSearchController.h"

namespace Ostrelan::CT
{
	class GeometrySelfCalibration;

	/// The panel of the geometry self-calibration: the reconstruction decorator panel (the algorithm's
	/// settings, the embedded reconstruction's panel) with two buttons after the settings: "Compute" runs
	/// the calibration (its result is the projections' changed geometry; nothing joins the history or the
	/// data model) and "Reset geometry" puts back the geometry the algorithm saved when it was made.
	class GeometrySelfCalibrationController : public DecoratorSearchController
	{
	public:
		explicit GeometrySelfCalibrationController(GeometrySelfCalibration* algorithm);
		~GeometrySelfCalibrationController() override;

		/// What the two buttons do; the status of the run.
		int computeCalibration() { return runSearch(); }
		void resetGeometry();

	private:
		void reset() override { resetGeometry(); }

		GeometrySelfCalibration* m_selfCalibration = nullptr;
	};
}
