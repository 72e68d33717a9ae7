// Edits of a scan's geometry in the window, wherever they are made (the legacy Cone-beam Geometry panel,
// the geometry sub-panels of the simulation and of the X-ray registration, the modern Geometry panel): each
// is logged with the value before and after it, and the scan counts as unsaved. Copy Cone-Beam Geometry
// says which selected set is the source and which the target, reports the copy as information, keeps the
// target as it was as a row of its own, and an open geometry panel of the target shows the copied values.
// Matrices loaded into a scan are such an edit too. A report lists the values that changed, without the
// noise of values read back from a matrix. The views show the geometry after every edit.

#include "tests/ct/gui/simulation/PanelTestSupport.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/GeometryUtils.h"
#include "ct/gui/ConeBeamDataDisplayHandler.h"
#include "ct/gui/ConeBeamGeometryController.h"
#include "ct/gui/ConeBeamGeometryVisualisation.h"
#include "ct/gui/ConeBeamSimulationController.h"
#include "ct/gui/GeometryAlgorithmController.h"
#include "ct/gui/GeometryEdits.h"
#include "ct/gui/registration/XRay2D3DRegistrationAlgorithmController.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "ct/simulation/SheppLogan.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/OwningDataList.h"
#include "tests/ct/PluginTestUtils.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::PanelTest;

namespace
{
	/// The text the settings write for a number ("5", "1199", "0.5").
	std::string settingText(double value)
	{
		Properties p;
		p.setParam("value", value);
		std::string text;
		p.param("value", text);
		return text;
	}

	/// Expands the panel's frame in the controller area, as a click on its header does.
	void expand(QWidget* panel)
	{
		for (QWidget* w = panel; w; w = w->parentWidget())
			if (auto* frame = qobject_cast<DefaultControllerDecorator*>(w))
				frame->setExpanded(true);
	}

	/// Types the value into the number field as a person does: click, select, type, Return.
	void typeInto(QDoubleSpinBox* field, const QString& text)
	{
		expand(field);
		QTest::mouseClick(field, Qt::LeftButton);
		field->selectAll();
		QTest::keyClicks(field, text);
		QTest::keyClick(field, Qt::Key_Return);
	}

	/// A main window with the plug-in, shown, and a folder for its saved files.
	class GeometryEdits : public testing::Test
	{
	public:
		// Public: the table's rows set the window up through the fixture.
		void SetUp() override
		{
			PluginTest::ensurePlugin();
			dir = testing::TempDir() + "/geometry-edits-" + std::to_string(::getpid());
			std::filesystem::create_directories(dir);
			window = std::make_unique<MainWindowBase>();
			window->resize(1000, 700);
			window->createAlgorithmMenus();
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
		}
		void TearDown() override
		{
			window.reset();
			std::filesystem::remove_all(dir);
		}

		SharedImageSet* add(std::unique_ptr<SharedImageSet> set, const std::string& name)
		{
			SharedImageSet* raw = set.get();
			window->dataModel()->add(std::move(set), name);
			return raw;
		}
		/// A 16³ head phantom of 64 mm.
		SharedImageSet* addVolume()
		{
			SheppLogan phantom;
			phantom.setParameters(0, PixelType::Float, 16, 64.0, 1.0, 16);
			phantom.compute();
			EXPECT_EQ(phantom.status(), 0);
			OwningDataList output = phantom.takeOutput();
			std::unique_ptr<SharedImageSet> set = output.extractFirstImage();
			set->setModality(Data::CT);
			return add(std::move(set), "volume");
		}
		/// Saves every row, so that only what changes afterwards counts as unsaved.
		void saveAll()
		{
			ASSERT_TRUE(window->saveFile(QString::fromStdString(dir + "/all.ost"), window->dataModel()->all()))
				<< window->lastError().toStdString();
			ASSERT_TRUE(window->unsavedData().empty());
		}
		std::vector<std::string> unsavedNames() const
		{
			std::vector<std::string> names;
			for (const Data* d : window->unsavedData())
				names.push_back(window->dataModel()->nameOf(d));
			return names;
		}
		QString log() const { return window->logView()->toPlainText(); }

		std::string dir;
		std::unique_ptr<MainWindowBase> window;
	};

	double legacyTilt(const SharedImageSet& set) { return ConeBeamMetadata::get(set).geometry().m_pars[ConeBeamGeometry::AngleTilt]; }
}

// One table over the places a scan's geometry is edited: a typed value is written, logged with the value
// before it and the name of whose geometry it is, and the scan (when there is one) counts as unsaved.
TEST_F(GeometryEdits, EveryEditOfAGeometryIsLoggedAndLeavesTheScanUnsaved)
{
	struct Case
	{
		const char* place;
		/// Adds the data, opens the panel and gives the field to type into, the value it holds in the
		/// geometry, and the set whose geometry it is (null for the simulation's own).
		std::function<void(GeometryEdits&, QDoubleSpinBox*&, std::function<double()>&, SharedImageSet*&)> open;
		QString typed;
		double expected;
		/// The log line, %1 standing for the value before the edit as the settings write it.
		QString line;
		std::vector<std::string> unsaved;
	};
	const auto tilt = [](ConeBeamGeometry& g) { return [&g] { return g.m_pars[ConeBeamGeometry::AngleTilt]; }; };
	const std::vector<Case> cases = {
		{"legacy Cone-beam Geometry panel",
		 [&](GeometryEdits& t, QDoubleSpinBox*& field, std::function<double()>& value, SharedImageSet*& set) {
			 set = t.add(legacySet(6), "projections");
			 t.window->selectData({set});
			 auto* panel = dynamic_cast<ConeBeamGeometryController*>(t.window->openAlgorithm("CT.ConeBeamGeometry"));
			 ASSERT_NE(panel, nullptr) << t.window->lastError().toStdString();
			 field = child<QDoubleSpinBox>(panel, "doubleSpinBoxGeomTA");
			 value = tilt(ConeBeamMetadata::get(*set).geometry());
		 },
		 "5", 5.0, "Cone-beam Geometry changed the geometry of \"projections\": angleTilt from %1 to 5", {"projections"}},
		{"the simulation's geometry sub-panel",
		 [&](GeometryEdits& t, QDoubleSpinBox*& field, std::function<double()>& value, SharedImageSet*& set) {
			 SharedImageSet* volume = t.addVolume();
			 t.window->selectData({volume});
			 auto* panel = dynamic_cast<ConeBeamSimulationController*>(t.window->openAlgorithm("CT.ConeBeamSimulation"));
			 ASSERT_NE(panel, nullptr) << t.window->lastError().toStdString();
			 ASSERT_NE(panel->geometryEditor(), nullptr);
			 field = child<QDoubleSpinBox>(panel->geometryEditor(), "doubleSpinBoxGeomTA");
			 value = tilt(panel->simulation()->geometry());
			 set = nullptr;
		 },
		 "2.5", 2.5, "Cone-beam Geometry changed the geometry of \"Cone-beam Simulation\": angleTilt from %1 to 2.5", {}},
		{"the X-ray registration's geometry sub-panel",
		 [&](GeometryEdits& t, QDoubleSpinBox*& field, std::function<double()>& value, SharedImageSet*& set) {
			 SharedImageSet* volume = t.addVolume();
			 set = t.add(legacySet(2, 16), "shots");
			 t.window->selectData({volume, set});
			 auto* panel = dynamic_cast<XRay2D3DRegistrationAlgorithmController*>(t.window->openAlgorithm("CT.XRay2D3DRegistration"));
			 ASSERT_NE(panel, nullptr) << t.window->lastError().toStdString();
			 ASSERT_NE(panel->geometryController(), nullptr);
			 field = child<QDoubleSpinBox>(panel->geometryController(), "doubleSpinBoxGeomTA");
			 value = tilt(ConeBeamMetadata::get(*set).geometry());
		 },
		 "-3", -3.0, "Cone-beam Geometry changed the geometry of \"shots\": angleTilt from %1 to -3", {"shots"}},
		{"the modern Geometry panel",
		 [&](GeometryEdits& t, QDoubleSpinBox*& field, std::function<double()>& value, SharedImageSet*& set) {
			 set = t.add(legacySet(6), "projections");
			 t.window->selectData({set});
			 auto* panel = dynamic_cast<GeometryAlgorithmController*>(t.window->openAlgorithm("CT.ConeBeamGeometryAlgorithm"));
			 ASSERT_NE(panel, nullptr) << t.window->lastError().toStdString();
			 ASSERT_EQ(panel->onAction("switchToModernGeometry"), Algorithm::Success);
			 // Once the panel was rebuilt with the modern settings.
			 ASSERT_TRUE(QTest::qWaitFor([&] { return panel->editorOf("sourceDetDistance") != nullptr; }, 5000))
				 << "the modern panel never showed its source-detector distance";
			 QTest::qWait(20);
			 field = qobject_cast<QDoubleSpinBox*>(panel->editorOf("sourceDetDistance"));
			 ASSERT_NE(field, nullptr);
			 value = [panel] {
				 Properties settings;
				 panel->algorithm()->configuration(&settings);
				 double v = 0.0;
				 settings.param("sourceDetDistance", v);
				 return v;
			 };
		 },
		 "1199", 1199.0, "Geometry changed the geometry of \"projections\": sourceDetDistance from %1 to 1199", {"projections"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.place);
		TearDown();
		SetUp();
		QDoubleSpinBox* field = nullptr;
		std::function<double()> value;
		SharedImageSet* set = nullptr;
		c.open(*this, field, value, set);
		if (HasFatalFailure())
			return;
		ASSERT_NE(field, nullptr);
		saveAll();
		if (HasFatalFailure())
			return;

		const QString line = c.line.arg(QString::fromStdString(settingText(value())));
		typeInto(field, c.typed);
		EXPECT_DOUBLE_EQ(value(), c.expected) << "the typed value was not written";
		QTest::qWait(20);
		EXPECT_TRUE(log().contains(line)) << "the edit was not logged as \"" << line.toStdString() << "\"; the log reads:\n" << log().toStdString();
		EXPECT_EQ(log().count(" changed the geometry of "), 1) << "one edit, one line:\n" << log().toStdString();
		EXPECT_EQ(unsavedNames(), c.unsaved);
	}
}

// The scan's edited geometry is among what File › Quit asks about; saving it again makes it saved.
TEST_F(GeometryEdits, AnEditedScanIsSavedAgainByASave)
{
	SharedImageSet* set = add(legacySet(6), "projections");
	window->selectData({set});
	auto* panel = dynamic_cast<ConeBeamGeometryController*>(window->openAlgorithm("CT.ConeBeamGeometry"));
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	saveAll();
	typeInto(child<QDoubleSpinBox>(panel, "doubleSpinBoxGeomSD"), "1100");
	EXPECT_EQ(unsavedNames(), std::vector<std::string>{"projections"});
	ASSERT_TRUE(window->saveFile(QString::fromStdString(dir + "/again.ost"), {set}));
	EXPECT_TRUE(window->unsavedData().empty());
	// The file holds the edit.
	MainWindowBase reader;
	ASSERT_TRUE(reader.openFile(QString::fromStdString(dir + "/again.ost"))) << reader.lastError().toStdString();
	auto* reread = dynamic_cast<SharedImageSet*>(reader.dataModel()->dataAt(0));
	ASSERT_NE(reread, nullptr);
	EXPECT_DOUBLE_EQ(ConeBeamMetadata::get(*reread).geometry().m_pars[ConeBeamGeometry::SourceDetDistance], 1100.0);
}

// Two selected sets: the panel names the first as the source and the second as the target; Compute copies,
// says so as information, keeps the target as it was as "(before …)", leaves the target unsaved and the
// open geometry panel of the target shows the copied tilt.
TEST_F(GeometryEdits, CopyConeBeamGeometrySaysWhatItCopiedOntoWhatAndKeepsTheTargetBefore)
{
	SharedImageSet* source = add(legacySet(4), "straight");
	std::unique_ptr<SharedImageSet> tiltedSet = legacySet(4);
	ConeBeamMetadata::get(*tiltedSet).geometry().m_pars[ConeBeamGeometry::AngleTilt] = 5.0;
	SharedImageSet* target = add(std::move(tiltedSet), "tilted");
	saveAll();

	window->selectData({target});
	auto* geometryPanel = dynamic_cast<ConeBeamGeometryController*>(window->openAlgorithm("CT.ConeBeamGeometry"));
	ASSERT_NE(geometryPanel, nullptr) << window->lastError().toStdString();
	auto* tiltField = child<QDoubleSpinBox>(geometryPanel, "doubleSpinBoxGeomTA");
	ASSERT_EQ(tiltField->value(), 5.0);

	window->selectData({source, target});
	auto* copyPanel = dynamic_cast<DefaultAlgorithmController*>(window->openAlgorithm("CT.CopyConeBeamGeometryAlgorithm"));
	ASSERT_NE(copyPanel, nullptr) << window->lastError().toStdString();
	auto* sourceLabel = copyPanel->findChild<QLabel*>("sourceLabel");
	auto* targetLabel = copyPanel->findChild<QLabel*>("targetLabel");
	EXPECT_NE(sourceLabel, nullptr) << "the panel does not say which set gives its geometry";
	EXPECT_NE(targetLabel, nullptr) << "the panel does not say which set's geometry is replaced";
	if (sourceLabel && targetLabel)
	{
		EXPECT_TRUE(QTest::qWaitFor([&] { return sourceLabel->isVisible() && targetLabel->isVisible(); }, 5000))
			<< "the panel never showed its source and target";
		EXPECT_EQ(sourceLabel->text(), "Source (its geometry is copied): \"straight\"");
		EXPECT_EQ(targetLabel->text(), "Target (its geometry is replaced): \"tilted\"");
	}

	ASSERT_NE(copyPanel->computeButton(), nullptr);
	expand(copyPanel->computeButton());
	QTest::mouseClick(copyPanel->computeButton(), Qt::LeftButton);
	ASSERT_TRUE(QTest::qWaitFor([&] { return window->runningAlgorithm() == nullptr && legacyTilt(*target) == 0.0; }, 30000))
		<< "the copy never replaced the target's tilt";
	QTest::qWait(20);

	const QString logged = log();
	EXPECT_TRUE(logged.contains("Copy Cone-Beam Geometry copied the geometry of \"straight\" onto \"tilted\"")) << logged.toStdString();
	EXPECT_FALSE(logged.contains("added nothing")) << "a copy that worked reads as a failure:\n" << logged.toStdString();
	EXPECT_TRUE(logged.contains("[info] GUI.MainWindow: Copy Cone-Beam Geometry copied the geometry")) << "not information:\n" << logged.toStdString();
	EXPECT_TRUE(window->statusBar()->currentMessage().contains("onto \"tilted\"")) << window->statusBar()->currentMessage().toStdString();

	// The open panel of the target shows what the data hold now.
	EXPECT_EQ(tiltField->value(), 0.0) << "the open geometry panel still shows the tilt before the copy";
	// The changed target is in no file; the kept one (below) is the file's.
	EXPECT_EQ(unsavedNames(), std::vector<std::string>{"tilted"});

	// The target as it was, beside it.
	const std::string keptName = "tilted (before Copy Cone-Beam Geometry)";
	SharedImageSet* kept = nullptr;
	for (Data* d : window->dataModel()->all())
		if (window->dataModel()->nameOf(d) == keptName)
			kept = dynamic_cast<SharedImageSet*>(d);
	ASSERT_NE(kept, nullptr) << "no row \"" << keptName << "\"";
	EXPECT_EQ(legacyTilt(*kept), 5.0);
	EXPECT_EQ(legacyTilt(*source), 0.0);
	EXPECT_EQ(window->dataModel()->size(), 3) << "the source was kept as though it had changed";

}

// The same copy between two sets in the per-frame (modern) geometry: the target's frames take the
// source's geometry, the target as it was is kept, and its open Geometry panel shows the copied distance.
TEST_F(GeometryEdits, CopyingAPerFrameGeometryKeepsTheTargetBeforeAndRefreshesItsPanel)
{
	SharedImageSet* source = add(legacySet(4), "near");
	std::unique_ptr<SharedImageSet> farSet = legacySet(4);
	ConeBeamMetadata::get(*farSet).geometry().m_pars[ConeBeamGeometry::SourceDetDistance] = 1300.0;
	SharedImageSet* target = add(std::move(farSet), "far");
	const auto distanceShown = [](DefaultAlgorithmController* panel) {
		auto* field = qobject_cast<QDoubleSpinBox*>(panel->editorOf("sourceDetDistance"));
		return field ? field->value() : -1.0;
	};
	GeometryAlgorithmController* targetPanel = nullptr;
	for (SharedImageSet* set : {source, target})
	{
		window->selectData({set});
		auto* panel = dynamic_cast<GeometryAlgorithmController*>(window->openAlgorithm("CT.ConeBeamGeometryAlgorithm"));
		ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
		ASSERT_EQ(panel->onAction("switchToModernGeometry"), Algorithm::Success);
		targetPanel = panel;
	}
	ASSERT_TRUE(QTest::qWaitFor([&] { return distanceShown(targetPanel) == 1300.0; }, 5000))
		<< "the target's panel never showed its distance: " << distanceShown(targetPanel);
	saveAll();

	window->selectData({source, target});
	auto* copyPanel = dynamic_cast<DefaultAlgorithmController*>(window->openAlgorithm("CT.CopyConeBeamGeometryAlgorithm"));
	ASSERT_NE(copyPanel, nullptr) << window->lastError().toStdString();
	ASSERT_NE(copyPanel->computeButton(), nullptr);
	expand(copyPanel->computeButton());
	QTest::mouseClick(copyPanel->computeButton(), Qt::LeftButton);
	EXPECT_TRUE(QTest::qWaitFor([&] { return distanceShown(targetPanel) == 1200.0; }, 5000))
		<< "the target's open Geometry panel shows " << distanceShown(targetPanel) << " after the copy";
	EXPECT_TRUE(log().contains("Copy Cone-Beam Geometry copied the geometry of \"near\" onto \"far\"")) << log().toStdString();
	EXPECT_EQ(unsavedNames(), std::vector<std::string>{"far"});
	std::vector<std::string> names;
	for (const Data* d : window->dataModel()->all())
		names.push_back(window->dataModel()->nameOf(d));
	EXPECT_EQ(names, (std::vector<std::string>{"near", "far", "far (before Copy Cone-Beam Geometry)"}));
}

// Projection Matrix IO in mode Load rewrites the scan's frame geometry in place, as a copied geometry does:
// the scan counts as unsaved (the quit question names it), the scan as it was stays as a row of its own,
// and the status bar reads as one sentence. Saving the matrices of the other scan, the first step, neither
// adds a row nor leaves anything unsaved.
TEST_F(GeometryEdits, LoadingMatricesIntoAScanKeepsItBeforeAndLeavesItUnsaved)
{
	SharedImageSet* scan = add(legacySet(6), "projections");
	std::unique_ptr<SharedImageSet> turnedSet = legacySet(6);
	ConeBeamMetadata::get(*turnedSet).geometry().m_pars[ConeBeamGeometry::AngleStart] = 3.0;
	SharedImageSet* turned = add(std::move(turnedSet), "turned");
	saveAll();
	if (HasFatalFailure())
		return;
	const auto angle = [](const SharedImageSet& set) {
		const Eigen::Vector3d s = GeometryUtils::sourcePositionWorld(set, 0);
		return std::atan2(s.y(), s.x()) * 180.0 / std::numbers::pi;
	};
	const double angleBefore = angle(*scan);
	const auto run = [&](SharedImageSet* set, ProjectionMatrixIoAlgorithm::Mode mode, const std::string& path) -> DefaultAlgorithmController* {
		window->selectData({set});
		auto* panel = dynamic_cast<DefaultAlgorithmController*>(window->openAlgorithm("CT.ProjectionMatrixIoAlgorithm"));
		EXPECT_NE(panel, nullptr) << window->lastError().toStdString();
		if (!panel)
			return nullptr;
		auto* io = dynamic_cast<ProjectionMatrixIoAlgorithm*>(panel->algorithm());
		EXPECT_NE(io, nullptr);
		if (!io)
			return nullptr;
		io->p_mode = mode;
		io->p_path = Filesystem::Path(path);
		EXPECT_NE(panel->computeButton(), nullptr);
		expand(panel->computeButton());
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		EXPECT_TRUE(QTest::qWaitFor([&] { return window->runningAlgorithm() == nullptr; }, 30000));
		EXPECT_EQ(io->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
		return panel;
	};

	ASSERT_NE(run(turned, ProjectionMatrixIoAlgorithm::Save, dir), nullptr);
	const std::string file = dir + "/P_CV.txt";
	ASSERT_TRUE(std::filesystem::exists(file));
	EXPECT_EQ(window->dataModel()->size(), 2) << "a save added a row";
	EXPECT_TRUE(window->unsavedData().empty()) << "a save left data unsaved";

	ASSERT_NE(run(scan, ProjectionMatrixIoAlgorithm::Load, file), nullptr);
	EXPECT_NEAR(std::remainder(angle(*scan) - angleBefore, 360.0), std::remainder(angle(*turned) - angleBefore, 360.0), 1e-6)
		<< "the scan did not take the loaded geometry";
	EXPECT_GT(std::abs(std::remainder(angle(*scan) - angleBefore, 360.0)), 1.0);
	const QString status = window->statusBar()->currentMessage();
	EXPECT_TRUE(status.contains(QString("loaded the matrices of %1 into the frames' geometry").arg(QString::fromStdString(file))))
		<< status.toStdString();
	EXPECT_FALSE(status.contains(".:") || status.contains(".;")) << "not one sentence: " << status.toStdString();
	EXPECT_EQ(unsavedNames(), std::vector<std::string>{"projections"}) << "the loaded geometry would be lost on quitting";
	const std::string keptName = "projections (before Projection Matrix IO Algorithm)";
	SharedImageSet* kept = nullptr;
	for (Data* d : window->dataModel()->all())
		if (window->dataModel()->nameOf(d) == keptName)
			kept = dynamic_cast<SharedImageSet*>(d);
	ASSERT_NE(kept, nullptr) << "no row \"" << keptName << "\"";
	EXPECT_NEAR(angle(*kept), angleBefore, 1e-9);
	EXPECT_EQ(window->dataModel()->size(), 3);
}

// What an edit's report lists: values that read the same (a sign of zero, noise in the last digits of a
// value read back from a matrix) are left out and written without the noise; a real change, however
// small, is listed; a report with nothing left to list is not made and leaves the scan saved.
TEST_F(GeometryEdits, AnEditReportListsRealChangesOnlyAndWithoutNoise)
{
	struct Case
	{
		const char* what;
		std::vector<GeometryChange> changes;
		/// The listed changes after "changed the geometry of "projections": "; empty: no report.
		std::string listed;
	};
	const std::vector<Case> cases = {
		{"noise in the last digit", {{"angleStart", "0", "-5.000000000000001"}}, "angleStart from 0 to -5"},
		{"a sign of zero", {{"reconOffsetX", "-0", "0"}}, ""},
		{"noise only", {{"angleRange", "200", "200.00000000000003"}}, ""},
		{"a vector with a negative zero", {{"isoRotation", "0 -0 0", "0 0 30"}}, "isoRotation from 0 0 0 to 0 0 30"},
		{"a small offset from zero", {{"reconOffsetY", "0", "1e-09"}}, "reconOffsetY from 0 to 1e-09"},
		{"a small change of a large value", {{"sourceDetDistance", "1200", "1200.0000001"}},
		 "sourceDetDistance from 1200 to 1200.0000001"},
		{"text", {{"projection matrices", "0 stored", "6 read from /a/P_CV.txt"}},
		 "projection matrices from 0 stored to 6 read from /a/P_CV.txt"},
		{"real changes among non-changes",
		 {{"angleStart", "0", "-5.000000000000001"}, {"reconOffsetX", "-0", "0"}, {"reconRotX", "0", "-0"},
		  {"reconRotY", "0", "2.5"}},
		 "angleStart from 0 to -5, reconRotY from 0 to 2.5"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		TearDown();
		SetUp();
		SharedImageSet* set = add(legacySet(2), "projections");
		saveAll();
		if (HasFatalFailure())
			return;
		window->showStatus("before");
		reportGeometryEdit(window.get(), "Panel", set, std::string(), c.changes);
		if (c.listed.empty())
		{
			EXPECT_EQ(window->statusBar()->currentMessage().toStdString(), "before") << "a report of nothing";
			EXPECT_TRUE(window->unsavedData().empty());
		}
		else
		{
			EXPECT_EQ(window->statusBar()->currentMessage().toStdString(), "Panel changed the geometry of \"projections\": " + c.listed);
			EXPECT_EQ(unsavedNames(), std::vector<std::string>{"projections"});
		}
	}
}

// The legacy panel's iso-matrix turned about z: the start angle follows (the trajectory turns), and the
// report lists that one change without noise, not the offsets and angles whose zeros changed sign.
TEST_F(GeometryEdits, TurningTheIsoMatrixReportsTheStartAngleAlone)
{
	SharedImageSet* set = add(legacySet(6), "projections");
	window->selectData({set});
	auto* panel = dynamic_cast<ConeBeamGeometryController*>(window->openAlgorithm("CT.ConeBeamGeometry"));
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	saveAll();
	if (HasFatalFailure())
		return;
	auto* tabs = child<QTabWidget>(panel, "tabWidgetGeom");
	ASSERT_NE(tabs, nullptr);
	tabs->setCurrentIndex(2);
	QDoubleSpinBox* rz = panel->isoMatrixWidget()->spinBox(5);
	ASSERT_NE(rz, nullptr);
	typeInto(rz, "5");
	const ConeBeamGeometry& g = ConeBeamMetadata::get(*set).geometry();
	EXPECT_NEAR(g.m_pars[ConeBeamGeometry::AngleStart], -5.0, 1e-9) << "the turn did not reach the start angle";
	const QString expected = "Cone-beam Geometry changed the geometry of \"projections\": angleStart from 0 to -5";
	EXPECT_EQ(window->statusBar()->currentMessage().toStdString(), expected.toStdString());
	ASSERT_TRUE(QTest::qWaitFor([&] { return log().contains(expected); }, 5000)) << log().toStdString();
	EXPECT_EQ(log().count(" changed the geometry of "), 1) << log().toStdString();
	EXPECT_EQ(unsavedNames(), std::vector<std::string>{"projections"});
}

namespace
{
	/// Notes the frame caption each time the 2-D view paints: what the person sees there.
	struct CaptionWatch : public InteractiveOverlay
	{
		const DisplayWidgetMulti* display = nullptr;
		QString painted;
		int paints = 0;
		void paint(QPainter&, const QRect&) override
		{
			painted = display->frameCaption();
			++paints;
		}
	};
}

// The views follow an edit of the scan's geometry in either geometry panel at once: the 2-D view's
// caption shows the frame's new angle, and the 3-D view draws the acquisition anew.
TEST_F(GeometryEdits, TheViewsShowTheGeometryAfterEveryEdit)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	struct Case
	{
		const char* place;
		/// Opens the panel on the selected scan and gives the field to type into.
		std::function<QDoubleSpinBox*(GeometryEdits&)> open;
		QString typed;
	};
	const std::vector<Case> cases = {
		{"legacy Cone-beam Geometry panel",
		 [](GeometryEdits& t) -> QDoubleSpinBox* {
			 auto* panel = dynamic_cast<ConeBeamGeometryController*>(t.window->openAlgorithm("CT.ConeBeamGeometry"));
			 EXPECT_NE(panel, nullptr) << t.window->lastError().toStdString();
			 return panel ? child<QDoubleSpinBox>(panel, "doubleSpinBoxGeomAO") : nullptr;
		 },
		 "30"},
		{"modern Geometry panel",
		 [](GeometryEdits& t) -> QDoubleSpinBox* {
			 auto* panel = dynamic_cast<GeometryAlgorithmController*>(t.window->openAlgorithm("CT.ConeBeamGeometryAlgorithm"));
			 EXPECT_NE(panel, nullptr) << t.window->lastError().toStdString();
			 if (!panel)
				 return nullptr;
			 EXPECT_EQ(panel->onAction("switchToModernGeometry"), Algorithm::Success);
			 const char* key = "transformationSetup/isoRotation";
			 EXPECT_TRUE(QTest::qWaitFor([&] { return panel->editorOf(key) != nullptr; }, 5000)) << "no field " << key;
			 panel->refreshNowIfScheduled();
			 return panel->findChild<QDoubleSpinBox*>(QString(key) + ":2");
		 },
		 "30"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.place);
		TearDown();
		SetUp();
		SharedImageSet* set = add(legacySet(6), "projections");
		window->selectData({set});
		DisplayWidgetMulti* display = window->display();
		ConeBeamDataDisplayHandler* handler = nullptr;
		for (DataDisplayHandler* h : display->handlers())
			if (auto* cone = dynamic_cast<ConeBeamDataDisplayHandler*>(h))
				handler = cone;
		ASSERT_NE(handler, nullptr);
		const ConeBeamGeometryVisualisation* drawing = handler->visualisation(set);
		ASSERT_NE(drawing, nullptr) << "the scan is not drawn in the 3-D view";
		CaptionWatch caption;
		caption.display = display;
		display->view2D(0)->addOverlay(&caption);
		QDoubleSpinBox* field = c.open(*this);
		ASSERT_NE(field, nullptr);
		expand(field);
		// The window laid out with the open panel, and both views painted since: what they show before
		// the edit is current, and nothing but the edit can make them paint again.
		// (A layout may ask for another one: a scroll bar that appears narrows the panels' dock.)
		for (int round = 0; round < 4; ++round)
		{
			QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
			QCoreApplication::processEvents();
		}
		const int paints = caption.paints, renders = display->view3D(0)->renderCount();
		display->update();
		ASSERT_TRUE(QTest::qWaitFor([&] { return caption.paints > paints && display->view3D(0)->renderCount() > renders; }, 5000))
			<< "the views were never drawn";
		const QString captionBefore = display->frameCaption();
		ASSERT_EQ(caption.painted, captionBefore);
		const std::vector<Eigen::Vector3d> linesBefore = drawing->lastDraw().lineVertices;
		ASSERT_FALSE(linesBefore.empty());

		typeInto(field, c.typed);
		const QString captionAfter = display->frameCaption();
		ASSERT_NE(captionAfter, captionBefore) << "the edit did not turn the frame: " << captionAfter.toStdString();
		EXPECT_TRUE(QTest::qWaitFor([&] { return caption.painted == captionAfter; }, 5000))
			<< "the 2-D view still shows \"" << caption.painted.toStdString() << "\", not \"" << captionAfter.toStdString() << "\"";
		EXPECT_TRUE(QTest::qWaitFor([&] { return drawing->lastDraw().lineVertices != linesBefore; }, 5000))
			<< "the 3-D view still shows the acquisition before the edit";
		display->view2D(0)->removeOverlay(&caption);
	}
}
