// The marker calibration panel on a tiny helix scene: the form and the transfer of every setting in
// both directions, the folders and earlier results, the phantom configurations in the user's settings,
// extraction with progress and cancel, tracking, joining, loading and saving of points, the overlays and
// the point editor. Message boxes, input dialogs and file dialogs are answered by the tests.

#include "tests/ct/gui/calibration/CalibrationPanelFixture.h"
#include "tests/common/XvfbServer.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"

#include "ct/gui/GlGeometryView.h"
#include "ct/gui/calibration/DialogPrompts.h"
#include "ct/gui/calibration/PointEditorDialog.h"
#include "ct/gui/calibration/AnnotationLabelOverlay.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/GlContextQuery.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPolyLine.h"
#include "host/gl/GlView.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/PlotView.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QLineF>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::CalibrationPanelTesting;

namespace
{
	using Points = std::vector<std::vector<ConeBeamCalibration::PointInfo>>;

	ConeBeamCalibration::PointInfo point(double x, double y, double r, int track)
	{
		ConeBeamCalibration::PointInfo p;
		p.center = Eigen::Vector2d(x, y);
		p.radius = r;
		p.trackId = track;
		return p;
	}

	/// An empty folder of the test's own, removed with the object.
	struct ScratchFolder
	{
		explicit ScratchFolder(const std::string& name)
			: path(testing::TempDir() + "/calibration-panel-" + std::to_string(::getpid()) + "-" + name)
		{
			std::filesystem::remove_all(path);
			std::filesystem::create_directories(path);
		}
		~ScratchFolder()
		{
			std::error_code ignored;
			std::filesystem::remove_all(path, ignored);
		}
		const std::string path;
	};

	/// Fresh user settings, messages and input dialogs answered from queues, file dialogs answered
	/// with a given path.
	class CalibrationPanel : public testing::Test
	{
	protected:
		void SetUp() override
		{
			QSettings().clear();
			Prompts::AnswerSource source;
			source.message = [this](const Prompts::MessageRequest& request) {
				messages.push_back(request.text);
				return QMessageBox::Ok;
			};
			source.input = [this](const Prompts::InputRequest& request) -> std::optional<QVariant> {
				inputLabels.push_back(request.label);
				if (inputs.empty())
					return std::nullopt;
				const std::optional<QVariant> next = inputs.front();
				inputs.pop_front();
				return next;
			};
			prompts = std::make_unique<Prompts::ScopedAnswerSource>(source);
			QtHelpers::setDialogAnswerSource([this](const QtHelpers::DialogRequest& request) {
				dialogKeys.push_back(request.key);
				return fileAnswer;
			});
		}

		void TearDown() override
		{
			QtHelpers::setDialogAnswerSource({});
			prompts.reset();
		}

		std::unique_ptr<Prompts::ScopedAnswerSource> prompts;
		QStringList messages;
		QStringList inputLabels;
		std::deque<std::optional<QVariant>> inputs;
		QString fileAnswer;
		QStringList dialogKeys;
	};

	QStringList comboItems(const QComboBox* box)
	{
		QStringList items;
		for (int i = 0; i < box->count(); ++i)
			items << box->itemText(i);
		return items;
	}

	QStringList storedConfigurations()
	{
		QSettings settings;
		settings.beginGroup("phantomConfig");
		return settings.childKeys();
	}
}

// ---- The form ----

TEST_F(CalibrationPanel, FormWidgetsRangesAndStartValues)
{
	PanelHarness h(3, {}, {}, false);
	ConeBeamCalibrationController panel(h.algorithm.get());
	EXPECT_EQ(panel.objectName(), "ConeBeamCalibrationController");
	EXPECT_EQ(panel.windowTitle(), "Cone-beam Calibration");
	auto* tabs = panel.findChild<QTabWidget*>("tab");
	ASSERT_NE(tabs, nullptr);
	ASSERT_EQ(tabs->count(), 3);
	EXPECT_EQ(tabs->tabText(0), "Point Extraction");
	EXPECT_EQ(tabs->tabText(1), "Phantom");
	EXPECT_EQ(tabs->tabText(2), "Calibration");
	EXPECT_EQ(tabs->currentIndex(), 0);

	struct Row
	{
		const char* name;
		double minimum, maximum, step;
		int decimals;
		double initial;
	};
	// Double spin boxes before init: ranges, steps, decimals and start values of the form.
	const Row doubles[] = {
		{"doubleSpinBoxMinDiameter", 1, 100, 1, 2, 3},
		{"doubleSpinBoxMaxDiameter", 1, 100, 1, 2, 15},
		{"spinBoxPointContrast", 0, 100, 0.01, 2, 0.05},
		{"doubleSpinBoxGradientThreshold", 0, 1, 0.1, 2, 0.2},
		{"doubleSpinBoxIsoThreshold", 0, 1, 0.1, 2, 0.9},
		{"doubleSpinBoxRadiusThreshold", 0, 99.99, 1, 2, 1.2},
		{"doubleSpinBoxDelPointsMaxDist", 0, 99.99, 1, 6, 0.0001},
		{"doubleSpinBoxDuplPointsMaxDist", 0, 99.99, 1, 1, 0.5},
		{"doubleSpinBoxPhantomDeltaHeight", -100, 100, 0.1, 2, 5},
		{"doubleSpinBoxPhantomDeltaAngle", -360, 360, 1, 2, 45},
		{"doubleSpinBoxPhantomDiameter", 1, 10000, 1, 2, 100},
		{"doubleSpinBoxFixedSourcePatientDistance", 1, 100000, 1, 2, 852},
		{"doubleSpinBoxPixelSize", 0.001, 1000, 0.05, 3, 0.1},
	};
	for (const Row& row : doubles)
	{
		SCOPED_TRACE(row.name);
		auto* box = panel.findChild<QDoubleSpinBox*>(row.name);
		ASSERT_NE(box, nullptr);
		// Qt rounds the range to the box's decimals (99.99 at one decimal is 100).
		const double unit = std::pow(10.0, -row.decimals);
		EXPECT_NEAR(box->minimum(), row.minimum, unit / 2);
		EXPECT_NEAR(box->maximum(), row.maximum, unit / 2);
		EXPECT_DOUBLE_EQ(box->singleStep(), row.step);
		EXPECT_EQ(box->decimals(), row.decimals);
		// "<Custom>", current after the constructor, applies nothing: every box shows its start value.
		EXPECT_DOUBLE_EQ(box->value(), row.initial);
	}
	const Row ints[] = {
		{"spinBoxMinTrackLength", 1, 10000, 1, 0, 2},
		{"spinBoxMatchingThreshold", 1, 100, 1, 0, 20},
		{"spinBoxPointTolerance", 1, 99, 1, 0, 4},
		{"spinBoxPhantomSpheres", 5, 1000, 1, 0, 8},
	};
	for (const Row& row : ints)
	{
		SCOPED_TRACE(row.name);
		auto* box = panel.findChild<QSpinBox*>(row.name);
		ASSERT_NE(box, nullptr);
		EXPECT_EQ(box->minimum(), int(row.minimum));
		EXPECT_EQ(box->maximum(), int(row.maximum));
		EXPECT_EQ(box->value(), int(row.initial));
	}
	// Device check boxes: all checked but tilt and detector offset X, in the mask's bit order.
	const char* device[] = {"checkBoxSrcDetDist", "checkBoxTilt", "checkBoxAngleRange", "checkBoxDetOffsetX",
		"checkBoxDetRotation", "checkBoxDetShearX", "checkBoxDetShearY", "checkBoxSrcPatDist", "checkBoxAngleStart",
		"checkBoxReconOffsetX", "checkBoxReconOffsetY", "checkBoxReconOffsetZ", "checkBoxReconRotX",
		"checkBoxReconRotY"};
	for (const char* name : device)
	{
		auto* box = panel.findChild<QCheckBox*>(name);
		ASSERT_NE(box, nullptr) << name;
		EXPECT_EQ(box->isChecked(), std::string(name) != "checkBoxTilt" && std::string(name) != "checkBoxDetOffsetX")
			<< name;
		EXPECT_EQ(box->parent(), panel.findChild<QGroupBox*>("groupBoxOptimizeDeviceParameters")) << name;
	}
	EXPECT_FALSE(panel.findChild<QPushButton*>("pushButtonLoadPhantom")->isEnabled());
	EXPECT_TRUE(panel.findChild<QPushButton*>("pushButtonShowAllPoints")->isCheckable());
	EXPECT_TRUE(panel.findChild<QPushButton*>("pushButtonShowPointEditor")->isCheckable());
	EXPECT_TRUE(panel.findChild<QLineEdit*>("lineEditOutputFolder")->isReadOnly());
	EXPECT_TRUE(panel.findChild<QComboBox*>("comboBoxPhantomConfiguration")->isEditable());
	EXPECT_FALSE(panel.findChild<QDoubleSpinBox*>("doubleSpinBoxDelPointsMaxDist")->isEnabled());

	// The form's own connections: distance boxes follow their check boxes, the advanced and ellipse
	// rows follow theirs.
	panel.show();
	auto* del = panel.findChild<QCheckBox*>("checkBoxDelPoints");
	del->setChecked(true);
	EXPECT_TRUE(panel.findChild<QDoubleSpinBox*>("doubleSpinBoxDelPointsMaxDist")->isEnabled());
	panel.findChild<QCheckBox*>("checkBoxAdvancedSettings")->setChecked(true);
	EXPECT_TRUE(panel.findChild<QWidget*>("widgetAdvancedSettings")->isVisible());
	panel.findChild<QCheckBox*>("checkBoxAdvancedSettings")->setChecked(false);
	EXPECT_FALSE(panel.findChild<QWidget*>("widgetAdvancedSettings")->isVisible());
}

// Every setting: the algorithm's value shows after init, an edit of the widget reaches the algorithm.
TEST_F(CalibrationPanel, EverySettingIsTransferredBothWays)
{
	using Params = ConeBeamCalibration::PointExtractionParams;
	struct Row
	{
		const char* key;
		const char* widget;
		std::function<void(ConeBeamCalibration&, double)> set;
		std::function<double(const ConeBeamCalibration&)> get;
		double before, after;
	};
	auto param = [](auto member) {
		return std::pair{[member](ConeBeamCalibration& a, double v) {
							 Params p = a.pointExtractionParams();
							 p.*member = static_cast<std::remove_reference_t<decltype(p.*member)>>(v);
							 a.setPointExtractionParams(p);
						 },
			[member](const ConeBeamCalibration& a) { return double(a.pointExtractionParams().*member); }};
	};
	auto row = [&](const char* key, const char* widget, auto member, double before, double after) {
		auto [set, get] = param(member);
		return Row{key, widget, set, get, before, after};
	};
	using Phantom = ConeBeamCalibration::Phantom;
	auto phantomRow = [](const char* key, const char* widget, auto member, double before, double after) {
		return Row{key, widget,
			[member](ConeBeamCalibration& a, double v) {
				Phantom p = a.phantom();
				p.*member = static_cast<std::remove_reference_t<decltype(p.*member)>>(v);
				a.setPhantom(p);
			},
			[member](const ConeBeamCalibration& a) { return double(a.phantom().*member); }, before, after};
	};
	const std::vector<Row> rows = {
		row("pointExtractionMinDiameter", "doubleSpinBoxMinDiameter", &Params::minDiameter, 6.5, 9.25),
		row("pointExtractionMaxDiameter", "doubleSpinBoxMaxDiameter", &Params::maxDiameter, 25, 40.5),
		row("pointExtractionPointContrast", "spinBoxPointContrast", &Params::pointContrast, 0.07, 0.12),
		row("pointExtractionGradientThreshold", "doubleSpinBoxGradientThreshold", &Params::gradientThreshold, 0.3, 0.45),
		row("pointExtractionIsoThreshold", "doubleSpinBoxIsoThreshold", &Params::isoThreshold, 0.7, 0.55),
		row("pointExtractionRadThreshold", "doubleSpinBoxRadiusThreshold", &Params::radThreshold, 1.5, 2.25),
		row("pointExtractionMinTrackLength", "spinBoxMinTrackLength", &Params::minTrackLength, 5, 17),
		row("pointExtractionMatchingThreshold", "spinBoxMatchingThreshold", &Params::matchingThreshold, 12, 33),
		row("pointExtractionPointTolerance", "spinBoxPointTolerance", &Params::pointTolerance, 3, 9),
		row("pointExtractionCheckConvexity", "checkBoxCheckConvexity", &Params::checkConvexity, 1, 0),
		row("completeTracksWithMirrorPoints", "checkBoxMirrorElpsPoints", &Params::completeTracksWithMirrorPoints, 1, 0),
		row("(deleted-point distance on)", "checkBoxDelPoints", &Params::restoreDeletedPoints, 1, 0),
		row("deletedPointsMaxDist", "doubleSpinBoxDelPointsMaxDist", &Params::deletedPointsMaxDist, 0.25, 0.003125),
		row("(duplicate-point distance on)", "checkBoxDuplPoints", &Params::removeDuplicateMirrorPoints, 0, 1),
		row("duplicatePointsMaxDist", "doubleSpinBoxDuplPointsMaxDist", &Params::duplicatePointsMaxDist, 1.5, 2.5),
		row("pointExtractionJoinTracks", "checkBoxJoinTracks", &Params::joinTracks, 0, 1),
		row("pointExtractionContrastEnhancement", "checkBoxContrastEnhancement", &Params::contrastEnhancement, 1, 0),
		{"optimizePoints", "checkBoxOptimizePoints", [](ConeBeamCalibration& a, double v) { a.setOptimizePhantomPoints(v != 0); },
			[](const ConeBeamCalibration& a) { return double(a.optimizePhantomPoints()); }, 0, 1},
		{"alignMatricesToDeviceParameters", "checkBoxAlignMatricesToDevPars",
			[](ConeBeamCalibration& a, double v) { a.setAlignMatricesToDeviceParameters(v != 0); },
			[](const ConeBeamCalibration& a) { return double(a.alignMatricesToDeviceParameters()); }, 1, 0},
		{"pixelSize", "doubleSpinBoxPixelSize", [](ConeBeamCalibration& a, double v) { a.setPixelSize(v); },
			[](const ConeBeamCalibration& a) { return a.pixelSize(); }, 0.154, 0.3},
		{"fixedSrcPatDist", "doubleSpinBoxFixedSourcePatientDistance",
			[](ConeBeamCalibration& a, double v) { a.setDeviceParametersFixedSourcePatientDistance(v); },
			[](const ConeBeamCalibration& a) { return a.deviceParametersFixedSourcePatientDistance(); }, 700, 812.5},
		phantomRow("phantomSpheres", "spinBoxPhantomSpheres", &Phantom::numSpheres, 12, 20),
		phantomRow("phantomDeltaHeight", "doubleSpinBoxPhantomDeltaHeight", &Phantom::deltaHeight, 2.5, -3.0),
		phantomRow("phantomDeltaAngle", "doubleSpinBoxPhantomDeltaAngle", &Phantom::deltaAngle, 30, -20),
		phantomRow("phantomDiameter", "doubleSpinBoxPhantomDiameter", &Phantom::diameter, 150, 90.5),
		phantomRow("phantomDoubleHelix", "checkBoxPhantomDoubleHelix", &Phantom::doubleHelix, 0, 1),
	};
	for (const Row& r : rows)
	{
		SCOPED_TRACE(r.key);
		PanelHarness h(2, {}, [&](ConeBeamCalibration& a) { r.set(a, r.before); });
		const ConeBeamCalibration::PointExtractionParams paramsBefore = h.algorithm->pointExtractionParams();
		if (auto* box = h.widget<QDoubleSpinBox>(r.widget))
		{
			EXPECT_NEAR(box->value(), r.before, 1e-9);
			box->setValue(r.after);
		}
		else if (auto* box = h.widget<QSpinBox>(r.widget))
		{
			EXPECT_EQ(box->value(), int(r.before));
			box->setValue(int(r.after));
		}
		else if (auto* box = h.widget<QCheckBox>(r.widget))
		{
			EXPECT_EQ(box->isChecked(), r.before != 0);
			// A click, as a user edits (some boxes answer only clicks).
			box->click();
		}
		else
			FAIL() << "no widget " << r.widget;
		EXPECT_NEAR(r.get(*h.algorithm), r.after, 1e-6);
		// The other point-extraction settings are untouched.
		ConeBeamCalibration::PointExtractionParams expected = paramsBefore;
		if (std::string(r.key).find("oint") != std::string::npos || std::string(r.key).find("Dist") != std::string::npos ||
			std::string(r.widget).find("checkBox") == 0)
			expected = h.algorithm->pointExtractionParams();
		EXPECT_EQ(h.algorithm->pointExtractionParams(), expected);
	}
}

// "Circular phantom" is not shown from the algorithm (the box keeps its state) but a click reaches it.
TEST_F(CalibrationPanel, CircularPhantomBoxWritesTheFlag)
{
	PanelHarness h(2);
	EXPECT_FALSE(h.algorithm->phantom().circular);
	h.widget<QCheckBox>("checkBoxPhantomCircular")->click();
	EXPECT_TRUE(h.algorithm->phantom().circular);
	h.widget<QCheckBox>("checkBoxPhantomCircular")->click();
	EXPECT_FALSE(h.algorithm->phantom().circular);
}

// The fixed source-patient distance: 0 means "not fixed".
TEST_F(CalibrationPanel, FixedSourcePatientDistanceAndDeviceGroup)
{
	PanelHarness h(2);
	auto* fixed = h.widget<QCheckBox>("checkBoxFixedSourcePatientDistance");
	auto* distance = h.widget<QDoubleSpinBox>("doubleSpinBoxFixedSourcePatientDistance");
	EXPECT_EQ(h.algorithm->deviceParametersFixedSourcePatientDistance(), 0.0);
	EXPECT_FALSE(fixed->isChecked());
	EXPECT_EQ(distance->value(), 1.0);
	distance->setValue(640.0);
	// Unchecked: the distance box writes 0.
	EXPECT_EQ(h.algorithm->deviceParametersFixedSourcePatientDistance(), 0.0);
	fixed->click();
	EXPECT_EQ(h.algorithm->deviceParametersFixedSourcePatientDistance(), 640.0);
	fixed->click();
	EXPECT_EQ(h.algorithm->deviceParametersFixedSourcePatientDistance(), 0.0);

	// NaN counts as fixed; the box shows a number of its own range.
	{
		PanelHarness nan(2, {}, [](ConeBeamCalibration& a) {
			a.setDeviceParametersFixedSourcePatientDistance(std::numeric_limits<double>::quiet_NaN());
		});
		EXPECT_TRUE(nan.widget<QCheckBox>("checkBoxFixedSourcePatientDistance")->isChecked());
		EXPECT_EQ(nan.widget<QDoubleSpinBox>("doubleSpinBoxFixedSourcePatientDistance")->value(), 852.0);
	}

	auto* align = h.widget<QCheckBox>("checkBoxAlignMatricesToDevPars");
	auto* group = h.widget<QGroupBox>("groupBoxOptimizeDeviceParameters");
	EXPECT_TRUE(group->isEnabled());
	align->click();
	EXPECT_FALSE(h.algorithm->alignMatricesToDeviceParameters());
	EXPECT_FALSE(group->isEnabled());
	align->click();
	EXPECT_TRUE(group->isEnabled());
}

// Opening the panel changes no setting of the algorithm: not the mirror setting, and not values that the
// widgets would clamp or round.
TEST_F(CalibrationPanel, OpeningThePanelChangesNoSetting)
{
	ConeBeamCalibration::PointExtractionParams params;
	PanelHarness h(2, {}, [&](ConeBeamCalibration& a) {
		params = a.pointExtractionParams();
		params.completeTracksWithMirrorPoints = true;
		params.gradientThreshold = 0.0825;	  // two decimals in the widget
		params.maxDiameter = 250.0;			  // beyond the widget's range
		a.setPointExtractionParams(params);
		a.setPixelSize(0.0001);	   // below the widget's range
	});
	EXPECT_EQ(h.algorithm->pointExtractionParams(), params);
	EXPECT_EQ(h.algorithm->pixelSize(), 0.0001);
	EXPECT_TRUE(h.widget<QCheckBox>("checkBoxMirrorElpsPoints")->isChecked());
	// An edit writes only its own setting.
	h.widget<QSpinBox>("spinBoxPointTolerance")->setValue(7);
	params.pointTolerance = 7;
	EXPECT_EQ(h.algorithm->pointExtractionParams(), params);
}

// ---- Folders and earlier results ----

TEST_F(CalibrationPanel, OutputFolderComesFromTheDataFileAndTheBrowseDialog)
{
	const ScratchFolder scratch("folders");
	const std::string& dir = scratch.path;
	{
		PanelHarness h(2, [&](SharedImageSet& set) { set.properties().setParam("absoluteFilename", dir + "/scan.ost"); });
		EXPECT_EQ(h.panel->outputFolder(), dir);
		EXPECT_EQ(h.panel->resultsFolder(), dir);
		EXPECT_EQ(h.algorithm->outputFolder(), dir);
		EXPECT_EQ(h.widget<QLineEdit>("lineEditOutputFolder")->text().toStdString(), dir);

		// A cancelled folder dialog changes nothing; a chosen folder goes to the line and the algorithm.
		fileAnswer.clear();
		h.widget<QToolButton>("toolButtonBrowseForOutputFolder")->click();
		EXPECT_EQ(h.algorithm->outputFolder(), dir);
		fileAnswer = QString::fromStdString(dir + "/out");
		h.widget<QToolButton>("toolButtonBrowseForOutputFolder")->click();
		EXPECT_EQ(dialogKeys.back(), "cbctCalibration/outputFolder");
		EXPECT_EQ(h.algorithm->outputFolder(), dir + "/out");
		EXPECT_EQ(h.panel->outputFolder(), dir + "/out");
		EXPECT_EQ(h.widget<QLineEdit>("lineEditOutputFolder")->text().toStdString(), dir + "/out");
	}
	{
		// "filename" when there is no "absoluteFilename"; neither: ".", and no earlier results are read.
		PanelHarness h(2, [&](SharedImageSet& set) { set.properties().setParam("filename", dir + "/b/scan.ost"); });
		EXPECT_EQ(h.panel->outputFolder(), dir + "/b");
	}
	{
		PanelHarness h(2);
		EXPECT_EQ(h.panel->outputFolder(), ".");
		EXPECT_EQ(h.panel->resultsFolder(), "");
	}
	{
		// An algorithm with an output folder: its folder holds the earlier results.
		PanelHarness h(2, [&](SharedImageSet& set) { set.properties().setParam("absoluteFilename", std::string("/elsewhere/scan.ost")); },
			[&](ConeBeamCalibration& a) { a.setOutputFolder(dir); });
		EXPECT_EQ(h.panel->outputFolder(), dir);
		EXPECT_EQ(h.panel->resultsFolder(), dir);
	}
}

TEST_F(CalibrationPanel, EarlierPointsAndPhantomAreLoadedFromTheResultsFolder)
{
	const ScratchFolder scratch("results");
	const std::string& dir = scratch.path;
	Points saved(3);
	saved[0] = {point(10, 20, 4, 0), point(30, 40, 4, 1)};
	saved[1] = {point(11, 21, 4, 0)};
	saved[2] = {point(12, 22, 4, 1)};
	{
		SharedImageSet three;
		ConeBeamCalibration writer(&three);
		writer.setImagePoints(saved);
		ASSERT_TRUE(writer.saveImagePoints(dir + "/points.txt"));
		ConeBeamCalibration::Phantom phantom;
		phantom.numSpheres = 7;
		ASSERT_TRUE(writer.setPhantom(phantom));
		ASSERT_TRUE(writer.savePhantom(dir + "/phantom.txt"));
	}
	auto fromDir = [&](SharedImageSet& set) { set.properties().setParam("absoluteFilename", dir + "/scan.ost"); };
	{
		LogRecorder log;
		PanelHarness h(3, fromDir);
		EXPECT_EQ(h.panel->points(), saved);
		Points held;
		h.algorithm->imagePoints(held);
		EXPECT_EQ(held, saved);
		EXPECT_TRUE(log.contains(2, "CT.Calibration.Controller", "Using points from " + dir + "/points.txt"));
		EXPECT_TRUE(log.contains(2, "CT.Calibration.Controller", "Using phantom from " + dir + "/phantom.txt"));
		EXPECT_TRUE(h.algorithm->phantom().fromFile);
		EXPECT_EQ(h.algorithm->phantomPoints().size(), 7u);
		EXPECT_TRUE(h.widget<QCheckBox>("checkBoxCustomPhantom")->isChecked());
		EXPECT_EQ(h.widget<QSpinBox>("spinBoxPhantomSpheres")->value(), 7);
		// A phantom read from a file stays when a configuration is chosen; the widgets keep showing it.
		auto* box = h.widget<QComboBox>("comboBoxPhantomConfiguration");
		box->setCurrentIndex(box->findText("Veterinary 121.8 CW"));
		EXPECT_TRUE(h.algorithm->phantom().fromFile);
		EXPECT_EQ(h.algorithm->phantomPoints().size(), 7u);
		EXPECT_EQ(h.widget<QSpinBox>("spinBoxPhantomSpheres")->value(), 7);
		EXPECT_EQ(h.widget<QDoubleSpinBox>("doubleSpinBoxPhantomDiameter")->value(), h.algorithm->phantom().diameter);
	}
	{
		// Another frame count: the points are dropped with a warning.
		LogRecorder log;
		PanelHarness h(4, fromDir);
		EXPECT_TRUE(h.panel->points().empty());
		Points held;
		h.algorithm->imagePoints(held);
		EXPECT_TRUE(held.empty());
		EXPECT_TRUE(log.contains(3, "CT.Calibration.Controller",
			"The number of points in the saved results is different from the number of images. Discarding loaded points."));
	}
	{
		// An algorithm that already has points skips the load.
		Points own(3);
		own[1] = {point(50, 50, 5, 2)};
		PanelHarness h(3, fromDir, [&](ConeBeamCalibration& a) { a.setImagePoints(own); });
		EXPECT_EQ(h.panel->points(), own);
	}
}

// ---- Phantom configurations ----

TEST_F(CalibrationPanel, BuiltInConfigurationsAreOfferedStoredAndApplied)
{
	PanelHarness h(2);
	auto* box = h.widget<QComboBox>("comboBoxPhantomConfiguration");
	const QStringList builtIns = {"Veterinary 121.8 CCW", "Veterinary 121.8 CW", "Veterinary 118.8 CCW", "Veterinary 118.8 CW"};
	EXPECT_EQ(comboItems(box), QStringList({"<Custom>"}) + builtIns);
	EXPECT_EQ(box->currentIndex(), 0);
	QStringList stored = storedConfigurations();
	stored.sort();
	QStringList expected = builtIns;
	expected.sort();
	EXPECT_EQ(stored, expected);
	// "<Custom>" applied nothing: the algorithm keeps its phantom.
	EXPECT_EQ(h.algorithm->phantom().numSpheres, 10);

	box->setCurrentIndex(box->findText("Veterinary 118.8 CW"));
	const ConeBeamCalibration::Phantom p = h.algorithm->phantom();
	EXPECT_EQ(p.numSpheres, 24);
	EXPECT_DOUBLE_EQ(p.deltaHeight, -4.5);
	EXPECT_DOUBLE_EQ(p.deltaAngle, -15.0);
	EXPECT_DOUBLE_EQ(p.diameter, 118.8);
	EXPECT_FALSE(p.doubleHelix);
	EXPECT_EQ(h.algorithm->phantomPoints().size(), 24u);
	EXPECT_EQ(h.widget<QSpinBox>("spinBoxPhantomSpheres")->value(), 24);
	EXPECT_DOUBLE_EQ(h.widget<QDoubleSpinBox>("doubleSpinBoxPhantomDeltaHeight")->value(), -4.5);
	EXPECT_DOUBLE_EQ(h.widget<QDoubleSpinBox>("doubleSpinBoxPhantomDeltaAngle")->value(), -15.0);
	EXPECT_DOUBLE_EQ(h.widget<QDoubleSpinBox>("doubleSpinBoxPhantomDiameter")->value(), 118.8);
	EXPECT_FALSE(h.widget<QCheckBox>("checkBoxPhantomDoubleHelix")->isChecked());

	// Closing stores the shown name.
	h.close();
	EXPECT_EQ(QSettings().value("lastPhantomConfig").toString(), "Veterinary 118.8 CW");
}

TEST_F(CalibrationPanel, SavingRefusesBadNamesAndRoundTripsEveryValue)
{
	PanelHarness h(2);
	auto* box = h.widget<QComboBox>("comboBoxPhantomConfiguration");
	auto* save = h.widget<QPushButton>("pushButtonSavePhantom");
	const QStringList before = storedConfigurations();

	struct Refusal
	{
		QString name;
		QString message;
	};
	const Refusal refusals[] = {
		{"a/b", "Phantom configuration name may not contain '/' or '\\'"},
		{"a\\b", "Phantom configuration name may not contain '/' or '\\'"},
		{"", "Phantom configuration name may not be empty"},
		{"   ", "Phantom configuration name may not be empty"},
		{"<Custom>", "Phantom configuration name '<Custom>' is reserved"},
		{"Veterinary 121.8 CW", "The built-in phantom configuration 'Veterinary 121.8 CW' cannot be changed; please save under another name"},
	};
	for (const Refusal& r : refusals)
	{
		SCOPED_TRACE(r.name.toStdString());
		messages.clear();
		box->setEditText(r.name);
		save->click();
		EXPECT_EQ(messages, QStringList({r.message}));
		EXPECT_EQ(storedConfigurations(), before);
	}

	// A double helix with every value off its default, saved under a new name and read back.
	box->setEditText("My phantom");
	h.widget<QSpinBox>("spinBoxPhantomSpheres")->setValue(9);
	h.widget<QDoubleSpinBox>("doubleSpinBoxPhantomDeltaHeight")->setValue(-3.25);
	h.widget<QDoubleSpinBox>("doubleSpinBoxPhantomDeltaAngle")->setValue(22.5);
	h.widget<QDoubleSpinBox>("doubleSpinBoxPhantomDiameter")->setValue(87.75);
	h.widget<QCheckBox>("checkBoxPhantomDoubleHelix")->click();
	messages.clear();
	save->click();
	EXPECT_TRUE(messages.isEmpty());
	EXPECT_TRUE(storedConfigurations().contains("My phantom"));
	EXPECT_EQ(comboItems(box).count("My phantom"), 1);
	QSettings settings;
	const QString text = settings.value("phantomConfig/My phantom").toString();
	const auto tree = PropertiesIO::loadFromString(text.toStdString(), 0);
	ASSERT_TRUE(tree);
	const Properties* config = static_cast<const Properties&>(*tree).subProperties("PhantomConfig");
	ASSERT_TRUE(config);
	int spheres = 0;
	double height = 0, angle = 0, diameter = 0;
	bool doubleHelix = false;
	EXPECT_TRUE(config->param("spheres", spheres));
	EXPECT_TRUE(config->param("deltaHeight", height));
	EXPECT_TRUE(config->param("deltaAngle", angle));
	EXPECT_TRUE(config->param("diameter", diameter));
	EXPECT_TRUE(config->param("doubleHelix", doubleHelix));
	// The algorithm counts both helices of a double helix.
	EXPECT_EQ(spheres, h.algorithm->phantom().numSpheres);
	EXPECT_EQ(height, -3.25);
	EXPECT_EQ(angle, 22.5);
	EXPECT_EQ(diameter, 87.75);
	EXPECT_TRUE(doubleHelix);

	// Another configuration, then the saved one again: every value comes back.
	const ConeBeamCalibration::Phantom saved = h.algorithm->phantom();
	box->setCurrentIndex(box->findText("Veterinary 121.8 CCW"));
	EXPECT_EQ(h.algorithm->phantom().numSpheres, 24);
	box->setCurrentIndex(box->findText("My phantom"));
	ConeBeamCalibration::Phantom reloaded = h.algorithm->phantom();
	EXPECT_EQ(reloaded.deltaHeight, saved.deltaHeight);
	EXPECT_EQ(reloaded.deltaAngle, saved.deltaAngle);
	EXPECT_EQ(reloaded.diameter, saved.diameter);
	EXPECT_EQ(reloaded.doubleHelix, saved.doubleHelix);

	// A second panel lists the saved name after the built-in ones.
	h.close();
	PanelHarness second(2);
	EXPECT_EQ(comboItems(second.widget<QComboBox>("comboBoxPhantomConfiguration")).last(), "My phantom");
}

TEST_F(CalibrationPanel, MissingKeysFallBackAndDeletingLoadsTheNextConfiguration)
{
	{
		QSettings settings;
		Properties tree("Properties");
		Properties* config = tree.addSubProperties("PhantomConfig");
		config->setParam("spheres", 12);
		config->setParam("deltaHeight", 2.5);
		settings.setValue("phantomConfig/No diameter", QString::fromStdString(PropertiesIO::saveToString(tree, 0, "")));
		settings.setValue("phantomConfig/Broken", "not a configuration {");
		Properties none("Properties");
		none.addSubProperties("Other")->setParam("spheres", 30);
		settings.setValue("phantomConfig/Without block", QString::fromStdString(PropertiesIO::saveToString(none, 0, "")));
	}
	PanelHarness h(2);
	auto* box = h.widget<QComboBox>("comboBoxPhantomConfiguration");
	box->setCurrentIndex(box->findText("No diameter"));
	ConeBeamCalibration::Phantom p = h.algorithm->phantom();
	EXPECT_EQ(p.numSpheres, 12);
	EXPECT_EQ(p.deltaHeight, 2.5);
	EXPECT_EQ(p.deltaAngle, 12.5);
	EXPECT_EQ(p.diameter, 120.0);
	EXPECT_FALSE(p.doubleHelix);

	// Unreadable text or a tree without the block apply nothing.
	box->setCurrentIndex(box->findText("Broken"));
	EXPECT_EQ(h.algorithm->phantom(), p);
	box->setCurrentIndex(box->findText("Without block"));
	EXPECT_EQ(h.algorithm->phantom(), p);

	// Deleting the current configuration removes it and loads the one that becomes current.
	box->setCurrentIndex(box->findText("Veterinary 121.8 CCW"));
	h.widget<QPushButton>("pushButtonDeletePhantom")->click();
	EXPECT_FALSE(storedConfigurations().contains("Veterinary 121.8 CCW"));
	EXPECT_EQ(box->findText("Veterinary 121.8 CCW"), -1);
	EXPECT_EQ(box->currentText(), "Veterinary 121.8 CW");
	EXPECT_EQ(h.algorithm->phantom().deltaAngle, -15.0);
	EXPECT_EQ(h.algorithm->phantom().diameter, 121.8);
}

TEST_F(CalibrationPanel, CustomPhantomKeepsTheAlgorithmsPhantom)
{
	PanelHarness h(2);
	const ConeBeamCalibration::Phantom before = h.algorithm->phantom();
	h.widget<QCheckBox>("checkBoxCustomPhantom")->click();
	h.widget<QSpinBox>("spinBoxPhantomSpheres")->setValue(15);
	EXPECT_EQ(h.algorithm->phantom(), before);
	h.widget<QCheckBox>("checkBoxCustomPhantom")->click();
	EXPECT_EQ(h.algorithm->phantom().numSpheres, 15);
	EXPECT_EQ(h.algorithm->phantomPoints().size(), 15u);
}

// ---- Points ----

namespace
{
	/// Cancels the task once it has counted the given number of steps, and records the steps it saw.
	class CancelAfter : public Progress
	{
	public:
		explicit CancelAfter(int steps)
			: m_steps(steps)
		{
		}
		bool wasCanceled(const Task* task) const override { return task && task->currentStep() >= m_steps; }
		void onTaskUpdated(const Task* task) override
		{
			highest = std::max(highest, task->currentStep());
			steps = task->numSteps();
			text = task->text();
		}
		int highest = 0;
		int steps = 0;
		std::string text;

	private:
		int m_steps;
	};
}

// "Extract all" is one background run of the window: the work is off the GUI thread with the window's bar
// and Cancel and the rest of the window disabled, and the 2-D view follows it frame by frame (each frame is
// on show before the next one is extracted). Cancel, pressed while frame 3 is on show, ends the run there:
// the frames done keep their points, the run says it was cancelled.
TEST_F(CalibrationPanel, ExtractAllShowsProgressAndStopsOnCancel)
{
	PanelHarness h(10);
	h.window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window));
	QPushButton* extractAll = h.widget<QPushButton>("pushButtonExtractAll");
	std::vector<int> shownDuringRun;
	bool panelDisabled = false;
	int cancelAt = -1;
	auto connection = h.set->signalSelectionChanged.connect(nullptr, [&]() {
		if (!h.window.runningAlgorithm())
			return;
		shownDuringRun.push_back(h.set->focus());
		panelDisabled = panelDisabled || !extractAll->isEnabled();
		if (h.set->focus() == cancelAt)
			QTest::mouseClick(h.window.progress()->cancelButton(), Qt::LeftButton);
	});
	extractAll->click();
	EXPECT_TRUE(panelDisabled) << "the panel stayed usable during the extraction";
	// Frame 0 is on show already when the run starts.
	EXPECT_EQ(shownDuringRun, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9})) << "the view did not follow the extraction";
	EXPECT_EQ(h.algorithm->progress(), nullptr);
	const Points& all = h.panel->points();
	ASSERT_EQ(all.size(), 10u);
	for (int k = 0; k < 10; ++k)
	{
		ASSERT_EQ(all[size_t(k)].size(), size_t(kMarkers)) << "frame " << k;
		// Every marker found within a tenth of a pixel.
		for (int m = 0; m < kMarkers; ++m)
		{
			const Eigen::Vector2d truth = projection(k, m);
			double nearest = 1e9;
			for (const auto& p : all[size_t(k)])
				nearest = std::min(nearest, (p.center - truth).norm());
			EXPECT_LT(nearest, 0.1) << "frame " << k << " marker " << m;
		}
	}
	// The last frame extracted is the one on show.
	EXPECT_EQ(h.set->focus(), 9);

	shownDuringRun.clear();
	cancelAt = 3;
	extractAll->click();
	EXPECT_EQ(shownDuringRun, (std::vector<int>{0, 1, 2, 3}));
	EXPECT_TRUE(h.window.statusBar()->currentMessage().contains("cancelled")) << h.window.statusBar()->currentMessage().toStdString();
	Points held;
	h.algorithm->imagePoints(held);
	for (const Points* lists : std::initializer_list<const Points*>{&h.panel->points(), &held})
		for (size_t k = 0; k < lists->size(); ++k)
			EXPECT_EQ((*lists)[k].size(), k <= 3 ? size_t(kMarkers) : 0u) << "frame " << k;
	EXPECT_EQ(h.set->focus(), 3);
	EXPECT_FALSE(h.window.progress()->wasCanceled());
	connection->disconnect();
}

// Frames in which the extraction finds no marker are named in one warning after "Extract all", not left
// to show up later as missing tracks; frames that all hold markers give no such warning. The frame is
// numbered from 1, as the view's caption numbers it.
TEST_F(CalibrationPanel, ExtractAllSaysInHowManyFramesNoMarkerWasFound)
{
	struct Case
	{
		std::vector<int> blank;
		const char* message;
	};
	for (const Case& c : {Case{{}, nullptr}, Case{{1, 2}, "No markers were found in 2 of the 4 frames (the first is frame 2 of 4)"},
			 Case{{0, 1, 2, 3}, "No markers were found in any of the 4 frames"}})
	{
		// A blank frame holds its corner's background value everywhere.
		PanelHarness h(4, [&](SharedImageSet& set) {
			for (int k : c.blank)
			{
				MemImage* mem = set.mem(k);
				const size_t bytes = mem->descriptor().typeSize();
				auto* data = static_cast<unsigned char*>(mem->data());
				for (size_t i = bytes; i < mem->byteSize(); i += bytes)
					std::memcpy(data + i, data, bytes);
			}
		});
		h.window.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window));
		LogRecorder log;
		h.widget<QPushButton>("pushButtonExtractAll")->click();
		ASSERT_EQ(h.panel->points().size(), 4u);
		const bool warned = log.contains(3, "CT.Calibration.Controller", "No markers were found");
		if (!c.message)
			EXPECT_FALSE(warned);
		else
		{
			EXPECT_TRUE(log.contains(3, "CT.Calibration.Controller", c.message)) << c.message;
			EXPECT_TRUE(log.contains("marker diameter range"));
			EXPECT_EQ(h.panel->points()[size_t(c.blank.front())].size(), 0u);
		}
	}
}

TEST_F(CalibrationPanel, ExtractCurrentTrackJoinClearAndPointFiles)
{
	PanelHarness h(10);
	h.set->setFocus(2);
	h.widget<QPushButton>("pushButtonExtractCurrent")->click();
	ASSERT_EQ(h.panel->points().size(), 10u);
	EXPECT_EQ(h.panel->points()[2].size(), size_t(kMarkers));
	EXPECT_TRUE(h.panel->points()[3].empty());

	h.widget<QPushButton>("pushButtonExtractAll")->click();
	h.widget<QPushButton>("pushButtonTrackPoints")->click();
	// Every marker is one track through all ten frames.
	std::map<int, int> perTrack;
	for (const auto& list : h.panel->points())
		for (const auto& p : list)
			++perTrack[p.trackId];
	EXPECT_EQ(perTrack.size(), size_t(kMarkers));
	for (const auto& [id, count] : perTrack)
	{
		EXPECT_GE(id, 0);
		EXPECT_EQ(count, 10) << "track " << id;
	}

	// Save, clear, load: the same points, as the point file holds them (six significant digits, so 0.001 px
	// at 100 px; each frame's points in track order); saving what was loaded writes the same file again.
	const ScratchFolder scratch("points");
	const std::string& dir = scratch.path;
	const Points tracked = h.panel->points();
	fileAnswer = QString::fromStdString(dir + "/saved.txt");
	h.widget<QPushButton>("pushButtonSavePoints")->click();
	EXPECT_EQ(dialogKeys.back(), "cbctCalib/savePoints");
	h.widget<QPushButton>("pushButtonClearPoints")->click();
	EXPECT_TRUE(h.panel->points().empty());
	Points held;
	h.algorithm->imagePoints(held);
	EXPECT_TRUE(held.empty());
	h.widget<QPushButton>("pushButtonLoadPoints")->click();
	EXPECT_EQ(dialogKeys.back(), "cbctCalib/loadPoints");
	const Points& loaded = h.panel->points();
	ASSERT_EQ(loaded.size(), tracked.size());
	for (size_t f = 0; f < tracked.size(); ++f)
	{
		std::vector<ConeBeamCalibration::PointInfo> expected = tracked[f];
		std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.trackId < b.trackId; });
		ASSERT_EQ(loaded[f].size(), expected.size());
		for (size_t i = 0; i < expected.size(); ++i)
		{
			EXPECT_EQ(loaded[f][i].trackId, expected[i].trackId);
			EXPECT_NEAR(loaded[f][i].center.x(), expected[i].center.x(), 5e-4);
			EXPECT_NEAR(loaded[f][i].center.y(), expected[i].center.y(), 5e-4);
			EXPECT_NEAR(loaded[f][i].radius, expected[i].radius, 1e-5);
		}
	}
	fileAnswer = QString::fromStdString(dir + "/again.txt");
	h.widget<QPushButton>("pushButtonSavePoints")->click();
	auto text = [](const std::string& path) {
		std::ifstream in(path);
		return std::string(std::istreambuf_iterator<char>(in), {});
	};
	EXPECT_EQ(text(dir + "/again.txt"), text(dir + "/saved.txt"));
	const Points reloaded = loaded;
	h.widget<QPushButton>("pushButtonLoadPoints")->click();
	EXPECT_EQ(h.panel->points(), reloaded);
	// A cancelled dialog changes nothing.
	fileAnswer.clear();
	h.widget<QPushButton>("pushButtonClearPoints")->click();
	h.widget<QPushButton>("pushButtonLoadPoints")->click();
	EXPECT_TRUE(h.panel->points().empty());
}

// Joining works on the panel's points with the track numbers as shown (id + 1).
TEST_F(CalibrationPanel, JoinTracksMergesTheSecondIntoTheFirstAndRefusesUnknownTracks)
{
	// Six tracks over four frames: track 4 (shown as 5) lies in frames 2 and 3, track 2 in 0 and 1.
	Points points(4);
	for (int f = 0; f < 4; ++f)
	{
		points[size_t(f)].push_back(point(20, 10 + f, 4, 0));
		points[size_t(f)].push_back(point(40, 10 + f, 4, 1));
		points[size_t(f)].push_back(point(60, 10 + f, 4, 3));
		points[size_t(f)].push_back(point(100, 10 + f, 4, 5));
	}
	points[0].push_back(point(80, 30, 4, 2));
	points[1].push_back(point(80, 31, 4, 2));
	points[2].push_back(point(80, 32, 4, 4));
	points[3].push_back(point(80, 33, 4, 4));
	PanelHarness h(4, {}, [&](ConeBeamCalibration& a) {
		a.setImagePoints(points);
		auto p = a.pointExtractionParams();
		p.minTrackLength = 4;
		a.setPointExtractionParams(p);
	});
	ASSERT_EQ(h.panel->points(), points);

	// Unknown numbers (0 is the untracked points, 9 is no track) are refused and join nothing.
	for (const auto& [first, second] : std::vector<std::pair<int, int>>{{0, 5}, {3, 0}, {3, 9}})
	{
		messages.clear();
		inputs = {QVariant(first), QVariant(second)};
		h.widget<QPushButton>("pushButtonJoinTracks")->click();
		EXPECT_EQ(messages.size(), 1);
		EXPECT_EQ(h.panel->points(), points);
	}
	// Cancel in either dialog.
	inputs = {std::nullopt};
	h.widget<QPushButton>("pushButtonJoinTracks")->click();
	inputs = {QVariant(3), std::nullopt};
	h.widget<QPushButton>("pushButtonJoinTracks")->click();
	EXPECT_EQ(h.panel->points(), points);

	// 3 and 5: the points of track id 4 take id 2; with the minimum length 4 the joined track is complete,
	// so all five tracks stay, renumbered and sorted; the algorithm holds the same lists.
	inputLabels.clear();
	inputs = {QVariant(3), QVariant(5)};
	h.widget<QPushButton>("pushButtonJoinTracks")->click();
	EXPECT_EQ(inputLabels, QStringList({"Track 1", "Track 2"}));
	const Points& joined = h.panel->points();
	std::map<int, std::vector<std::pair<int, double>>> tracks;
	for (int f = 0; f < 4; ++f)
		for (const auto& p : joined[size_t(f)])
			tracks[p.trackId].push_back({f, p.center.x()});
	ASSERT_EQ(tracks.size(), 5u);
	bool found = false;
	for (const auto& [id, members] : tracks)
	{
		EXPECT_EQ(members.size(), 4u) << "track " << id;
		if (members.front().second == 80.0)
		{
			found = true;
			for (const auto& [frame, x] : members)
				EXPECT_EQ(x, 80.0);
		}
	}
	EXPECT_TRUE(found);
	Points held;
	h.algorithm->imagePoints(held);
	EXPECT_EQ(held, joined);
}

// ---- Overlays ----

TEST_F(CalibrationPanel, TrackColoursFollowTheHueFormulaAndStayDistinct)
{
	// Hand-computed: n = 3 gives the hues 0, 1/3 + 1/8 and 2/3 + 1/4; n = 5 gives 0, 0.325, 0.65, 0.975 and 0.3.
	const std::vector<Eigen::Vector3d> three = {{0.9, 0.09, 0.09}, {0.09, 0.9, 0.6975}, {0.9, 0.09, 0.495}};
	const std::vector<Eigen::Vector3d> five = {
		{0.9, 0.09, 0.09}, {0.1305, 0.9, 0.09}, {0.09, 0.171, 0.9}, {0.9, 0.09, 0.2115}, {0.252, 0.9, 0.09}};
	for (const auto& [n, expected] : {std::pair{3, three}, std::pair{5, five}})
	{
		const std::vector<Eigen::Vector3d> colours = ConeBeamCalibrationController::trackColours(n);
		ASSERT_EQ(colours.size(), expected.size());
		for (size_t i = 0; i < colours.size(); ++i)
			EXPECT_LT((colours[i] - expected[i]).norm(), 1e-9) << "n " << n << " track " << i << ": " << colours[i].transpose();
	}
	// Eight tracks: the formula gives ids 4 to 7 the hues of ids 0 to 3; they move on by 1/16.
	const std::vector<Eigen::Vector3d> eight = ConeBeamCalibrationController::trackColours(8);
	for (size_t i = 0; i < 8; ++i)
		for (size_t j = 0; j < i; ++j)
			EXPECT_GT((eight[i] - eight[j]).norm(), 0.1) << i << " and " << j;
	EXPECT_LT((eight[0] - Eigen::Vector3d(0.9, 0.09, 0.09)).norm(), 1e-9);
	// Hue 1/16: k 0, f 0.375, t = 0.9 (1 − 0.9 · 0.625).
	EXPECT_LT((eight[4] - Eigen::Vector3d(0.9, 0.39375, 0.09)).norm(), 1e-9);
	EXPECT_TRUE(ConeBeamCalibrationController::trackColours(0).empty());
}

TEST_F(CalibrationPanel, OverlayDrawsOneCircleAndLabelPerPointOfTheFrameOnShow)
{
	Points points(3);
	points[0] = {point(30, 40, 5, 0), point(70, 80, 6, 4)};
	points[1] = {point(50, 50, 4, -1)};
	PanelHarness h(3, {}, [&](ConeBeamCalibration& a) { a.setImagePoints(points); });
	h.panel->showFrame(0);
	GlView* view = h.panel->view2D()->glView();
	const MemImage* frame0 = h.set->mem(0);
	auto annotationsInView = [&]() {
		int n = 0;
		for (const auto& object : h.panel->frameAnnotations())
			n += view->hasObject(object.get());
		return n;
	};
	ASSERT_EQ(h.panel->frameAnnotations().size(), 4u);
	EXPECT_EQ(annotationsInView(), 4);
	for (size_t i = 0; i < 2; ++i)
	{
		const auto* circle = dynamic_cast<const GlPolyLine*>(h.panel->frameAnnotations()[2 * i]->object());
		const auto* label = dynamic_cast<const GlPoint*>(h.panel->frameAnnotations()[2 * i + 1]->object());
		ASSERT_TRUE(circle && label);
		const auto& p = points[0][i];
		ASSERT_EQ(circle->points().size(), 21u);
		for (int j = 0; j <= 20; ++j)
		{
			const double a = j / 20.0 * 2.0 * std::numbers::pi;
			const Eigen::Vector3d expected =
				frame0->pixelToImage(Eigen::Vector3d(p.center.x() + p.radius * std::cos(a), p.center.y() + p.radius * std::sin(a), 0));
			EXPECT_LT((circle->points()[size_t(j)] - expected).norm(), 1e-9);
		}
		EXPECT_EQ(circle->color().head<3>(), Eigen::Vector3f(1, 0, 1));
		EXPECT_FALSE(circle->editable());
		EXPECT_FALSE(circle->labelVisible());
		EXPECT_EQ(label->labelText(), i == 0 ? "1" : "5");
		EXPECT_TRUE(label->labelVisible());
		EXPECT_EQ(label->labelColor(), Eigen::Vector3d(1, 0, 1));
		EXPECT_FALSE(label->editable());
		EXPECT_LT((label->points().front() -
					  frame0->pixelToImage(Eigen::Vector3d(p.center.x() + p.radius + 7, p.center.y(), 0))).norm(), 1e-9);
	}
	// The scene record of the view lists the two figures per point.
	int circles = 0, labels = 0;
	for (const SceneEntry& entry : view->sceneRecord())
	{
		circles += entry.typeName == "GlPolyLine";
		labels += entry.typeName == "GlPoint";
	}
	EXPECT_EQ(circles, 2);
	EXPECT_EQ(labels, 2);

	// Another frame replaces them; a frame without a list draws nothing and clears the point editor.
	h.panel->showFrame(1);
	EXPECT_EQ(h.panel->frameAnnotations().size(), 2u);
	EXPECT_EQ(dynamic_cast<const GlPoint*>(h.panel->frameAnnotations()[1]->object())->labelText(), "0");
	auto* list = h.panel->pointEditor()->findChild<QListWidget*>("pointList");
	EXPECT_EQ(list->count(), 1);
	h.panel->showFrame(2);
	EXPECT_TRUE(h.panel->frameAnnotations().empty());
	EXPECT_EQ(list->count(), 0);

	// Selecting other data hides the annotations; selecting the set again shows them.
	h.panel->showFrame(0);
	h.window.selectData({});
	for (const auto& object : h.panel->frameAnnotations())
		EXPECT_FALSE(object->object()->visible());
	h.window.selectData({h.set});
	for (const auto& object : h.panel->frameAnnotations())
		EXPECT_TRUE(object->object()->visible());

	// All points: one coloured cross-hair per point of every frame, in the colour of its track.
	h.widget<QPushButton>("pushButtonShowAllPoints")->click();
	ASSERT_EQ(h.panel->allPointsAnnotations().size(), 3u);
	const auto colours = ConeBeamCalibrationController::trackColours(5);
	const auto* cross = dynamic_cast<const GlPoint*>(h.panel->allPointsAnnotations()[1]->object());
	ASSERT_TRUE(cross);
	EXPECT_TRUE(cross->showAsCrossHair());
	EXPECT_LT((cross->color().head<3>().cast<double>() - colours[4]).norm(), 1e-6);
	EXPECT_EQ(h.panel->frameAnnotations().size(), 4u);
	h.widget<QPushButton>("pushButtonShowAllPoints")->click();
	EXPECT_TRUE(h.panel->allPointsAnnotations().empty());

	// Closing the panel takes every annotation out of the view.
	h.close();
	EXPECT_TRUE(view->objects().empty());
}

// Points deleted in the editor are gone from the algorithm as well: tracking and saving never bring
// them back.
TEST_F(CalibrationPanel, PointEditorDeletesThroughThePanel)
{
	Points points(2);
	points[0] = {point(30, 40, 5, 0), point(70, 80, 6, 1), point(90, 20, 6, 2)};
	points[1] = {point(31, 40, 5, 0)};
	PanelHarness h(2, {}, [&](ConeBeamCalibration& a) { a.setImagePoints(points); });
	h.panel->showFrame(0);
	h.widget<QPushButton>("pushButtonShowPointEditor")->click();
	PointEditorDialog* editor = h.panel->pointEditor();
	EXPECT_TRUE(editor->isVisible());
	auto* list = editor->findChild<QListWidget*>("pointList");
	ASSERT_EQ(list->count(), 3);
	list->setCurrentRow(1);
	QTest::keyClick(list, Qt::Key_Delete);
	Points expected = points;
	expected[0].erase(expected[0].begin() + 1);
	EXPECT_EQ(h.panel->points(), expected);
	Points held;
	h.algorithm->imagePoints(held);
	EXPECT_EQ(held, expected);
	EXPECT_EQ(list->count(), 2);
	EXPECT_EQ(h.panel->frameAnnotations().size(), 4u);
	// Out of range: nothing removed, the frame redrawn.
	h.panel->deletePoint(0, 5);
	h.panel->deletePoint(7, 0);
	EXPECT_EQ(h.panel->points(), expected);
	h.widget<QPushButton>("pushButtonShowPointEditor")->click();
	EXPECT_FALSE(editor->isVisible());
}

// The geometry view and the two plots join the display while the panel lives.
TEST_F(CalibrationPanel, ViewsJoinTheDisplayAndLeaveWithThePanel)
{
	PanelHarness h(2);
	DisplayWidgetMulti* display = h.window.display();
	ASSERT_NE(h.panel->geometryView(), nullptr);
	EXPECT_EQ(h.panel->geometryView()->typeName(), "GeometryView");
	EXPECT_EQ(h.panel->geometryView()->type(), 2);
	EXPECT_EQ(display->extraViews().size(), 1u);
	EXPECT_EQ(display->extraViews().front(), h.panel->geometryViewWidget());
	EXPECT_TRUE(h.panel->geometryViewWidget()->isHidden());
	EXPECT_EQ(h.panel->geometryViewWidget()->borderWidth(), 0);
	EXPECT_EQ(display->plotWidgets().size(), 2u);
	EXPECT_TRUE(h.panel->positionDeviationPlot()->isHidden());
	h.panel->showFrame(1);
	EXPECT_EQ(h.panel->geometryView()->highlightedCamera(), 1);
	h.close();
	EXPECT_TRUE(display->extraViews().empty());
	EXPECT_TRUE(display->plotWidgets().empty());
}

// ---- Pictures ----

namespace
{
	const std::string kScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";

	/// Window position of a pixel of a frame shown in the panel's 2-D view.
	QPointF windowPosition(const PanelHarness& h, int frame, const Eigen::Vector2d& pixel)
	{
		ImageView2D* view = h.panel->view2D();
		GlView* gl = view->glView();
		const Eigen::Vector3d image = h.set->mem(frame)->pixelToImage(Eigen::Vector3d(pixel.x(), pixel.y(), 0));
		const Eigen::Vector3d window = gl->viewState().project(image);
		const double scale = gl->pixelScale() > 0 ? gl->pixelScale() : 1.0;
		const QPointF widget(window.x() / scale, (gl->height() - window.y()) / scale);
		return QPointF(view->mapTo(&h.window, QPoint(0, 0))) + widget;
	}
}

// The panel on the helix scene after "Extract all": the three tabs, and in the 2-D view one magenta circle
// with its track number on each marker disc of the frame on show. The circles' centres are the known
// projections within a pixel; the picture shows magenta around every disc.
TEST_F(CalibrationPanel, ScreenshotAfterExtractAll)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	PanelHarness h(10);
	h.window.resize(1100, 800);
	h.window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window));
	h.widget<QPushButton>("pushButtonExtractAll")->click();
	h.panel->showFrame(4);
	QTest::qWait(200);
	const int frame = h.set->focus();
	ASSERT_EQ(frame, 4);

	// Circle centres (mean of the 20 distinct vertices) against the known projections.
	const auto& annotations = h.panel->frameAnnotations();
	ASSERT_EQ(annotations.size(), size_t(2 * kMarkers));
	std::vector<bool> matched(kMarkers, false);
	for (size_t i = 0; i < annotations.size(); i += 2)
	{
		const auto* circle = dynamic_cast<const GlPolyLine*>(annotations[i]->object());
		ASSERT_TRUE(circle);
		Eigen::Vector3d mean = Eigen::Vector3d::Zero();
		for (int j = 0; j < 20; ++j)
			mean += circle->points()[size_t(j)];
		const Eigen::Vector3d centre = h.set->mem(frame)->imageToPixel(mean / 20.0);
		for (int m = 0; m < kMarkers; ++m)
			if ((centre.head<2>() - projection(frame, m)).norm() < 1.0)
				matched[size_t(m)] = true;
	}
	for (int m = 0; m < kMarkers; ++m)
		EXPECT_TRUE(matched[size_t(m)]) << "marker " << m;

	const QImage shot = h.window.grab().toImage().convertToFormat(QImage::Format_RGB32);
	std::filesystem::create_directories(kScreens);
	EXPECT_TRUE(shot.save(QString::fromStdString(kScreens + "/calibration-panel.png")));

	// In the picture every disc is dark in the middle with a magenta ring around it at the disc's radius.
	for (int m = 0; m < kMarkers; ++m)
	{
		const QPointF centre = windowPosition(h, frame, projection(frame, m));
		const QPointF edge = windowPosition(h, frame, projection(frame, m) + Eigen::Vector2d(kDiscRadius, 0));
		const double radius = std::abs(edge.x() - centre.x());
		EXPECT_GT(radius, 4.0);
		EXPECT_LT(qGray(shot.pixel(centre.toPoint())), 60) << "marker " << m;
		int ringHits = 0;
		for (int a = 0; a < 16; ++a)
		{
			const double angle = a * std::numbers::pi / 8.0;
			bool hit = false;
			for (double r = radius - 2.0; r <= radius + 2.0 && !hit; r += 0.5)
				for (int dy = -1; dy <= 1 && !hit; ++dy)
					for (int dx = -1; dx <= 1 && !hit; ++dx)
					{
						const QPoint p(int(std::lround(centre.x() + r * std::cos(angle))) + dx,
							int(std::lround(centre.y() + r * std::sin(angle))) + dy);
						const QRgb c = shot.rect().contains(p) ? shot.pixel(p) : 0;
						hit = qRed(c) > 150 && qBlue(c) > 150 && qGreen(c) < 100;
					}
			ringHits += hit;
		}
		EXPECT_GE(ringHits, 12) << "marker " << m << " at " << centre.x() << "," << centre.y();
	}
	// The track numbers painted over the view: one per disc, 7 pixels beyond its right edge.
	const auto labels = h.panel->labelOverlay()->labels();
	ASSERT_EQ(labels.size(), size_t(kMarkers));
	std::vector<bool> labelled(kMarkers, false);
	for (const auto& label : labels)
	{
		const QPointF at = label.position + QPointF(h.panel->view2D()->mapTo(&h.window, QPoint(0, 0)));
		for (int m = 0; m < kMarkers; ++m)
			if (QLineF(at, windowPosition(h, frame, projection(frame, m) + Eigen::Vector2d(kDiscRadius + 7, 0))).length() < 3.0)
				labelled[size_t(m)] = true;
		EXPECT_EQ(label.colour, QColor::fromRgbF(1, 0, 1));
	}
	for (int m = 0; m < kMarkers; ++m)
		EXPECT_TRUE(labelled[size_t(m)]) << "marker " << m;
	// The three tabs are in the picture: the tab bar lies inside the window.
	auto* tabs = h.widget<QTabWidget>("tab");
	EXPECT_TRUE(tabs->isVisible());
	EXPECT_EQ(tabs->count(), 3);
}

// Outside a run the algorithm has no progress object: "Extract all" reports to the window's progress bar,
// whose Cancel button stops it (pressed while frame 5 is on show, when the bar stands at 5 of 60); the next
// extraction starts afresh.
TEST_F(CalibrationPanel, ExtractAllUsesTheWindowsProgressAndItsCancelButton)
{
	constexpr int kFrames = 60;
	PanelHarness h(kFrames);
	ASSERT_EQ(h.algorithm->progress(), nullptr);
	GuiProgress* progress = h.window.progress();
	ASSERT_NE(progress, nullptr);
	h.window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window));
	QString barAtCancel;
	int valueAtCancel = -1;
	auto connection = h.set->signalSelectionChanged.connect(nullptr, [&]() {
		if (!h.window.runningAlgorithm() || h.set->focus() != 5 || valueAtCancel >= 0)
			return;
		progress->showRecorded();
		if (!progress->bars().empty())
		{
			barAtCancel = progress->bars().front()->text();
			valueAtCancel = progress->bars().front()->value();
		}
		QTest::mouseClick(progress->cancelButton(), Qt::LeftButton);
	});
	h.widget<QPushButton>("pushButtonExtractAll")->click();
	connection->disconnect();
	EXPECT_TRUE(barAtCancel.startsWith("Extracting points...")) << barAtCancel.toStdString();
	EXPECT_EQ(valueAtCancel, 5 * 1000 / kFrames);
	size_t extracted = 0;
	for (const auto& list : h.panel->points())
		extracted += !list.empty();
	EXPECT_GE(extracted, 1u);
	EXPECT_LT(extracted, size_t(kFrames));
	EXPECT_EQ(h.algorithm->progress(), nullptr);
	EXPECT_FALSE(progress->wasCanceled());

	h.widget<QPushButton>("pushButtonExtractAll")->click();
	extracted = 0;
	for (const auto& list : h.panel->points())
		extracted += !list.empty();
	EXPECT_EQ(extracted, size_t(kFrames));
}

// The same scene in the graphical host under Xvfb: the set saved as "scan.ost" (its properties name the
// file, as a loader's do) with the points of every frame in "points.txt" beside it. ostrelan-gui opens the
// calibration on it from the command line; the panel reads the earlier points from the data's folder and
// draws them over the first frame.
TEST_F(CalibrationPanel, OstrelanGuiShowsThePanelWithTheEarlierPoints)
{
	const std::string bin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
	if (!std::filesystem::exists(bin + "/ostrelan-gui"))
		GTEST_SKIP() << "build the target ostrelan-gui";
	if (!TestSupport::XvfbServer::available())
		GTEST_SKIP() << TestSupport::XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	const ScratchFolder scratch("ostrelan-gui");
	const std::string& dir = scratch.path;
	{
		auto set = helixFrames(10);
		CT::Utils::makeConeBeamData(*set);
		ConeBeamMetadata::get(*set).setI0(1.0);
		set->properties().setParam("absoluteFilename", dir + "/scan.ost");
		Points points(10);
		for (int k = 0; k < 10; ++k)
			for (int m = 0; m < kMarkers; ++m)
				points[size_t(k)].push_back(point(projection(k, m).x(), projection(k, m).y(), kDiscRadius, m));
		ConeBeamCalibration writer(set.get());
		writer.setImagePoints(points);
		ASSERT_TRUE(writer.saveImagePoints(dir + "/points.txt"));
		MainWindowBase saver;
		SharedImageSet* raw = set.get();
		saver.dataModel()->add(std::move(set), "scan");
		ASSERT_TRUE(saver.saveFile(QString::fromStdString(dir + "/scan.ost"), {raw})) << saver.lastError().toStdString();
	}
	std::filesystem::create_directories(kScreens);
	const std::string shot = kScreens + "/ostrelan-gui-calibration.png";
	std::filesystem::remove(shot);
	TestSupport::XvfbServer server;
	ASSERT_FALSE(server.display().empty()) << server.error();
	ASSERT_EQ(server.run(bin + "/ostrelan-gui -platform xcb " + dir + "/scan.ost --open CT.ConeBeamCalibration --screenshot " +
				  shot + " >" + dir + "/open.log 2>&1"),
		0);
	std::ifstream log(dir + "/open.log");
	const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
	EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
	const QImage picture(QString::fromStdString(shot));
	ASSERT_FALSE(picture.isNull());
	// Magenta circles and numbers: six circles of about 2π · 17 pixels at the display's scale.
	int magenta = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
		{
			const QRgb c = picture.pixel(x, y);
			magenta += qRed(c) > 150 && qBlue(c) > 150 && qGreen(c) < 100;
		}
	EXPECT_GT(magenta, 200);
}
