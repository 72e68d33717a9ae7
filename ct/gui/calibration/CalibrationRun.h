#pragma once

#include "ct/calibration/ConeBeamCalibration.h"

#include <vector>

namespace Ostrelan
{
	class InteractiveView;
}

namespace Ostrelan::CT
{
	class ConeBeamCalibrationController;
	class GeometryLabelOverlay;

	/// The calibration run of the marker calibration panel: the run of the algorithm on the panel's
	/// tracked points with the options the panel hands it, the device summary, the calibrated geometry
	/// with numbered labels and the trajectory circle in the panel's geometry view, the comparison with
	/// the phantom, the trajectory analysis with its two deviation plots, the one-button chain from
	/// extraction to saving, and saving the results into a chosen folder. Lives on the panel's stack for
	/// one action; it borrows the panel.
	class CalibrationRun
	{
	public:
		/// Log category of every message of the run.
		static constexpr const char* kCategory = "CT.Calibration.Controller";

		explicit CalibrationRun(ConeBeamCalibrationController& panel);

		/// Runs the calibration; true when the algorithm's run succeeded.
		bool runCalibration();
		/// Fills and shows the deviation plots from the results the algorithm holds (nothing without poses
		/// or when a circle cannot be fitted).
		void analyzeTrajectory();
		/// `runCalibration`, then `analyzeTrajectory` whatever the run returned.
		void calibrate();
		/// Extraction and tracking when there are no tracks yet, saving of points and phantom, the run,
		/// the analysis and, after a successful run only, saving of the calibration. An extraction that
		/// finds no marker in any frame ends the chain there: nothing is tracked or saved.
		void runAll();
		/// Asks for a folder and saves the calibration there.
		void saveCalibration();

		/// The number of tracks in the lists: the largest track id plus 1 (0 when no point has a track).
		static int trackCount(const std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points);
		/// The overlay that paints the run's labels over the geometry view (null before the first run).
		static GeometryLabelOverlay* labelOverlay(const InteractiveView* geometryView);
		/// The panel's 14 device check boxes in the order of the algorithm's parameter mask.
		static const char* const kDeviceCheckBoxes[14];

	private:
		std::vector<bool> deviceParameterMask() const;
		/// Whether the panel's lists hold a point; otherwise says so (log and box) and returns false.
		bool markersFound();
		void showRunInGeometryView(const std::vector<Eigen::Vector3d>& nominal, const std::vector<Eigen::Vector3d>& nominalCopy);

		ConeBeamCalibrationController& m_panel;
	};
}
