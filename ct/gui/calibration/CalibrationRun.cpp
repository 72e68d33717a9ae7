/*
 * Drives a cone-beam calibration from the panel's marker points to its views, plots and result
 * files. The full run extracts and tracks points if there are none, compares the track count with
 * the phantom, then calibrates, analyses the trajectory and saves; the shorter entry points do
 * single stages of this. The state lives in the panel and its algorithm: the point lists exist in
 * both, so each stage that changes them on one side copies them to the other before the next stage
 * reads them.
 */
#include "ct/gui/calibration/CalibrationRun.h"

#include "ct/calibration/PointExtraction.h"
#include "ct/gui/GlGeometryView.h"
#include "ct/gui/calibration/ConeBeamCalibrationController.h"
#include "ct/gui/calibration/DialogPrompts.h"
#include "ct/gui/calibration/PanelText.h"
#include "ct/gui/calibration/AnnotationLabelOverlay.h"
#include "ct/gui/calibration/TrajectoryAnalysis.h"

#include "host/core/Log.h"
#include "host/gl/GlCircle.h"
#include "host/gl/GlPoint.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/Interaction3D.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <QCheckBox>
#include <QSpinBox>

#include <Eigen/Geometry>

#include <algorithm>
#include <filesystem>
#include <numbers>
#include <sstream>

namespace Ostrelan::CT
{
	namespace
	{
		/// A numbered label without a dot at a point of the geometry view.
		std::unique_ptr<GlPoint> label(int index, const Eigen::Vector3d& position, const Eigen::Vector3d& colour)
		{
			// The overlay skips a point unless both the object and its label are visible, so both
			// flags are set although the dot itself has size 0.
			auto point = std::make_unique<GlPoint>();
			point->setDotSize(0);
			point->setLabelText(std::to_string(index));
			point->setLabelVisible(true);
			point->setVisible(true);
			point->setPoints({position});
			point->setLabelColor(colour);
			return point;
		}

		/// Keeps the label overlay of the geometry view for as long as the view lives (a child of it).
		class LabelOverlayHolder : public QObject
		{
		public:
			LabelOverlayHolder(InteractiveView* view, const std::vector<std::unique_ptr<GlObject>>* objects)
				: QObject(view)
				, overlay(view, objects)
			{
				// The name is the key by which labelOverlay() finds the holder and by which
				// showRunInGeometryView() avoids adding a second one; all three places must use
				// the same text.
				setObjectName("calibrationRunLabels");
				view->addOverlay(&overlay);
			}
			GeometryLabelOverlay overlay;
		};

		/// The width and height of the first frame of the set (0 without one).
		std::pair<int, int> frameSize(const SharedImageSet* set)
		{
			if (!set || set->size() == 0 || !set->get(0))
				return {0, 0};
			return {set->get(0)->descriptor().width, set->get(0)->descriptor().height};
		}
	}

	// The order is the order of the parameter mask: entry i here decides element i there, so
	// "checkBoxSrcPatDist" sets element 7. Reordering the names would switch the wrong device
	// parameters.
	const char* const CalibrationRun::kDeviceCheckBoxes[14] = {"checkBoxSrcDetDist", "checkBoxTilt", "checkBoxAngleRange",
		"checkBoxDetOffsetX", "checkBoxDetRotation", "checkBoxDetShearX", "checkBoxDetShearY", "checkBoxSrcPatDist",
		"checkBoxAngleStart", "checkBoxReconOffsetX", "checkBoxReconOffsetY", "checkBoxReconOffsetZ", "checkBoxReconRotX",
		"checkBoxReconRotY"};

	CalibrationRun::CalibrationRun(ConeBeamCalibrationController& panel)
		: m_panel(panel)
	{
	}

	GeometryLabelOverlay* CalibrationRun::labelOverlay(const InteractiveView* geometryView)
	{
		// The search stops at direct children and the cast rejects an object of another class
		// under the same name; a null view or a view without a holder gives null.
		auto* holder = geometryView ? dynamic_cast<LabelOverlayHolder*>(geometryView->findChild<QObject*>(
											 "calibrationRunLabels", Qt::FindDirectChildrenOnly))
									: nullptr;
		return holder ? &holder->overlay : nullptr;
	}

	int CalibrationRun::trackCount(const std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points)
	{
		// Starting at -1 makes empty lists give 0. The result is the highest id plus one, not the
		// number of distinct ids: ids 0, 1 and 4 give 5, and points with a negative id add
		// nothing.
		int largest = -1;
		for (const auto& frame : points)
			for (const auto& point : frame)
				largest = std::max(largest, point.trackId);
		return largest + 1;
	}

	std::vector<bool> CalibrationRun::deviceParameterMask() const
	{
		std::vector<bool> mask;
		for (const char* name : kDeviceCheckBoxes)
		{
			// A check box that is not found counts as unchecked instead of being skipped, so the
			// later elements keep their positions.
			const auto* box = m_panel.findChild<QCheckBox*>(name);
			mask.push_back(box && box->isChecked());
		}
		return mask;
	}

	bool CalibrationRun::runCalibration()
	{
		ConeBeamCalibration* alg = m_panel.m_alg;
		if (!alg)
			return false;
		// Fetched before the run and kept for afterwards, when the computed points are measured
		// against them and both sets are drawn.
		const std::vector<Eigen::Vector3d> nominal = alg->phantomPoints();
		const std::vector<Eigen::Vector3d> nominalCopy = nominal;
		if (m_panel.m_geometryView)
			m_panel.m_geometryView->setInitialPoints(nominal);

		const int tracks = PointExtraction::removeIncompleteTracks(m_panel.m_points,
			alg->pointExtractionParams().minTrackLength, nullptr);
		// The algorithm gets the points after the filter and before the pairing below, which is
		// passed just the track count.
		alg->setImagePoints(m_panel.m_points);
		// Tested apart from the mismatch below, because a phantom without points would equal zero
		// tracks and let the run start with no input.
		if (tracks == 0)
		{
			LOG_WARN(kCategory, "Calibrate needs tracked marker points: extract the points (\"Extract all\") and "
								"track them first");
			return false;
		}
		if (tracks != int(nominal.size()))
		{
			// Pieces of a marker the tracking could not join, and tracks of no marker, are paired with the
			// markers they reproject onto, as the calibration's own run does; only too few markers refuse.
			if (!alg->pairTracksWithMarkers(tracks))
			{
				LOG_WARN(kCategory, "Number of phantom points (" << nominal.size() << ") and number of tracks (" << tracks
																 << ") do not match");
				return false;
			}
			// Brings the panel's list back in line with the algorithm's after the pairing.
			alg->imagePoints(m_panel.m_points);
		}

		// Set anew for every run, so that settings left from earlier use do not carry over. The
		// alignment matters for the absolute phantom error logged at the end, and the device
		// parameters have to be computed for the summary that is logged after success.
		alg->setOptimizeDeviceParameters(false);
		alg->setFixPrincipalPoint(false);
		alg->setAlignResultWithPhantomPoints(true);
		alg->setComputeCorrespondingDeviceParameters(true);
		alg->setParameterMask(deviceParameterMask());
		// Messages per frame, but no diagnostic files: they would land in the working folder, also when the
		// calibration fails.
		alg->setVerbosity(1);
		// The run works in the background with the window's bar and Cancel; the panel shows its result
		// afterwards.
		const int status = m_panel.runInWindow(CalibrationPanelText::tr("Calibrate"), [alg]() {
			// Cancellation is looked at only once the run has returned false, so a cancel that
			// comes too late to stop it still counts as success. A cancelled run logs no error.
			// The lambda works in the background and therefore touches the algorithm alone, no
			// widgets.
			if (alg->run(alg->progress()))
				return int(Algorithm::Success);
			if (alg->progress() && alg->progress()->wasCanceled())
				return int(Algorithm::Cancelled);
			LOG_ERROR(kCategory, "Calibration failed");
			return int(Algorithm::Failure);
		});
		// Failure and cancellation both leave here, before the camera, the labels and the computed
		// geometry in the view are changed.
		if (status != Algorithm::Success)
			return false;
		LOG_INFO(kCategory, TrajectoryAnalysis::deviceSummary(alg->getDeviceParameters()));

		showRunInGeometryView(nominal, nominalCopy);

		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t, X;
		double mre = 0.0;
		alg->getResults(K, R, t, X, mre);
		const auto [absolute, relative] = TrajectoryAnalysis::phantomErrors(X, nominal);
		LOG_DEBUG(kCategory, "Error ground-truth to final (absolute position): " << absolute);
		LOG_DEBUG(kCategory, "Error ground-truth to final (relative position): " << relative);
		LOG_INFO(kCategory, "Mean reprojection error: " << mre);
		return true;
	}

	void CalibrationRun::showRunInGeometryView(const std::vector<Eigen::Vector3d>& nominal,
		const std::vector<Eigen::Vector3d>& nominalCopy)
	{
		ConeBeamCalibration* alg = m_panel.m_alg;
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t, X;
		double mre = 0.0;
		alg->getResults(K, R, t, X, mre);

		if (Interaction3D* interaction = m_panel.m_interaction3D)
		{
			interaction->reset(false);
			// The scene turned by −50° about x and put 4.5 m in front of the camera: the trajectory seen
			// from above at a slant. The view's matrix is the camera's placement in the scene, the
			// inverse of that scene-to-camera transform.
			const Eigen::Matrix3d turn = Eigen::AngleAxisd(-50.0 * std::numbers::pi / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
			// For a scene-to-camera transform with rotation R and translation t, the inverse has
			// rotation R transposed and translation -(R transposed) t. Here t = (0, 0, -4500)
			// gives about (0, -3447, 2893), still 4500 mm from the origin.
			interaction->setRotation(turn.transpose());
			interaction->setTranslation(-turn.transpose() * Eigen::Vector3d(0, 0, -4500));
		}
		GlGeometryView* view = m_panel.m_geometryView;
		if (!view)
			return;
		// Both are 0 when no projections are loaded; the geometry is still set then.
		const auto [width, height] = frameSize(m_panel.m_data);
		view->setGeometry(K, R, t, width, height);
		view->setPoints(X);
		view->setPoints0(nominal);
		view->setInitialPoints(nominalCopy);
		if (m_panel.m_geometryViewWidget)
			m_panel.m_geometryViewWidget->requestUpdate();

		// The views draw no text: the labels are painted over the geometry view.
		if (InteractiveView* widget = m_panel.m_geometryViewWidget.get())
			if (!widget->findChild<QObject*>("calibrationRunLabels", Qt::FindDirectChildrenOnly))
				new LabelOverlayHolder(widget, &m_panel.m_geometryAnnotations);

		// The view gets the raw pointer while the panel's list takes ownership, so an object must
		// leave the view before it is erased from the list. The pointer is handed over first,
		// since `object` is null after the move. The label overlay reads this same list.
		auto keep = [&](std::unique_ptr<GlObject> object) {
			view->addObject(object.get());
			m_panel.m_geometryAnnotations.push_back(std::move(object));
		};
		// Up to three labels share an index: initial points in pink, computed ones in white,
		// nominal ones in yellow. The shifts by one unit per axis keep them apart in the scene
		// where the points coincide: for a marker at (10, 0, 0) they sit at (9, -1, -1), (11, 1,
		// 1) and (10, 0, 0).
		for (size_t i = 0; i < nominalCopy.size(); ++i)
			keep(label(int(i), nominalCopy[i] - Eigen::Vector3d::Ones(), Eigen::Vector3d(1, 0, 0.5)));
		for (size_t j = 0; j < X.size(); ++j)
			keep(label(int(j), X[j] + Eigen::Vector3d::Ones(), Eigen::Vector3d(1, 1, 1)));
		for (size_t k = 0; k < nominal.size(); ++k)
			keep(label(int(k), nominal[k], Eigen::Vector3d(1, 1, 0)));

		const auto& [centre, radius, rotation] = alg->initialCircleEstimate();
		auto circle = std::make_unique<GlCircle>();
		circle->setCenter(centre);
		circle->setRadius(radius);
		// The first two columns of the inverse are where it takes the x and y unit vectors; they
		// span the plane in which the circle is drawn.
		const Eigen::Matrix3d inverse = rotation.inverse();
		circle->setAxes(inverse.col(0), inverse.col(1));
		keep(std::move(circle));

		// The geometry view takes the place of the projections once there is a result to show.
		if (m_panel.m_view2D)
			m_panel.m_view2D->setVisible(false);
		if (m_panel.m_geometryViewWidget)
		{
			// The display gives its extra views no room of their own: the view asks for a usable height.
			m_panel.m_geometryViewWidget->setMinimumHeight(std::max(m_panel.m_geometryViewWidget->minimumHeight(), 300));
			m_panel.m_geometryViewWidget->setVisible(true);
		}
		if (DisplayWidgetMulti* display = m_panel.display())
			display->update();
	}

	void CalibrationRun::analyzeTrajectory()
	{
		ConeBeamCalibration* alg = m_panel.m_alg;
		if (!alg)
			return;
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t, X;
		double mre = 0.0;
		// Reads whatever results the algorithm holds at this moment, so it has to come after the
		// run it is meant to show. If the analysis yields nothing, both plots stay as they were.
		alg->getResults(K, R, t, X, mre);
		const auto [width, height] = frameSize(m_panel.m_data);
		const auto d = TrajectoryAnalysis::analyse(K, R, t, width, height, alg->pixelSize());
		if (!d)
			return;
		if (PlotView* plotView = m_panel.m_positionDeviationPlot.get())
		{
			GlPlotView* plot = plotView->view();
			// Without clearing, the curves of an earlier analysis would remain beside the new
			// ones.
			plot->clear();
			plot->setTitle("Position deviation (red = source, green = detector, solid = in-plane, dashed = out-of-plane)");
			// The colour letters have to agree with the legend, which exists only as words in the
			// title: r for the source, g for the detector.
			plot->addPlot2d(d->sourceInPlane, "r-", false, true);
			plot->addPlot2d(d->sourceOutOfPlane, "r.", false, true);
			plot->addPlot2d(d->detectorInPlane, "g-", false, true);
			plot->addPlot2d(d->detectorOutOfPlane, "g.", false, true);
			plot->setLabels("Frame", "Deviation in mm");
			// Raises the minimum height but never lowers it: 0 becomes 160, while 200 stays 200.
			plotView->setMinimumHeight(std::max(plotView->minimumHeight(), 160));
			plotView->setVisible(true);
			plotView->requestUpdate();
		}
		if (PlotView* plotView = m_panel.m_angularDeviationPlot.get())
		{
			GlPlotView* plot = plotView->view();
			plot->clear();
			plot->setTitle("Angular deviation (red = source, green = detector)");
			plot->addPlot2d(d->sourceSteps, "r-", false, true);
			plot->addPlot2d(d->detectorSteps, "g-", false, true);
			plot->setLabels("Frame", "Deviation in deg");
			plotView->setMinimumHeight(std::max(plotView->minimumHeight(), 160));
			plotView->setVisible(true);
			plotView->requestUpdate();
		}
	}

	void CalibrationRun::calibrate()
	{
		// The outcome is not passed on: the analysis follows a refused or failed run as well.
		runCalibration();
		analyzeTrajectory();
	}

	void CalibrationRun::runAll()
	{
		ConeBeamCalibration* alg = m_panel.m_alg;
		if (!alg)
			return;
		const std::filesystem::path folder(m_panel.m_outputFolder);
		// Tracks that already exist, for instance ones the user has corrected, are kept:
		// extraction, tracking and the writing of points.txt happen only when there are none.
		int tracks = trackCount(m_panel.m_points);
		if (tracks == 0)
		{
			// The order matters: markersFound() opens a warning box, which should appear only
			// after an extraction that itself succeeded.
			if (!m_panel.extractAllPoints() || !markersFound())
				return;
			if (m_panel.runInWindow(CalibrationPanelText::tr("Track"), [alg, &tracks]() {
					tracks = alg->trackPoints();
					return int(Algorithm::Success);
				}) != Algorithm::Success)
				return;
			// The tracking worked on the algorithm's points; the panel needs them back because
			// runCalibration() starts from the panel's list.
			alg->imagePoints(m_panel.m_points);
			alg->saveImagePoints((folder / "points.txt").string());
		}
		// A custom phantom is counted from the algorithm's own description, otherwise the spin box
		// decides. With neither available the expected count stays 0, which no tracked set
		// matches.
		int expected = 0;
		const auto* custom = m_panel.findChild<QCheckBox*>("checkBoxCustomPhantom");
		if (custom && custom->isChecked())
			expected = alg->phantom().numSpheres;
		else if (const auto* spheres = m_panel.findChild<QSpinBox*>("spinBoxPhantomSpheres"))
			expected = spheres->value();
		// Written before the counts are compared, so a run that stops at the mismatch still leaves
		// the phantom description in the folder.
		alg->savePhantom((folder / "phantom.txt").string());

		// Stricter than runCalibration(), which tries to pair a differing number of tracks with
		// the markers: 26 tracks for 24 spheres stop here, but Calibrate would attempt the
		// pairing.
		if (tracks != expected)
		{
			Prompts::information(&m_panel, CalibrationPanelText::tr("CBCT calibration"),
				CalibrationPanelText::tr("Could not track all phantoms points. Please fix tracks using tools in point extraction tab and then "
				   "run calibration from calibration tab."),
				QMessageBox::Ok);
			return;
		}
		const bool calibrated = runCalibration();
		analyzeTrajectory();
		// A failed run leaves no trustworthy results: earlier result files in the folder are kept.
		if (calibrated)
			alg->saveCalibration(folder.string());
		else
			LOG_ERROR(kCategory, "The calibration failed; no calibration results were saved to " << folder.string());
	}

	bool CalibrationRun::markersFound()
	{
		const auto& points = m_panel.m_points;
		// One point in a single frame is enough to go on; a set without frames counts as having no
		// markers.
		if (std::any_of(points.begin(), points.end(), [](const auto& list) { return !list.empty(); }))
			return true;
		// Tracking nothing would end in the box about tracks that do not match the phantom, and the empty
		// lists would still be saved as the run's points.
		const QString text = CalibrationPanelText::tr("No markers were found in any of the %1 frames: the run stopped after the "
													  "extraction, nothing was tracked or saved. Check that the frames show the "
													  "phantom's markers and that the marker diameter range and the extraction "
													  "thresholds fit them.")
								 .arg(m_panel.frameCount());
		LOG_ERROR(kCategory, text.toStdString());
		// The status bar's last line was the extraction's; the run's end is what it must say now.
		if (MainWindowBase* window = m_panel.mainWindow())
			window->showStatus(text);
		Prompts::warning(&m_panel, CalibrationPanelText::tr("CBCT calibration"), text, QMessageBox::Ok);
		return false;
	}

	void CalibrationRun::saveCalibration()
	{
		ConeBeamCalibration* alg = m_panel.m_alg;
		if (!alg)
			return;
		const QString folder = QtHelpers::getExistingDirectory(&m_panel, CalibrationPanelText::tr("Save calibration"), "saveCbctCalib");
		// An empty path means the user closed the dialog without choosing, so nothing may be
		// written.
		if (folder.isEmpty())
		{
			LOG_INFO(kCategory, "Saving the calibration was cancelled; nothing was written");
			return;
		}
		alg->saveCalibration(folder.toStdString());
	}
}
