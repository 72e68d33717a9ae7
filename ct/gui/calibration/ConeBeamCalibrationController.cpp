/*
 * Ties the widgets of the marker calibration panel to the calibration algorithm and draws its
 * points over the projections. An edit in the form goes through an update method into the
 * algorithm, and the matching set method brings the algorithm's values back to the form. Marker
 * points are worked out by the algorithm, copied into m_points and drawn by showFrame, which also
 * moves the focus, the frame slider and the point editor to the same frame. m_allPointsCurrent
 * tells whether the crosses of the show-all mode still match m_points, and m_movingFocus keeps
 * focus and slider from calling each other. The constructor wires the form and picks the folders;
 * init must follow it to build the views and look for earlier results.
 */
#include "ct/gui/calibration/ConeBeamCalibrationController.h"

#include "ct/calibration/PointExtraction.h"
#include "ct/gui/GlGeometryView.h"
#include "ct/gui/calibration/ConeBeamCalibrationForm.h"
#include "ct/gui/calibration/DialogPrompts.h"
#include "ct/gui/calibration/PointEditorDialog.h"
#include "ct/gui/calibration/AnnotationLabelOverlay.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPolyLine.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/Interaction3D.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/SettingFields.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/GuiThread.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

namespace Ostrelan::CT
{
	namespace
	{
		// Same text as CalibrationRun::kCategory, so messages of the panel and of its calibration
		// run appear under one category.
		const char* const kConeBeamCalibrationControllerCategory = "CT.Calibration.Controller";
		// QSettings group of the stored phantom configurations: each key in it is a
		// configuration's name and each value the text that configurationText makes.
		const char* const kGroup = "phantomConfig";

		// One phantom configuration that loadStandardPhantoms writes into the settings and that
		// the user may not save over.
		struct BuiltInPhantom
		{
			const char* name;
			int spheres;
			double deltaHeight;
			// The sign carries the winding: the CCW entries have 15 and the CW entries -15, with
			// the other numbers of each pair equal.
			int deltaAngle;
			double diameter;
		};

		// Stored with an integer angle step, as they always were.
		const BuiltInPhantom kBuiltIns[] = {
			{"Veterinary 121.8 CCW", 24, -4.5, 15, 121.8},
			{"Veterinary 121.8 CW", 24, -4.5, -15, 121.8},
			{"Veterinary 118.8 CCW", 24, -4.5, 15, 118.8},
			{"Veterinary 118.8 CW", 24, -4.5, -15, 118.8},
		};

		bool isBuiltIn(const QString& name)
		{
			// The comparison is exact and respects case, so "veterinary 121.8 ccw" does not count
			// as built in and may be saved.
			return std::any_of(std::begin(kBuiltIns), std::end(kBuiltIns),
				[&](const BuiltInPhantom& p) { return name == QLatin1String(p.name); });
		}

		/// The text of one stored configuration.
		template <typename Angle>
		QString configurationText(int spheres, double deltaHeight, Angle deltaAngle, double diameter, bool doubleHelix)
		{
			// onLoadPhantomConfiguration looks for the same "PhantomConfig" node and the same five
			// parameter names, so a name changed here must change there too, and texts already
			// stored under the old name would no longer be read.
			Properties tree("Properties");
			Properties* config = tree.addSubProperties("PhantomConfig");
			config->setParam("spheres", spheres);
			config->setParam("deltaHeight", deltaHeight);
			config->setParam("deltaAngle", deltaAngle);
			config->setParam("diameter", diameter);
			config->setParam("doubleHelix", doubleHelix);
			return QString::fromStdString(PropertiesIO::saveToString(tree, 0, ""));
		}

		void appendUnique(QComboBox* box, const QString& name)
		{
			// Compares exactly, so names that differ only in case get an item each. Saving over an
			// existing configuration comes through here too and must not list it twice.
			for (int i = 0; i < box->count(); ++i)
				if (box->itemText(i) == name)
					return;
			box->addItem(name);
		}

		/// The folder that holds a file given by its path ("" when the path names no folder).
		std::string containingFolder(const std::string& file)
		{
			// "scan/proj.tif" gives "scan" and a bare "proj.tif" gives ".", since such a file lies
			// in the working folder. An empty path gives "", which the constructor takes as no
			// known folder.
			const std::filesystem::path path(file);
			const std::filesystem::path folder = path.parent_path();
			if (!folder.empty())
				return folder.string();
			return path.has_filename() ? std::string(".") : std::string();
		}
	}

	// The widgets are connected before readSettings fills the configuration box, so its index
	// signal already reaches onLoadPhantomConfiguration while items are added. That is harmless to
	// the algorithm's phantom because the item that becomes current is "<Custom>", under which
	// nothing can be saved.
	ConeBeamCalibrationController::ConeBeamCalibrationController(ConeBeamCalibration* algorithm)
		: QWidget(nullptr)
		, AlgorithmController(algorithm)
		, m_ui(std::make_unique<ConeBeamCalibrationForm>())
		, m_alg(algorithm)
	{
		m_ui->setupUi(this);
		connectWidgets();

		// The panel is the dialog's Qt parent and so deletes it; the destructor does not need to.
		m_pointEditor = new PointEditorDialog(this);
		connect(m_pointEditor, qOverload<int, int>(&PointEditorDialog::deletePoint), this,
			&ConeBeamCalibrationController::deletePoint);

		// May be null when the algorithm has no projections. The frame count is then 0 and
		// showFrame draws nothing in the views, so later uses of m_data test it first.
		m_data = m_alg->coneBeamData();
		if (m_data)
			m_data->signalSelectionChanged.connect(static_cast<SignalReceiver*>(this), [this]() { selectionChanged(); });

		// Earlier results are looked up only in a known folder: the algorithm's output folder, or else the
		// folder the projections were loaded from.
		m_outputFolder = m_alg->outputFolder();
		// Two folders are kept because they answer different questions: m_outputFolder is where
		// results go and has a value in any case, while m_resultsFolder is where init looks for
		// points.txt and phantom.txt and stays empty when no folder is known.
		m_resultsFolder = m_outputFolder;
		if (m_outputFolder.empty())
		{
			// With no better folder, output goes to the working folder. m_resultsFolder is not set
			// to it, so a points.txt that happens to lie there is not taken for an earlier result
			// of these projections.
			m_outputFolder = ".";
			if (m_data)
			{
				std::string file;
				// The absolute name is asked for first; the plain one, which may be relative, is
				// read only when the absolute one is missing.
				if (m_data->properties().param("absoluteFilename", file) || m_data->properties().param("filename", file))
				{
					const std::string folder = containingFolder(file);
					if (!folder.empty())
					{
						m_outputFolder = folder;
						m_resultsFolder = folder;
					}
				}
			}
		}
		// Handed over even when it came from the algorithm, so that the panel, the algorithm and
		// the line edit start with the same folder.
		m_alg->setOutputFolder(m_outputFolder);
		QtHelpers::setSilent(m_ui->lineEditOutputFolder, QString::fromStdString(m_outputFolder));

		readSettings();
	}

	ConeBeamCalibrationController::~ConeBeamCalibrationController()
	{
		// Must run while the form still exists, because it reads the configuration box.
		writeSettings();
		// The views hold bare pointers to objects that this panel owns, so each object is taken
		// out of its view before the unique_ptr that holds it lets it go. The overlay and the
		// geometry annotations follow the same rule.
		removeAnnotations(m_frameAnnotations);
		removeAnnotations(m_allPointsAnnotations);
		if (m_view2D && m_labelOverlay)
			m_view2D->removeOverlay(m_labelOverlay.get());
		if (m_geometryView)
			for (const auto& object : m_geometryAnnotations)
				m_geometryView->removeObject(object.get());
		// The display shows the geometry view and the two plots, but the panel owns them. They are
		// taken back before the resets below; otherwise the display would be left with widgets
		// that are already deleted.
		if (m_display)
		{
			if (m_geometryViewWidget)
				m_display->takeExtraView(m_geometryViewWidget.get());
			if (m_positionDeviationPlot)
				m_display->takePlotWidget(m_positionDeviationPlot.get());
			if (m_angularDeviationPlot)
				m_display->takePlotWidget(m_angularDeviationPlot.get());
		}
		m_geometryAnnotations.clear();
		// m_geometryView and m_interaction3D point to objects that were moved into this widget, so
		// they are set to null as soon as it is gone.
		m_geometryViewWidget.reset();
		m_geometryView = nullptr;
		m_interaction3D = nullptr;
		m_positionDeviationPlot.reset();
		m_angularDeviationPlot.reset();
	}

	namespace
	{
		/// The calibration's setting that each number field of the form edits.
		std::vector<std::pair<QAbstractSpinBox*, const char*>> settingFields(const ConeBeamCalibrationForm& ui)
		{
			// The one place that pairs a number field with its key in the algorithm.
			// limitFieldsToSettings and settingTaken both walk this list, so a new number field
			// needs an entry here to get its limits and its check. Both spin box kinds fit through
			// their common base; fieldText tells them apart again.
			return {{ui.doubleSpinBoxRadiusThreshold, "pointExtractionRadThreshold"},
				{ui.doubleSpinBoxMinDiameter, "pointExtractionMinDiameter"},
				{ui.doubleSpinBoxMaxDiameter, "pointExtractionMaxDiameter"},
				{ui.doubleSpinBoxGradientThreshold, "pointExtractionGradientThreshold"},
				{ui.doubleSpinBoxIsoThreshold, "pointExtractionIsoThreshold"},
				{ui.spinBoxMinTrackLength, "pointExtractionMinTrackLength"},
				{ui.spinBoxMatchingThreshold, "pointExtractionMatchingThreshold"},
				{ui.spinBoxPointTolerance, "pointExtractionPointTolerance"},
				{ui.spinBoxPointContrast, "pointExtractionPointContrast"},
				{ui.doubleSpinBoxDelPointsMaxDist, "deletedPointsMaxDist"},
				{ui.doubleSpinBoxDuplPointsMaxDist, "duplicatePointsMaxDist"},
				{ui.doubleSpinBoxPixelSize, "pixelSize"},
				{ui.doubleSpinBoxFixedSourcePatientDistance, "fixedSrcPatDist"},
				{ui.spinBoxPhantomSpheres, "phantomSpheres"},
				{ui.doubleSpinBoxPhantomDeltaHeight, "phantomDeltaHeight"},
				{ui.doubleSpinBoxPhantomDeltaAngle, "phantomDeltaAngle"},
				{ui.doubleSpinBoxPhantomDiameter, "phantomDiameter"}};
		}

		std::string fieldText(const QAbstractSpinBox* field)
		{
			// Formats the value and not the widget's displayed text, so a prefix, a suffix or the
			// locale's decimal sign cannot get into the string that is checked. A field of neither
			// kind gives an empty string.
			if (const auto* box = qobject_cast<const QDoubleSpinBox*>(field))
				return SettingFields::text(box->value());
			if (const auto* box = qobject_cast<const QSpinBox*>(field))
				return SettingFields::text(box->value());
			return {};
		}
	}

	void ConeBeamCalibrationController::limitFieldsToSettings()
	{
		// Has to run before the algorithm's values are put into the fields: Qt clamps a value to
		// the range a spin box has at that moment, so a value beyond the old range would be shown
		// wrongly.
		for (const auto& [field, key] : settingFields(*m_ui))
		{
			// The fixed distance's 0 ("not fixed") is its check box's; the box itself holds a distance, from
			// its own least of 1 mm.
			if (field == m_ui->doubleSpinBoxFixedSourcePatientDistance)
				continue;
			if (auto* box = qobject_cast<QDoubleSpinBox*>(field))
				SettingFields::limit(*box, *m_alg, key);
			else if (auto* box = qobject_cast<QSpinBox*>(field))
				SettingFields::limit(*box, *m_alg, key);
		}
	}

	bool ConeBeamCalibrationController::settingTaken(const QAbstractSpinBox* field)
	{
		// Asks the algorithm whether it would accept what the field shows, without writing it. On
		// a refusal the reason is logged and the caller leaves the setting as it was, while the
		// field keeps showing the refused number. A field that is not in the list has no key to
		// check against and passes.
		for (const auto& [box, key] : settingFields(*m_ui))
			if (box == field)
			{
				std::string why;
				if (SettingFields::check(*m_alg, key, fieldText(field), &why))
					return true;
				LOG_WARN(kConeBeamCalibrationControllerCategory, "\"" << fieldText(field) << "\" is not a valid value for " << key << ": " << why);
				return false;
			}
		return true;
	}

	// Nothing is read or written here: the settings of this panel live in the algorithm, and the
	// phantom configurations in QSettings.
	void ConeBeamCalibrationController::configure(const Properties*) {}

	void ConeBeamCalibrationController::configuration(Properties*) const {}

	void ConeBeamCalibrationController::connectWidgets()
	{
		ConeBeamCalibrationForm& ui = *m_ui;
		// One slot serves the whole extraction group and finds the edited widget through sender().
		// A widget connected here therefore also needs its own branch in
		// updatePointExtractionParameters, or its edits change nothing.
		const auto extraction = &ConeBeamCalibrationController::updatePointExtractionParameters;
		for (QDoubleSpinBox* box : {ui.doubleSpinBoxRadiusThreshold, ui.doubleSpinBoxMinDiameter,
				 ui.doubleSpinBoxMaxDiameter, ui.doubleSpinBoxGradientThreshold, ui.doubleSpinBoxIsoThreshold})
			connect(box, &QDoubleSpinBox::valueChanged, this, extraction);
		for (QSpinBox* box : {ui.spinBoxMinTrackLength, ui.spinBoxMatchingThreshold, ui.spinBoxPointTolerance})
			connect(box, &QSpinBox::valueChanged, this, extraction);
		// Despite its name this is a double spin box, so it cannot join the list of integer boxes
		// above.
		connect(ui.spinBoxPointContrast, &QDoubleSpinBox::valueChanged, this, extraction);
		connect(ui.checkBoxContrastEnhancement, &QCheckBox::clicked, this, extraction);
		connect(ui.checkBoxCheckConvexity, &QCheckBox::toggled, this, extraction);
		connect(ui.checkBoxMirrorElpsPoints, &QCheckBox::toggled, this, extraction);
		connect(ui.doubleSpinBoxDelPointsMaxDist, &QDoubleSpinBox::valueChanged, this, extraction);
		connect(ui.doubleSpinBoxDuplPointsMaxDist, &QDoubleSpinBox::valueChanged, this, extraction);
		for (QCheckBox* box : {ui.checkBoxDelPoints, ui.checkBoxDuplPoints, ui.checkBoxJoinTracks})
			connect(box, &QCheckBox::toggled, this, extraction);

		connect(ui.pushButtonExtractCurrent, &QPushButton::clicked, this, &ConeBeamCalibrationController::onExtractPointsCurrent);
		connect(ui.pushButtonExtractAll, &QPushButton::clicked, this, &ConeBeamCalibrationController::onExtractPointsAll);
		connect(ui.pushButtonTrackPoints, &QPushButton::clicked, this, &ConeBeamCalibrationController::onTrackPoints);
		connect(ui.pushButtonJoinTracks, &QPushButton::clicked, this, &ConeBeamCalibrationController::onJoinTracks);
		// toggled and not clicked, because extractAllPoints and onClearPoints release this button
		// from code and rely on onShowAllPoints(false) running then. clicked is emitted only for
		// the user's own clicks.
		connect(ui.pushButtonShowAllPoints, &QPushButton::toggled, this, &ConeBeamCalibrationController::onShowAllPoints);
		connect(ui.pushButtonShowPointEditor, &QPushButton::toggled, this, &ConeBeamCalibrationController::onShowPointEditor);
		connect(ui.pushButtonClearPoints, &QPushButton::clicked, this, &ConeBeamCalibrationController::onClearPoints);
		connect(ui.pushButtonLoadPoints, &QPushButton::clicked, this, &ConeBeamCalibrationController::onLoadPoints);
		connect(ui.pushButtonSavePoints, &QPushButton::clicked, this, &ConeBeamCalibrationController::onSavePoints);

		// The index signal, not the text one: typing a new name into the box loads nothing.
		connect(ui.comboBoxPhantomConfiguration, &QComboBox::currentIndexChanged, this,
			[this](int index) { onLoadPhantomConfiguration(m_ui->comboBoxPhantomConfiguration->itemText(index)); });
		connect(ui.pushButtonSavePhantom, &QPushButton::clicked, this, &ConeBeamCalibrationController::onSavePhantomConfiguration);
		connect(ui.pushButtonDeletePhantom, &QPushButton::clicked, this, &ConeBeamCalibrationController::onDeletePhantomConfiguration);
		const auto phantom = &ConeBeamCalibrationController::updatePhantomParameters;
		connect(ui.spinBoxPhantomSpheres, &QSpinBox::valueChanged, this, phantom);
		for (QDoubleSpinBox* box : {ui.doubleSpinBoxPhantomDeltaHeight, ui.doubleSpinBoxPhantomDeltaAngle,
				 ui.doubleSpinBoxPhantomDiameter})
			connect(box, &QDoubleSpinBox::valueChanged, this, phantom);
		// clicked and not toggled: init checks the custom box from code after reading phantom.txt,
		// and that must not count as an edit of the phantom.
		for (QCheckBox* box : {ui.checkBoxCustomPhantom, ui.checkBoxPhantomDoubleHelix, ui.checkBoxPhantomCircular})
			connect(box, &QCheckBox::clicked, this, phantom);
		connect(ui.pushButtonLoadPhantom, &QPushButton::clicked, this, &ConeBeamCalibrationController::onLoadPhantom);

		const auto calibration = &ConeBeamCalibrationController::updateCalibrationParameters;
		connect(ui.groupBoxOptimizeDeviceParameters, &QGroupBox::clicked, this, calibration);
		for (QCheckBox* box : {ui.checkBoxAlignMatricesToDevPars, ui.checkBoxOptimizePoints,
				 ui.checkBoxFixedSourcePatientDistance})
			connect(box, &QCheckBox::clicked, this, calibration);
		connect(ui.doubleSpinBoxFixedSourcePatientDistance, &QDoubleSpinBox::valueChanged, this, calibration);
		connect(ui.doubleSpinBoxPixelSize, &QDoubleSpinBox::valueChanged, this, calibration);
		connect(ui.pushButtonCalibrate, &QPushButton::clicked, this, &ConeBeamCalibrationController::onCalibrate);
		connect(ui.pushButtonRun, &QPushButton::clicked, this, &ConeBeamCalibrationController::onRunAll);
		connect(ui.pushButtonSaveCalibration, &QPushButton::clicked, this, &ConeBeamCalibrationController::onSaveCalibration);
		connect(ui.toolButtonBrowseForOutputFolder, &QToolButton::clicked, this,
			&ConeBeamCalibrationController::onBrowseForOutputFolder);
	}

	void ConeBeamCalibrationController::init()
	{
		// There may be no display. The geometry view and the plots are made all the same, so that
		// later code finds them, and only adding them to the display is skipped.
		m_display = display();
		if (m_display)
			m_view2D = m_display->view2D(0);
		// The overlay is given the address of the vector and not a copy, so it follows each redraw
		// by showPoints. The member must therefore stay in place for as long as the overlay
		// exists.
		m_labelOverlay = std::make_unique<TrackLabelOverlay>(m_view2D.data(), &m_frameAnnotations);
		if (m_view2D)
			m_view2D->addOverlay(m_labelOverlay.get());

		auto geometryView = std::make_unique<GlGeometryView>();
		// The bare pointer is taken before the move, since the unique_ptr is empty afterwards. The
		// same is done for the interaction below.
		m_geometryView = geometryView.get();
		m_geometryViewWidget = std::make_unique<InteractiveView>(std::move(geometryView));
		auto interaction = std::make_unique<Interaction3D>(m_geometryViewWidget.get());
		interaction->setSensitivity(0.4, 0.1, 1.0);
		m_interaction3D = interaction.get();
		// Empties the view's list of interactions first, so that the one added next is the only
		// one.
		m_geometryViewWidget->setInteractions({});
		m_geometryViewWidget->addInteraction(std::move(interaction), -1);
		m_geometryViewWidget->setBorderWidth(0);
		m_geometryViewWidget->setBackgroundColor(QColor(0, 0, 0, 255));
		m_geometryViewWidget->hide();
		if (m_display)
			m_display->addExtraView(m_geometryViewWidget.get());

		m_positionDeviationPlot = std::make_unique<PlotView>(std::unique_ptr<GlPlotView>(), nullptr, false);
		m_positionDeviationPlot->hide();
		m_angularDeviationPlot = std::make_unique<PlotView>(std::unique_ptr<GlPlotView>(), nullptr, false);
		m_angularDeviationPlot->hide();
		if (m_display)
		{
			m_display->addPlotWidget(m_positionDeviationPlot.get());
			m_display->addPlotWidget(m_angularDeviationPlot.get());
		}

		m_ui->widgetAdvancedSettings->hide();
		m_ui->widgetEllipseSettings->hide();

		// The order matters: first the ranges of the fields, then the values of the algorithm.
		limitFieldsToSettings();
		setPhantomParameters();
		setCalibrationParameters();
		setPointExtractionParameters();

		m_alg->imagePoints(m_points);
		// all_of is true for an empty list as well, so both no frames and frames without a point
		// count as having no points. Points that the algorithm already holds are never replaced by
		// the saved ones.
		const bool noPoints = std::all_of(m_points.begin(), m_points.end(), [](const auto& list) { return list.empty(); });
		if (noPoints && !m_resultsFolder.empty())
		{
			const std::string path = m_resultsFolder + "/points.txt";
			if (std::filesystem::exists(path) && m_alg->loadImagePoints(path))
			{
				m_alg->imagePoints(m_points);
				// The lists are matched to the projections by index, one for each frame. A file
				// with 300 lists for 360 images belongs to another scan, so both the panel's copy
				// and the algorithm's are emptied.
				if (int(m_points.size()) != frameCount())
				{
					LOG_WARN(kConeBeamCalibrationControllerCategory, "The number of points in the saved results is different from the number of "
										"images. Discarding loaded points.");
					m_points.clear();
					m_alg->clearImagePoints();
				}
				else
					LOG_INFO(kConeBeamCalibrationControllerCategory, "Using points from " << path);
			}
		}
		// A phantom that already came from a file is kept; only one described by numbers gives way
		// to the saved phantom.txt.
		if (!m_alg->phantom().fromFile && !m_resultsFolder.empty())
		{
			const std::string path = m_resultsFolder + "/phantom.txt";
			// A missing file is the normal case of a first calibration: nothing to report.
			if (std::filesystem::exists(path))
			{
				if (m_alg->setPhantom(path))
				{
					m_ui->checkBoxCustomPhantom->setChecked(true);
					setPhantomParameters();
					LOG_INFO(kConeBeamCalibrationControllerCategory, "Using phantom from " << path);
				}
				else
					LOG_ERROR(kConeBeamCalibrationControllerCategory, "Could not load phantom from" << path);
			}
		}

		// Draws before the slider is connected below, so setting the slider's first position calls
		// nothing back.
		showFrame(focusedFrame());

		// The mirror setting is kept as the algorithm has it; its settings row follows the box.
		m_ui->widgetEllipseSettings->setVisible(m_ui->checkBoxMirrorElpsPoints->isChecked());

		// Moving the display's frame slider over the projections focuses that frame, which shows its points.
		if (m_display && m_display->frameSlider())
			connect(m_display->frameSlider(), &QSlider::valueChanged, this, [this](int frame) {
				// Three conditions have to hold: the move did not come from showFrame itself,
				// there are projections, and the 2-D view is showing them. Without the last one,
				// scrolling through another data set would move the focus of this one.
				if (!m_movingFocus && m_data && m_view2D && m_view2D->showsData(m_data))
					m_data->setFocus(frame);
			});

		if (MainWindowBase* window = mainWindow())
			connect(window, &MainWindowBase::selectedDataChanged, this,
				[this, window]() { onSelectedDataChanged(DataList(window->selectedData())); });
	}

	void ConeBeamCalibrationController::onSelectedDataChanged(const DataList& selection)
	{
		// The drawings belong to the projections, so they are shown only while these are among the
		// selected data. They are hidden and not removed, and come back without a redraw when the
		// projections are selected again.
		bool shown = false;
		for (int i = 0; i < selection.size(); ++i)
			shown = shown || selection.get(i) == m_data;
		for (auto* annotations : {&m_frameAnnotations, &m_allPointsAnnotations})
			for (const auto& object : *annotations)
				if (object->object())
					object->object()->setVisible(shown);
		if (m_labelOverlay)
			m_labelOverlay->setVisible(shown);
	}

	void ConeBeamCalibrationController::selectionChanged()
	{
		// Reacts to focus changes made elsewhere. Those that showFrame makes are skipped, as it is
		// already drawing that frame.
		if (m_data && !m_movingFocus)
			showFrame(m_data->focus());
	}

	void ConeBeamCalibrationController::onBrowseForOutputFolder()
	{
		const QString folder = QtHelpers::getExistingDirectory(this, tr("Select output folder"),
			"cbctCalibration/outputFolder");
		if (folder.isEmpty())
			return;
		// Only the output folder changes. m_resultsFolder keeps its value, since earlier results
		// are looked up just once, in init.
		QtHelpers::setSilent(m_ui->lineEditOutputFolder, folder);
		m_outputFolder = folder.toStdString();
		m_alg->setOutputFolder(m_outputFolder);
	}

	// ---- Transfer of the settings ----

	void ConeBeamCalibrationController::setPointExtractionParameters()
	{
		// The form shows these values within the range and decimals of each box, so a displayed
		// number may be a rounded one; the exact value stays in the algorithm.
		const ConeBeamCalibration::PointExtractionParams p = m_alg->pointExtractionParams();
		ConeBeamCalibrationForm& ui = *m_ui;
		QtHelpers::setSilent(ui.doubleSpinBoxRadiusThreshold, p.radThreshold);
		QtHelpers::setSilent(ui.doubleSpinBoxMinDiameter, p.minDiameter);
		QtHelpers::setSilent(ui.doubleSpinBoxMaxDiameter, p.maxDiameter);
		QtHelpers::setSilent(ui.doubleSpinBoxGradientThreshold, p.gradientThreshold);
		QtHelpers::setSilent(ui.doubleSpinBoxIsoThreshold, p.isoThreshold);
		QtHelpers::setSilent(ui.spinBoxMinTrackLength, p.minTrackLength);
		QtHelpers::setSilent(ui.spinBoxMatchingThreshold, p.matchingThreshold);
		QtHelpers::setSilent(ui.spinBoxPointTolerance, p.pointTolerance);
		QtHelpers::setSilent(ui.spinBoxPointContrast, p.pointContrast);
		QtHelpers::setSilent(ui.checkBoxJoinTracks, p.joinTracks);
		QtHelpers::setSilent(ui.checkBoxCheckConvexity, p.checkConvexity);
		QtHelpers::setSilent(ui.checkBoxContrastEnhancement, p.contrastEnhancement);
		QtHelpers::setSilent(ui.checkBoxMirrorElpsPoints, p.completeTracksWithMirrorPoints);
		QtHelpers::setSilent(ui.checkBoxDelPoints, p.restoreDeletedPoints);
		QtHelpers::setSilent(ui.doubleSpinBoxDelPointsMaxDist, double(p.deletedPointsMaxDist));
		QtHelpers::setSilent(ui.checkBoxDuplPoints, p.removeDuplicateMirrorPoints);
		QtHelpers::setSilent(ui.doubleSpinBoxDuplPointsMaxDist, double(p.duplicatePointsMaxDist));
	}

	void ConeBeamCalibrationController::updatePointExtractionParameters()
	{
		// Only the edited widget's setting is written: a value the algorithm holds outside a widget's
		// range or decimals is not replaced by what another widget happens to show.
		ConeBeamCalibration::PointExtractionParams p = m_alg->pointExtractionParams();
		const ConeBeamCalibrationForm& ui = *m_ui;
		// sender() is null when the method is called directly and not through a signal, and then
		// the whole form is transferred. A direct call from inside another slot of this panel
		// would still see that slot's sender, match no branch and write the settings back
		// unchanged.
		const QObject* from = sender();
		const bool all = from == nullptr;
		// The same pattern holds for the number fields below: a value that the algorithm refuses
		// leaves its member of p as read above, so the final write puts the old value back.
		if ((all || from == ui.doubleSpinBoxRadiusThreshold) && settingTaken(ui.doubleSpinBoxRadiusThreshold))
			p.radThreshold = ui.doubleSpinBoxRadiusThreshold->value();
		if ((all || from == ui.doubleSpinBoxMinDiameter) && settingTaken(ui.doubleSpinBoxMinDiameter))
			p.minDiameter = ui.doubleSpinBoxMinDiameter->value();
		if ((all || from == ui.doubleSpinBoxMaxDiameter) && settingTaken(ui.doubleSpinBoxMaxDiameter))
			p.maxDiameter = ui.doubleSpinBoxMaxDiameter->value();
		if ((all || from == ui.doubleSpinBoxGradientThreshold) && settingTaken(ui.doubleSpinBoxGradientThreshold))
			p.gradientThreshold = ui.doubleSpinBoxGradientThreshold->value();
		if ((all || from == ui.doubleSpinBoxIsoThreshold) && settingTaken(ui.doubleSpinBoxIsoThreshold))
			p.isoThreshold = ui.doubleSpinBoxIsoThreshold->value();
		if ((all || from == ui.spinBoxMinTrackLength) && settingTaken(ui.spinBoxMinTrackLength))
			p.minTrackLength = ui.spinBoxMinTrackLength->value();
		if ((all || from == ui.spinBoxMatchingThreshold) && settingTaken(ui.spinBoxMatchingThreshold))
			p.matchingThreshold = ui.spinBoxMatchingThreshold->value();
		if ((all || from == ui.spinBoxPointTolerance) && settingTaken(ui.spinBoxPointTolerance))
			p.pointTolerance = ui.spinBoxPointTolerance->value();
		if ((all || from == ui.spinBoxPointContrast) && settingTaken(ui.spinBoxPointContrast))
			p.pointContrast = ui.spinBoxPointContrast->value();
		if (all || from == ui.checkBoxJoinTracks)
			p.joinTracks = ui.checkBoxJoinTracks->isChecked();
		if (all || from == ui.checkBoxCheckConvexity)
			p.checkConvexity = ui.checkBoxCheckConvexity->isChecked();
		if (all || from == ui.checkBoxContrastEnhancement)
			p.contrastEnhancement = ui.checkBoxContrastEnhancement->isChecked();
		if (all || from == ui.checkBoxMirrorElpsPoints)
			p.completeTracksWithMirrorPoints = ui.checkBoxMirrorElpsPoints->isChecked();
		if (all || from == ui.checkBoxDelPoints)
			p.restoreDeletedPoints = ui.checkBoxDelPoints->isChecked();
		if ((all || from == ui.doubleSpinBoxDelPointsMaxDist) && settingTaken(ui.doubleSpinBoxDelPointsMaxDist))
			p.deletedPointsMaxDist = float(ui.doubleSpinBoxDelPointsMaxDist->value());
		if (all || from == ui.checkBoxDuplPoints)
			p.removeDuplicateMirrorPoints = ui.checkBoxDuplPoints->isChecked();
		if ((all || from == ui.doubleSpinBoxDuplPointsMaxDist) && settingTaken(ui.doubleSpinBoxDuplPointsMaxDist))
			p.duplicatePointsMaxDist = float(ui.doubleSpinBoxDuplPointsMaxDist->value());
		// The parameters are set as one struct, which is why p starts from the algorithm's current
		// values and not from defaults.
		m_alg->setPointExtractionParams(p);
	}

	void ConeBeamCalibrationController::setCalibrationParameters()
	{
		ConeBeamCalibrationForm& ui = *m_ui;
		// One number stands for two widgets: 0 means not fixed and clears the check box, any other
		// value checks it. The distance box is given the 0 as well, and as its range starts at 1
		// mm it then shows its least value.
		const double fixed = m_alg->deviceParametersFixedSourcePatientDistance();
		QtHelpers::setSilent(ui.checkBoxOptimizePoints, m_alg->optimizePhantomPoints());
		QtHelpers::setSilent(ui.checkBoxAlignMatricesToDevPars, m_alg->alignMatricesToDeviceParameters());
		QtHelpers::setSilent(ui.checkBoxFixedSourcePatientDistance, fixed != 0.0);
		// A NaN distance counts as fixed but has no value to show: the box keeps its own.
		if (!std::isnan(fixed))
			QtHelpers::setSilent(ui.doubleSpinBoxFixedSourcePatientDistance, fixed);
		QtHelpers::setSilent(ui.doubleSpinBoxPixelSize, m_alg->pixelSize());
	}

	void ConeBeamCalibrationController::updateCalibrationParameters()
	{
		const ConeBeamCalibrationForm& ui = *m_ui;
		const QObject* from = sender();
		const bool all = from == nullptr;
		if (all || from == ui.checkBoxOptimizePoints)
			m_alg->setOptimizePhantomPoints(ui.checkBoxOptimizePoints->isChecked());
		if (all || from == ui.checkBoxAlignMatricesToDevPars)
			m_alg->setAlignMatricesToDeviceParameters(ui.checkBoxAlignMatricesToDevPars->isChecked());
		// Check box and distance form a single setting, so an edit of either writes it: checked
		// with 600 in the field sets 600, unchecked sets 0 whatever the field holds. The field is
		// checked only while the box is on, because otherwise its number is not used.
		if ((all || from == ui.checkBoxFixedSourcePatientDistance || from == ui.doubleSpinBoxFixedSourcePatientDistance) &&
			(!ui.checkBoxFixedSourcePatientDistance->isChecked() || settingTaken(ui.doubleSpinBoxFixedSourcePatientDistance)))
			m_alg->setDeviceParametersFixedSourcePatientDistance(ui.checkBoxFixedSourcePatientDistance->isChecked()
					? ui.doubleSpinBoxFixedSourcePatientDistance->value()
					: 0.0);
		if ((all || from == ui.doubleSpinBoxPixelSize) && settingTaken(ui.doubleSpinBoxPixelSize))
			m_alg->setPixelSize(ui.doubleSpinBoxPixelSize->value());
	}

	// ---- Phantom and phantom configurations ----

	void ConeBeamCalibrationController::setPhantomParameters()
	{
		const ConeBeamCalibration::Phantom p = m_alg->phantom();
		ConeBeamCalibrationForm& ui = *m_ui;
		QtHelpers::setSilent(ui.checkBoxCustomPhantom, p.fromFile);
		QtHelpers::setSilent(ui.spinBoxPhantomSpheres, p.numSpheres);
		QtHelpers::setSilent(ui.doubleSpinBoxPhantomDeltaHeight, p.deltaHeight);
		QtHelpers::setSilent(ui.doubleSpinBoxPhantomDeltaAngle, p.deltaAngle);
		QtHelpers::setSilent(ui.doubleSpinBoxPhantomDiameter, p.diameter);
		QtHelpers::setSilent(ui.checkBoxPhantomDoubleHelix, p.doubleHelix);
	}

	void ConeBeamCalibrationController::updatePhantomParameters()
	{
		const ConeBeamCalibrationForm& ui = *m_ui;
		// While the custom box is checked the phantom comes from a file, and the number fields
		// must not replace it. Clearing the box runs this method too and then builds the phantom
		// from the fields.
		if (ui.checkBoxCustomPhantom->isChecked())
			return;
		// The phantom is replaced as a whole, so a single refused field leaves the algorithm's old
		// phantom in force with no part of it changed. The casts give the braced list one common
		// element type.
		for (const QAbstractSpinBox* box : {static_cast<const QAbstractSpinBox*>(ui.spinBoxPhantomSpheres), static_cast<const QAbstractSpinBox*>(ui.doubleSpinBoxPhantomDeltaHeight),
				 static_cast<const QAbstractSpinBox*>(ui.doubleSpinBoxPhantomDeltaAngle), static_cast<const QAbstractSpinBox*>(ui.doubleSpinBoxPhantomDiameter)})
			if (!settingTaken(box))
				return;
		ConeBeamCalibration::Phantom p;
		p.numSpheres = ui.spinBoxPhantomSpheres->value();
		p.fromFile = false;
		p.deltaHeight = ui.doubleSpinBoxPhantomDeltaHeight->value();
		p.deltaAngle = ui.doubleSpinBoxPhantomDeltaAngle->value();
		p.diameter = ui.doubleSpinBoxPhantomDiameter->value();
		p.doubleHelix = ui.checkBoxPhantomDoubleHelix->isChecked();
		p.circular = ui.checkBoxPhantomCircular->isChecked();
		m_alg->setPhantom(p);
	}

	void ConeBeamCalibrationController::readSettings()
	{
		// Comes first so that it has index 0, which is made current at the end. It has no stored
		// text, so opening the panel loads no configuration.
		m_ui->comboBoxPhantomConfiguration->addItem(tr("<Custom>"));
		loadStandardPhantoms();
		QSettings settings;
		settings.beginGroup(kGroup);
		// childKeys also returns the built-in names that loadStandardPhantoms has just stored;
		// appendUnique keeps them from being listed twice.
		const QStringList names = settings.childKeys();
		settings.endGroup();
		for (const QString& name : names)
			appendUnique(m_ui->comboBoxPhantomConfiguration, name);
		m_ui->comboBoxPhantomConfiguration->setCurrentIndex(0);
	}

	void ConeBeamCalibrationController::loadStandardPhantoms()
	{
		QSettings settings;
		settings.beginGroup(kGroup);
		for (const BuiltInPhantom& p : kBuiltIns)
		{
			// Written anew each time a panel is made, so a built-in configuration that was deleted
			// is back at the next opening, with its original numbers.
			settings.setValue(p.name, configurationText(p.spheres, p.deltaHeight, p.deltaAngle, p.diameter, false));
			appendUnique(m_ui->comboBoxPhantomConfiguration, p.name);
		}
		settings.endGroup();
	}

	void ConeBeamCalibrationController::writeSettings()
	{
		QSettings settings;
		settings.setValue("lastPhantomConfig", m_ui->comboBoxPhantomConfiguration->currentText());
	}

	void ConeBeamCalibrationController::onLoadPhantomConfiguration(QString config)
	{
		if (config.isEmpty())
			return;
		QSettings settings;
		settings.beginGroup(kGroup);
		const QString text = settings.value(config).toString();
		settings.endGroup();
		// No text is stored under "<Custom>" or a name that is not in the settings; the phantom
		// then stays as it is.
		if (text.isEmpty())
			return;
		const std::unique_ptr<Properties> tree = PropertiesIO::loadFromString(text.toStdString(), 0);
		const Properties* stored = tree ? static_cast<const Properties&>(*tree).subProperties("PhantomConfig") : nullptr;
		if (!stored)
			return;
		// The values set here stand in for parameters that the stored text lacks: a text without
		// "diameter" gives 120. The text has no parameter for circular or fromFile, so these are
		// false for each loaded configuration.
		ConeBeamCalibration::Phantom p;
		p.numSpheres = 10;
		p.deltaHeight = 5.0;
		p.deltaAngle = 12.5;
		p.diameter = 120.0;
		p.doubleHelix = false;
		p.circular = false;
		p.fromFile = false;
		stored->param("spheres", p.numSpheres);
		stored->param("deltaHeight", p.deltaHeight);
		stored->param("deltaAngle", p.deltaAngle);
		stored->param("diameter", p.diameter);
		stored->param("doubleHelix", p.doubleHelix);
		if (m_alg->phantom().fromFile)
		{
			// A phantom read from a file stays; the widgets show it.
			const ConeBeamCalibration::Phantom current = m_alg->phantom();
			QtHelpers::setSilent(m_ui->spinBoxPhantomSpheres, current.numSpheres);
			QtHelpers::setSilent(m_ui->doubleSpinBoxPhantomDeltaHeight, current.deltaHeight);
			QtHelpers::setSilent(m_ui->doubleSpinBoxPhantomDeltaAngle, current.deltaAngle);
			QtHelpers::setSilent(m_ui->doubleSpinBoxPhantomDiameter, current.diameter);
			QtHelpers::setSilent(m_ui->checkBoxPhantomDoubleHelix, current.doubleHelix);
			return;
		}
		// The fields are refilled from the algorithm and not from p, so that they show what it
		// really holds.
		m_alg->setPhantom(p);
		setPhantomParameters();
	}

	void ConeBeamCalibrationController::onSavePhantomConfiguration()
	{
		QComboBox* box = m_ui->comboBoxPhantomConfiguration;
		const QString name = box->currentText();
		QString refusal;
		// QSettings takes a slash in a key as the start of a subgroup. A name such as "lab/A"
		// would be stored one level deeper, where childKeys in readSettings does not list it.
		if (name.contains('/') || name.contains('\\'))
			refusal = tr("Phantom configuration name may not contain '/' or '\\'");
		else if (name.trimmed().isEmpty())
			refusal = tr("Phantom configuration name may not be empty");
		else if (name == tr("<Custom>"))
			// "<Custom>" is current whenever a panel opens: a configuration under it would change the
			// algorithm's phantom at every opening.
			refusal = tr("Phantom configuration name '%1' is reserved").arg(name);
		else if (isBuiltIn(name))
			refusal = tr("The built-in phantom configuration '%1' cannot be changed; please save under another name").arg(name);
		// Nothing has been stored at this point, and the typed name stays in the box for
		// correction.
		if (!refusal.isEmpty())
		{
			Prompts::information(this, tr("CBCT calibration"), refusal, QMessageBox::Ok);
			box->setFocus();
			return;
		}
		// Brings the fields into the algorithm first, then stores what the algorithm holds. With
		// the custom box checked, or with a refused field, the transfer does nothing and the
		// algorithm's present phantom is stored.
		updatePhantomParameters();
		const ConeBeamCalibration::Phantom p = m_alg->phantom();
		QSettings settings;
		settings.beginGroup(kGroup);
		settings.setValue(name, configurationText(p.numSpheres, p.deltaHeight, p.deltaAngle, p.diameter, p.doubleHelix));
		settings.endGroup();
		appendUnique(box, name);
	}

	void ConeBeamCalibrationController::onDeletePhantomConfiguration()
	{
		QComboBox* box = m_ui->comboBoxPhantomConfiguration;
		const QString name = box->currentText();
		QSettings settings;
		settings.beginGroup(kGroup);
		settings.remove(name);
		settings.endGroup();
		// The item of that name goes (a typed name may differ from the item selected before typing); the
		// item that becomes current is loaded through the index signal.
		const int index = box->findText(name, Qt::MatchFixedString | Qt::MatchCaseSensitive);
		// findText gives -1 when a typed name has no item. MatchFixedString alone ignores case, so
		// the added flag keeps "Lab" from taking away the item "lab".
		if (index >= 0)
			box->removeItem(index);
	}

	void ConeBeamCalibrationController::onLoadPhantom()
	{
		const QString path = QtHelpers::getOpenFilename(this, tr("Select phantom"), "selectCbctCalibPhantom",
			tr("Text files (*.txt)"));
		if (path.isEmpty())
			return;
		m_alg->setPhantom(path.toStdString());
		// Read back from the algorithm, so the fields and the custom box show the phantom it holds
		// after the attempt, whether or not the file was accepted.
		setPhantomParameters();
	}

	// ---- Points: extraction, tracking, editing, drawing ----

	int ConeBeamCalibrationController::frameCount() const
	{
		return m_data ? m_data->size() : 0;
	}

	int ConeBeamCalibrationController::focusedFrame() const
	{
		return m_data ? m_data->focus() : 0;
	}

	Eigen::Vector3d ConeBeamCalibrationController::pixelToImage(int frame, double x, double y) const
	{
		// Point lists loaded from a file may outnumber the projections, so a frame past the end
		// uses the last image: with 100 frames, frame 120 is converted with image 99. Without an
		// image the pixel position is returned unchanged. There is no lower bound, so the caller
		// must pass a frame of at least 0.
		const int n = frameCount();
		const MemImage* image = n > 0 ? m_data->mem(std::min(frame, n - 1)) : nullptr;
		const Eigen::Vector3d pixel(x, y, 0.0);
		return image ? image->pixelToImage(pixel) : pixel;
	}

	void ConeBeamCalibrationController::addToView2D(InteractiveObject* object)
	{
		// The view only borrows the object. The caller keeps it in one of the annotation vectors
		// and takes it out again with removeAnnotations.
		if (m_view2D)
			m_view2D->glView()->addObject(object);
	}

	void ConeBeamCalibrationController::removeAnnotations(std::vector<std::unique_ptr<InteractiveObject>>& annotations)
	{
		// The view has to forget the objects before clear deletes them. Without a 2-D view they
		// are in no view, and clearing is enough.
		if (m_view2D)
			for (const auto& object : annotations)
				m_view2D->glView()->removeObject(object.get());
		annotations.clear();
	}

	void ConeBeamCalibrationController::onExtractPointsCurrent()
	{
		// Cleared before showFrame, which would otherwise leave the crosses of the old points in
		// the show-all mode. Each edit of the points below follows the same order: change, copy
		// into m_points, clear the flag, draw.
		m_allPointsCurrent = false;
		const int frame = focusedFrame();
		m_alg->extractPoints(frame);
		m_alg->imagePoints(m_points);
		showFrame(frame);
	}

	void ConeBeamCalibrationController::onExtractPointsAll() { extractAllPoints(); }

	bool ConeBeamCalibrationController::extractAllPoints()
	{
		m_alg->clearImagePoints();
		m_alg->imagePoints(m_points);
		// Leaves the show-all mode for the run. Otherwise the first frame drawn would also draw
		// the crosses and mark them as current, and the crosses of the later frames would be
		// missing.
		if (m_ui->pushButtonShowAllPoints->isChecked())
			m_ui->pushButtonShowAllPoints->setChecked(false);
		m_allPointsCurrent = false;
		const int frames = frameCount();
		const int status = runInWindow(tr("Extract all"), [this, frames]() {
			// One task over the frames: the algorithm's own report of each frame is not shown.
			Progress* progress = m_alg->progress();
			m_alg->setProgress(nullptr);
			Progress::Task task(progress, frames, tr("Extracting points...").toStdString());
			bool cancelled = false;
			for (int i = 0; i < frames && !cancelled; ++i)
			{
				// The widgets and m_points are touched only inside the follow call, which runs in
				// the GUI thread; the rest of the loop works on the algorithm alone.
				m_alg->extractPoints(i);
				// The 2-D view follows the extraction frame by frame (the work waits meanwhile).
				GuiThread::follow(this, [this, i]() {
					m_alg->imagePoints(m_points);
					showFrame(i);
				});
				task.setCurrentStep(i + 1);
				// Asked after the frame is finished, so a cancelled run ends with whole frames and
				// never with a half-filled one.
				cancelled = task.wasCanceled();
			}
			m_alg->setProgress(progress);
			// A cancelled run returns before the warning, as the frames it did not reach would be
			// counted as frames without markers.
			if (cancelled)
				return int(Algorithm::Cancelled);
			// Said within the run, so that its line in the status bar says it too (not "finished").
			warnAboutFramesWithoutMarkers(frames);
			return int(Algorithm::Success);
		});
		// The frames done so far keep their points, also after Cancel.
		m_alg->imagePoints(m_points);
		showFrame(focusedFrame());
		// False for a cancelled run. A completed run that found no marker still returns true, so a
		// caller that needs markers has to look at the points.
		return status == Algorithm::Success;
	}

	void ConeBeamCalibrationController::warnAboutFramesWithoutMarkers(int frames) const
	{
		// Frames without markers would otherwise only show up later as short or missing tracks.
		std::vector<std::vector<ConeBeamCalibration::PointInfo>> points;
		// Reads into a list of its own because this is called from within the run, while m_points
		// belongs to the GUI thread.
		m_alg->imagePoints(points);
		int empty = 0, first = -1;
		// A frame beyond the end of the lists counts as empty too. With 5 frames but only 3 lists,
		// the second of them empty, frames 1, 3 and 4 are counted: empty is 3, first is 1, and the
		// message says "3 of the 5 frames" and "frame 2 of 5".
		for (int i = 0; i < frames; ++i)
			if (size_t(i) >= points.size() || points[size_t(i)].empty())
				if (empty++ == 0)
					first = i;
		const char* const check = "check that the frames show the phantom's markers and that the marker diameter range and the "
								  "extraction thresholds fit them.";
		if (empty == frames && frames > 0)
			LOG_WARN(kConeBeamCalibrationControllerCategory, "No markers were found in any of the " << frames << " frames: " << check);
		else if (empty > 0)
			LOG_WARN(kConeBeamCalibrationControllerCategory,
				"No markers were found in " << empty << " of the " << frames << " frames (the first is frame " << first + 1 << " of "
											<< frames << "): " << check);
	}

	void ConeBeamCalibrationController::onTrackPoints()
	{
		runInWindow(tr("Track"), [this]() {
			m_alg->trackPoints();
			return int(Algorithm::Success);
		});
		// Fetched after the run whatever its status was, so that the panel shows the same points
		// as the algorithm.
		m_alg->imagePoints(m_points);
		m_allPointsCurrent = false;
		showFrame(focusedFrame());
	}

	void ConeBeamCalibrationController::onJoinTracks()
	{
		// Asks for the numbers drawn beside the circles, which are the track id plus 1. Cancelling
		// either question leaves the points untouched.
		const std::optional<int> first = Prompts::getInt(this, tr("Join tracks"), tr("Track 1"), 0, 0, 100000, 1);
		if (!first)
			return;
		const std::optional<int> second = Prompts::getInt(this, tr("Join tracks"), tr("Track 2"), 0, 0, 100000, 1);
		if (!second)
			return;
		// Only tracks that exist are joined: a track number of 0 would stand for the untracked points.
		for (int number : {*first, *second})
		{
			// Number 3 stands for track id 2. Number 0 would be id -1, which untracked points
			// carry, and is refused before the search.
			const bool exists = number > 0 && std::any_of(m_points.begin(), m_points.end(), [&](const auto& list) {
				return std::any_of(list.begin(), list.end(), [&](const auto& point) { return point.trackId == number - 1; });
			});
			if (!exists)
			{
				Prompts::information(this, tr("Join tracks"), tr("There is no track %1.").arg(number), QMessageBox::Ok);
				return;
			}
		}
		const std::vector<std::vector<int>> groups = {{*first - 1, *second - 1}};
		// Joining comes before the removal of short tracks, so that the joined track is held
		// against the minimum length as a whole and not in its two parts. The work is done on
		// m_points, which is then handed to the algorithm; without that the next fetch would bring
		// the old tracks back.
		PointExtraction::joinTracks(m_points, groups);
		const int tracks = PointExtraction::removeIncompleteTracks(m_points,
			m_alg->pointExtractionParams().minTrackLength, nullptr);
		PointExtraction::sortTracks(m_points, true, false);
		m_alg->setImagePoints(m_points);
		LOG_DEBUG(kConeBeamCalibrationControllerCategory, tracks << " tracks");
		m_allPointsCurrent = false;
		showFrame(focusedFrame());
	}

	void ConeBeamCalibrationController::onClearPoints()
	{
		m_points.clear();
		m_alg->clearImagePoints();
		m_allPointsCurrent = false;
		showFrame(focusedFrame());
		// Releasing the button calls onShowAllPoints(false), which removes the crosses and
		// redraws. The points are already gone by then, so nothing old is drawn again.
		if (m_ui->pushButtonShowAllPoints->isChecked())
			m_ui->pushButtonShowAllPoints->setChecked(false);
	}

	void ConeBeamCalibrationController::onLoadPoints()
	{
		const QString path = QtHelpers::getOpenFilename(this, tr("Load points"), "cbctCalib/loadPoints",
			tr("Text files (*.txt)"));
		if (path.isEmpty())
			return;
		m_alg->loadImagePoints(path.toStdString());
		m_alg->imagePoints(m_points);
		showFrame(focusedFrame());
	}

	void ConeBeamCalibrationController::onSavePoints()
	{
		const QString path = QtHelpers::getSaveFilename(this, tr("Save points"), "cbctCalib/savePoints",
			tr("Text files (*.txt)"));
		if (path.isEmpty())
			return;
		// The algorithm writes the file from its own lists, so it first gets the ones the panel
		// shows.
		m_alg->setImagePoints(m_points);
		m_alg->saveImagePoints(path.toStdString());
	}

	void ConeBeamCalibrationController::deletePoint(int frame, int idx)
	{
		// idx is the position in the frame's list, and erasing shifts what follows: with 5 points,
		// deleting 2 turns 3 and 4 into 2 and 3. showFrame below refills the editor, so its next
		// request counts by the new positions. Indices outside the lists delete nothing.
		if (frame >= 0 && frame < int(m_points.size()) && idx >= 0 && idx < int(m_points[size_t(frame)].size()))
		{
			auto& list = m_points[size_t(frame)];
			list.erase(list.begin() + idx);
			// The algorithm sees the deletion at once, so that tracking cannot bring the point back.
			m_alg->setImagePoints(m_points);
		}
		m_allPointsCurrent = false;
		showFrame(frame);
	}

	void ConeBeamCalibrationController::onShowPointEditor(bool)
	{
		// Goes by what is on screen and not by the button's state. The dialog can also be closed
		// through its own window, which leaves the button pressed; the next click then opens it
		// again.
		if (m_pointEditor->isVisible())
			m_pointEditor->hide();
		else
		{
			m_pointEditor->show();
			m_pointEditor->raise();
		}
	}

	void ConeBeamCalibrationController::showFrame(int frame)
	{
		// A frame outside the projections, or no projections at all, changes neither focus nor
		// drawings; only the point editor at the end is still updated.
		if (frame >= 0 && m_data && frame < frameCount())
		{
			if (m_geometryView)
				m_geometryView->setHighlightedCamera(frame);
			// Setting the focus signals selectionChanged, and setting the slider calls the lambda
			// from init, which sets the focus. The flag makes both do nothing while it is set, so
			// one call draws the frame once and does not call itself without end.
			m_movingFocus = true;
			m_data->setFocus(frame);
			// The display's frame slider does not follow the set's focus by itself.
			if (m_display && m_view2D && m_view2D->showsData(m_data) && m_display->frameSlider())
				m_display->frameSlider()->setValue(frame);
			m_movingFocus = false;
			if (m_showAllPoints)
			{
				// onShowAllPoints calls showFrame in turn. The recursion stops at one level
				// because it sets m_allPointsCurrent before that call, so the inner call skips
				// this branch and only draws the frame's points.
				if (!m_allPointsCurrent)
				{
					onShowAllPoints(true);
					m_allPointsCurrent = true;
				}
				showPoints(frame);
			}
			else
			{
				// Outside the show-all mode no crosses are kept, so the flag is cleared and the
				// next switch to that mode draws them afresh.
				removeAnnotations(m_allPointsAnnotations);
				showPoints(frame);
				m_allPointsCurrent = false;
			}
			if (m_display)
				m_display->update();
		}
		// Tested against the lists and not the projections, since m_points may be empty or shorter
		// than the scan.
		if (frame >= 0 && frame < int(m_points.size()))
			m_pointEditor->setFramePoints(frame, m_points[size_t(frame)]);
		else
			m_pointEditor->clearPoints();
	}

	void ConeBeamCalibrationController::showPoints(int frame)
	{
		// The old circles go before the range check, so a frame without a list ends up with no
		// circles and not with those of the frame before.
		removeAnnotations(m_frameAnnotations);
		if (frame < 0 || frame >= int(m_points.size()))
			return;
		const Eigen::Vector3d magenta(1.0, 0.0, 1.0);
		for (const ConeBeamCalibration::PointInfo& point : m_points[size_t(frame)])
		{
			const double x = point.center.x(), y = point.center.y(), r = point.radius;
			auto* circle = new GlPolyLine();
			std::vector<Eigen::Vector3d> vertices;
			// 21 vertices for 20 segments: the last one, at a full turn, falls on the first and
			// closes the circle. Each is worked out in pixels and converted by itself, so the
			// outline follows the image's own scale and orientation.
			for (int j = 0; j <= 20; ++j)
			{
				const double a = double(j) / 20.0 * 2.0 * std::numbers::pi;
				vertices.push_back(pixelToImage(frame, x + r * std::cos(a), y + r * std::sin(a)));
			}
			circle->setPoints(vertices);
			circle->setEditable(false);
			circle->setColor(magenta);
			circle->setLabelVisible(false);

			auto* label = new GlPoint();
			// Shows the id plus 1, so id 0 reads "1" and an untracked point, id -1, reads "0". The
			// sum is made in 64 bits, so the largest int cannot overflow.
			label->setLabelText(std::to_string(qint64(point.trackId) + 1));
			label->setLabelColor(magenta);
			label->setLabelVisible(true);
			// Placed 7 pixels to the right of the circle's edge, so the number does not cover the
			// marker.
			label->setPoints({pixelToImage(frame, x + r + 7.0, y)});
			label->setEditable(false);
			// The number is the label; no dot under it.
			label->setDotSize(0.0f);

			// The view keeps the address of the object and not of the vector's element, so it
			// stays valid when the vector grows.
			m_frameAnnotations.push_back(std::make_unique<Interactive<GlPolyLine, Manipulator>>(circle));
			addToView2D(m_frameAnnotations.back().get());
			m_frameAnnotations.push_back(std::make_unique<Interactive<GlPoint, Manipulator>>(label));
			addToView2D(m_frameAnnotations.back().get());
		}
	}

	std::vector<Eigen::Vector3d> ConeBeamCalibrationController::trackColours(int n)
	{
		std::vector<Eigen::Vector3d> colours;
		std::vector<double> hues;
		if (n <= 0)
			return colours;
		for (int i = 0; i < n; ++i)
		{
			// The hues are spread evenly and shifted by an eighth for each step, so that
			// neighbouring tracks differ clearly. For n = 4 they are 0, 0.375, 0.75 and 1.125,
			// which wraps to 0.125.
			double h = double(i) / n + (i % 8) * 0.125;
			while (h >= 1.0)
				h -= 1.0;
			// Two tracks of one colour could not be told apart: a repeated hue moves on by half a step.
			for (int tries = 0; tries < 2 * n; ++tries)
			{
				// With n = 8 the fifth hue would be 0.5 + 0.5 = 1, wrapped to 0, which the first
				// track has; it moves on by 1/16 to 0.0625. There are 2n such steps round the
				// circle and fewer than n hues in use, so the search finds a free one.
				const bool used = std::any_of(hues.begin(), hues.end(), [&](double u) { return std::abs(u - h) < 1e-9; });
				if (!used)
					break;
				h += 1.0 / (2.0 * n);
				while (h >= 1.0)
					h -= 1.0;
			}
			hues.push_back(h);
			const double v = 0.9, s = 0.9;
			// Turns the hue into red, green and blue by its sixth of the colour circle. A hue of
			// 0.375 gives 6h = 2.25, so k = 2 and f = 0.25, and case 2 yields (0.09, 0.9, 0.2925),
			// a green. As h is below 1, k is at most 5, which the default branch takes.
			const int k = int(6.0 * h);
			const double f = 6.0 * h - k;
			const double p = v * (1.0 - s);
			const double q = v * (1.0 - s * f);
			const double t = v * (1.0 - s * (1.0 - f));
			switch (k)
			{
			case 0: colours.emplace_back(v, t, p); break;
			case 1: colours.emplace_back(q, v, p); break;
			case 2: colours.emplace_back(p, v, t); break;
			case 3: colours.emplace_back(p, q, v); break;
			case 4: colours.emplace_back(t, p, v); break;
			default: colours.emplace_back(v, p, q); break;
			}
		}
		return colours;
	}

	void ConeBeamCalibrationController::onShowAllPoints(bool show)
	{
		// Returns before m_showAllPoints is set, so without projections the mode does not change.
		if (frameCount() == 0)
			return;
		removeAnnotations(m_allPointsAnnotations);
		if (m_geometryView)
			for (const auto& object : m_geometryAnnotations)
				m_geometryView->removeObject(object.get());
		m_geometryAnnotations.clear();
		if (show)
		{
			// Starts at 0, so there is one colour even when no point has a track. Ids run from 0,
			// hence largest + 1 colours: ids up to 3 need 4, and each id of 0 or more is then a
			// valid index.
			int largest = 0;
			for (const auto& list : m_points)
				for (const auto& point : list)
					largest = std::max(largest, point.trackId);
			const std::vector<Eigen::Vector3d> colours = trackColours(largest + 1);
			for (size_t j = 0; j < m_points.size(); ++j)
				for (const auto& point : m_points[j])
				{
					auto* cross = new GlPoint();
					cross->setShowAsCrossHair(true);
					cross->setPoints({pixelToImage(int(j), point.center.x(), point.center.y())});
					cross->setEditable(false);
					// Untracked points are drawn white.
					cross->setColor(point.trackId >= 0 ? colours[size_t(point.trackId)] : Eigen::Vector3d::Ones().eval());
					cross->setLabelVisible(false);
					m_allPointsAnnotations.push_back(std::make_unique<Interactive<GlPoint, Manipulator>>(cross));
					addToView2D(m_allPointsAnnotations.back().get());
				}
			// Must be set before the showFrame call below, which would otherwise find the crosses
			// out of date and call this method again.
			m_allPointsCurrent = true;
		}
		m_showAllPoints = show;
		showFrame(focusedFrame());
	}
}
