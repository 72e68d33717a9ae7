#pragma once

#include "ct/calibration/ConeBeamCalibration.h"
#include "host/gui/Controller.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAbstractSpinBox;

namespace Ostrelan
{
	class DataList;
	class DisplayWidgetMulti;
	class GlObject;
	class ImageView2D;
	class Interaction3D;
	class InteractiveObject;
	class InteractiveView;
	class PlotView;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class GlGeometryView;
	class PointEditorDialog;
	class TrackLabelOverlay;
	struct ConeBeamCalibrationForm;

	/// The panel of the marker-phantom calibration: point extraction and tracking over the projections,
	/// the phantom description with its stored configurations, the device parameters the calibration may
	/// change, the calibration run, its geometry view and deviation plots, and the output folder.
	/// It borrows the algorithm and its projection set; the views, plots and annotations it adds to the
	/// host's display are its own and leave with it.
	class ConeBeamCalibrationController : public QWidget, public AlgorithmController
	{
		Q_OBJECT
	public:
		explicit ConeBeamCalibrationController(ConeBeamCalibration* algorithm);
		~ConeBeamCalibrationController() override;

		QWidget* widget() override { return this; }
		void init() override;
		/// The panel keeps nothing in the host's stored panel configuration.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// Shows the point annotations while the selection contains the projection set, hides them else.
		void onSelectedDataChanged(const DataList& selection);

		// For tests and the calibration run.
		ConeBeamCalibration* calibration() const { return m_alg; }
		const std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points() const { return m_points; }
		const std::string& outputFolder() const { return m_outputFolder; }
		const std::string& resultsFolder() const { return m_resultsFolder; }
		ImageView2D* view2D() const { return m_view2D.data(); }
		InteractiveView* geometryViewWidget() const { return m_geometryViewWidget.get(); }
		GlGeometryView* geometryView() const { return m_geometryView; }
		PlotView* positionDeviationPlot() const { return m_positionDeviationPlot.get(); }
		PlotView* angularDeviationPlot() const { return m_angularDeviationPlot.get(); }
		PointEditorDialog* pointEditor() const { return m_pointEditor; }
		const std::vector<std::unique_ptr<InteractiveObject>>& frameAnnotations() const { return m_frameAnnotations; }
		const std::vector<std::unique_ptr<InteractiveObject>>& allPointsAnnotations() const { return m_allPointsAnnotations; }
		bool showsAllPoints() const { return m_showAllPoints; }
		const TrackLabelOverlay* labelOverlay() const { return m_labelOverlay.get(); }

		/// The overlay colour (RGB, 0 to 1) of each of n tracks; where the hue formula repeats a hue that an
		/// earlier track already has, the later track's hue is moved on by 1/(2n) so that tracks stay apart.
		static std::vector<Eigen::Vector3d> trackColours(int n);

	public slots:
		void onExtractPointsCurrent();
		void onExtractPointsAll();
		void onTrackPoints();
		void onJoinTracks();
		void onClearPoints();
		void onLoadPoints();
		void onSavePoints();
		void onShowAllPoints(bool show);
		void onShowPointEditor(bool show);
		void onCalibrate();
		void onRunAll();
		void onSaveCalibration();
		void onLoadPhantom();
		void onLoadPhantomConfiguration(QString config);
		void onSavePhantomConfiguration();
		void onDeletePhantomConfiguration();
		void onBrowseForOutputFolder();
		void updatePointExtractionParameters();
		void updateCalibrationParameters();
		void updatePhantomParameters();
		void deletePoint(int frame, int idx);

	public:
		void showFrame(int frame);

	private:
		friend class CalibrationRun;
		void selectionChanged();
		void showPoints(int frame);
		void removeAnnotations(std::vector<std::unique_ptr<InteractiveObject>>& annotations);
		void setPointExtractionParameters();
		/// The number fields' limits follow their settings' ranges (where the settings state one).
		void limitFieldsToSettings();
		/// Whether the field's value passes its setting's check; a refusal is logged and the value not written.
		bool settingTaken(const QAbstractSpinBox* field);
		void setCalibrationParameters();
		void setPhantomParameters();
		void readSettings();
		void loadStandardPhantoms();
		void writeSettings();
		void connectWidgets();
		int focusedFrame() const;
		int frameCount() const;
		Eigen::Vector3d pixelToImage(int frame, double x, double y) const;
		void addToView2D(InteractiveObject* object);
		/// Runs the panel's long work (extraction, tracking, calibration) as the window's background run:
		/// bar, Cancel, everything else disabled; without a window, here with the algorithm's progress.
		/// Returns the work's status (Cancelled when Cancel was pressed).
		int runInWindow(const QString& what, const std::function<int()>& work);
		/// "Extract all" as a run; true unless it was cancelled or failed.
		bool extractAllPoints();
		/// Warns about the first `frames` frames in which the algorithm holds no marker point (any thread).
		void warnAboutFramesWithoutMarkers(int frames) const;

		std::unique_ptr<ConeBeamCalibrationForm> m_ui;
		ConeBeamCalibration* m_alg = nullptr;
		SharedImageSet* m_data = nullptr;
		std::vector<std::vector<ConeBeamCalibration::PointInfo>> m_points;
		std::string m_resultsFolder;
		std::string m_outputFolder;
		bool m_showAllPoints = false;
		bool m_allPointsCurrent = false;
		/// Set while showFrame moves the set's focus, whose selection signal would show the frame again.
		bool m_movingFocus = false;
		QPointer<ImageView2D> m_view2D;
		std::unique_ptr<InteractiveView> m_geometryViewWidget;
		GlGeometryView* m_geometryView = nullptr;
		std::vector<std::unique_ptr<GlObject>> m_geometryAnnotations;
		std::vector<std::unique_ptr<InteractiveObject>> m_frameAnnotations;
		std::vector<std::unique_ptr<InteractiveObject>> m_allPointsAnnotations;
		Interaction3D* m_interaction3D = nullptr;
		PointEditorDialog* m_pointEditor = nullptr;
		std::unique_ptr<PlotView> m_positionDeviationPlot;
		std::unique_ptr<PlotView> m_angularDeviationPlot;
		/// The display the views were handed to (it may go before the panel when the window closes).
		QPointer<DisplayWidgetMulti> m_display;
		/// Paints the track numbers of the frame on show over the 2-D view (the views draw no text).
		std::unique_ptr<TrackLabelOverlay> m_labelOverlay;
	};
}
