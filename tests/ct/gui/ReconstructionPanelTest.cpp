// The generic panel on the plug-in's algorithms: the reconstruction's problem adds its block and offers
// the solvers that fit it, the geometry algorithm's actions become buttons, and a whole reconstruction
// is set up and run through the GUI, as a person would, on the main job's small scan. Pictures of the
// panel stay in the build folder (tests/screenshots) for a look by eye.

#include "tests/common/CapturedCommand.h"
#include "tests/common/FileText.h"
#include "tests/common/XvfbServer.h"
#include "tests/ct/gui/DemoScan.h"
#include "tests/ct/gui/PictureColours.h"
#include "tests/ct/gui/PluginSuite.h"

#include "host/core/Properties.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Algorithm.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStatusBar>
#include <QSpinBox>
#include <QTest>
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

using namespace Ostrelan;
using Ostrelan::TestSupport::XvfbServer;

namespace
{
	const std::string kReconstructionPanelTestBin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
	const std::string kReconstructionPanelTestScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";

	/// What the command printed (standard output and error); its exit code in `exitCode`.
	std::string shell(const std::string& command, int& exitCode)
	{
		std::string output;
		exitCode = TestSupport::runCaptured(command, output);
		return output;
	}

	/// The main job's scan (and phantom) at 32³ from 90 projections, made once for the whole program.
	class PluginPanels : public GuiTest::DemoScanSuite
	{
	protected:
		static void SetUpTestSuite() { setUpDemoSuite("plugin-panels"); }
		void SetUp() override
		{
			ASSERT_TRUE(pluginError.empty()) << pluginError;
			if (!demoMade)
				GTEST_SKIP() << "no scan to work on (build the target ostrelan): " << demoLog;
			window = std::make_unique<MainWindowBase>();
			window->createAlgorithmMenus();
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
			ASSERT_TRUE(window->openFile(QString::fromStdString(folder + "/projections.ost")))
				<< window->lastError().toStdString();
		}
		void TearDown() override { window.reset(); }

		QAction* menuEntry(const std::string& id) const
		{
			for (QAction* action : window->algorithmActions())
				if (action->data().toString().toStdString() == id)
					return action;
			return nullptr;
		}

		/// Opens the entry through its menu action and gives its (generic) panel.
		DefaultAlgorithmController* open(const std::string& id)
		{
			QAction* entry = menuEntry(id);
			EXPECT_NE(entry, nullptr) << id;
			if (!entry)
				return nullptr;
			EXPECT_TRUE(entry->isEnabled()) << id;
			entry->trigger();
			return dynamic_cast<DefaultAlgorithmController*>(window->findController(id));
		}

		template <typename W>
		static W* editor(DefaultAlgorithmController* panel, const std::string& key)
		{
			QWidget* w = panel->editorOf(key);
			return w ? qobject_cast<W*>(w) : nullptr;
		}

		static void choose(QComboBox* box, const QString& text)
		{
			ASSERT_NE(box, nullptr);
			const int index = box->findText(text);
			ASSERT_GE(index, 0) << text.toStdString();
			box->setCurrentIndex(index);
		}

		std::unique_ptr<MainWindowBase> window;
	};

	QStringList itemsOf(QComboBox* box)
	{
		QStringList items;
		for (int i = 0; i < box->count(); ++i)
			items << box->itemText(i);
		return items;
	}
}

// Choosing the problem adds the problem's block and offers as solvers exactly the "values" the
// algorithm gives for "solver"; the panel is rebuilt once for the whole change.
TEST_F(PluginPanels, TheReconstructionsProblemAddsItsBlockAndItsSolvers)
{
	DefaultAlgorithmController* panel = open("CT.Reconstruction");
	ASSERT_NE(panel, nullptr);
	// The reconstruction's own panel opens with a problem chosen; without one the block is gone.
	EXPECT_NE(panel->groupOf("OptimizationProblem"), nullptr);
	QSignalSpy rebuilt(panel, &DefaultAlgorithmController::parametersRebuilt);
	choose(editor<QComboBox>(panel, "problem"), "none");
	QCoreApplication::processEvents();
	EXPECT_EQ(rebuilt.count(), 1);
	EXPECT_EQ(panel->groupOf("OptimizationProblem"), nullptr);
	choose(editor<QComboBox>(panel, "problem"), "LeastSquaresProblem");
	QCoreApplication::processEvents();
	EXPECT_EQ(rebuilt.count(), 2);
	EXPECT_NE(panel->groupOf("OptimizationProblem"), nullptr);

	Properties configuration;
	panel->algorithm()->configuration(&configuration);
	std::string values;
	for (const auto& [name, value] : configuration.paramAttributes("solver"))
		if (name == "values")
			values = value;
	QStringList expected;
	for (const QString& v : QString::fromStdString(values).split(','))
		if (!v.trimmed().isEmpty())
			expected << v.trimmed();
	ASSERT_GT(expected.size(), 1) << values;
	EXPECT_TRUE(expected.contains("FDK"));
	auto* solver = editor<QComboBox>(panel, "solver");
	ASSERT_NE(solver, nullptr);
	EXPECT_EQ(itemsOf(solver), expected);

	// Back to no problem: the block goes again, once more one rebuild.
	choose(editor<QComboBox>(panel, "problem"), "none");
	QCoreApplication::processEvents();
	EXPECT_EQ(rebuilt.count(), 3);
	EXPECT_EQ(panel->groupOf("OptimizationProblem"), nullptr);
}

// Every yes/no setting of the reconstruction, however deep its block (the solver's beside the
// algorithm's, the projector's in the data term, the regularisation term's switch, the solver's event
// handlers), is a check box with the setting's description as its tooltip; a click writes the setting into
// the part that owns it, a second click takes it back.
TEST_F(PluginPanels, NestedYesNoSettingsAreCheckBoxesBoundToTheirParts)
{
	struct Case
	{
		const char* problem;
		const char* solver;
		std::vector<std::string> yesNo;
		/// Clicked twice: the tree holds the other value after the first click and the first again after
		/// the second.
		std::vector<std::string> clicked;
	};
	// A click on the box's square, where a person clicks (a box without text takes no click beside it).
	const auto click = [](QCheckBox* box) {
		QStyleOptionButton option;
		option.initFrom(box);
		QTest::mouseClick(box, Qt::LeftButton, {}, box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center());
		QCoreApplication::processEvents();
	};
	const std::vector<std::string> projector = {"OptimizationProblem/DataTerm/interpolateInputAdjoint",
		"OptimizationProblem/DataTerm/interpolateInputApply", "OptimizationProblem/DataTerm/localizeBackprojection",
		"OptimizationProblem/DataTerm/useMaskInputApply", "OptimizationProblem/DataTerm/useMaskInputApplyAdjoint",
		"OptimizationProblem/DataTerm/useMaskOutputApply", "OptimizationProblem/DataTerm/useMaskOutputApplyAdjoint"};
	std::vector<std::string> iterative = projector;
	for (const char* key : {"cropFan", "forcePositivity", "nesterov", "regionOfInterestEnabled", "OptimizationProblem/RegTerm/enabled",
			 "EventHandlers/enable logging"})
		iterative.push_back(key);
	std::vector<std::string> direct = projector;
	for (const char* key : {"cropFan", "forcePositivity", "normalize", "regionOfInterestEnabled", "EventHandlers/enable logging"})
		direct.push_back(key);
	const Case cases[] = {
		{"LeastSquaresProblem", "FDK", direct, {"OptimizationProblem/DataTerm/interpolateInputAdjoint", "normalize"}},
		{"LeastSquaresIsotropicTV", "SART", iterative,
			{"OptimizationProblem/DataTerm/useMaskInputApply", "OptimizationProblem/RegTerm/enabled", "EventHandlers/enable logging"}},
	};
	DefaultAlgorithmController* panel = open("CT.Reconstruction");
	ASSERT_NE(panel, nullptr);
	const auto stored = [&](const std::string& key) {
		Properties tree;
		panel->algorithm()->configuration(&tree);
		std::string text;
		EXPECT_TRUE(tree.param(key, text)) << key;
		return text;
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.problem) + " with " + c.solver);
		choose(editor<QComboBox>(panel, "problem"), c.problem);
		QCoreApplication::processEvents();
		choose(editor<QComboBox>(panel, "solver"), c.solver);
		QCoreApplication::processEvents();
		for (const std::string& key : c.yesNo)
		{
			QWidget* widget = panel->editorOf(key);
			ASSERT_NE(widget, nullptr) << key << " has no widget";
			auto* box = qobject_cast<QCheckBox*>(widget);
			EXPECT_NE(box, nullptr) << key << " is a " << widget->metaObject()->className() << ", not a check box";
			if (!box)
				continue;
			const std::string value = stored(key);
			EXPECT_EQ(box->isChecked(), value == "1") << key << " stores \"" << value << "\"";
			EXPECT_TRUE(box->toolTip().startsWith(QString::fromStdString(key + ": yes/no"))) << box->toolTip().toStdString();
		}
		for (const std::string& key : c.clicked)
		{
			auto* box = qobject_cast<QCheckBox*>(panel->editorOf(key));
			ASSERT_NE(box, nullptr) << key;
			const std::string before = stored(key);
			click(box);
			EXPECT_EQ(stored(key), before == "1" ? "0" : "1") << key << " after one click";
			// The panel may have been rebuilt by the change: the click goes to the box shown now.
			box = qobject_cast<QCheckBox*>(panel->editorOf(key));
			ASSERT_NE(box, nullptr) << key;
			EXPECT_EQ(box->isChecked(), before != "1") << key;
			click(box);
			EXPECT_EQ(stored(key), before) << key << " after the second click";
		}
	}
}

// The geometry algorithm's actions are buttons with its labels in registration order; a click runs the
// action and shows its status.
TEST_F(PluginPanels, TheGeometryAlgorithmsActionsAreButtons)
{
	DefaultAlgorithmController* panel = open("CT.ConeBeamGeometryAlgorithm");
	ASSERT_NE(panel, nullptr);
	const std::vector<Algorithm::Action>& actions = panel->algorithm()->actions();
	ASSERT_FALSE(actions.empty());
	ASSERT_EQ(panel->actionButtons().size(), actions.size());
	for (size_t i = 0; i < actions.size(); ++i)
		EXPECT_EQ(panel->actionButtons()[i]->text().toStdString(), actions[i].label);
	// "Clear generators" on a set without any generator succeeds.
	size_t clear = actions.size();
	for (size_t i = 0; i < actions.size(); ++i)
		if (actions[i].id == "clearGenerators")
			clear = i;
	ASSERT_LT(clear, actions.size());
	const int before = window->dataModel()->size();
	QTest::mouseClick(panel->actionButtons()[clear], Qt::LeftButton);
	EXPECT_TRUE(window->statusBar()->currentMessage().startsWith("Clear generators of Geometry"))
		<< window->statusBar()->currentMessage().toStdString();
	EXPECT_EQ(window->dataModel()->size(), before);
}

// The road through the GUI: CT › CT Reconstruction on the loaded projections, "LeastSquaresProblem" and
// "FDK" picked, a 32³ grid of 1 mm voxels set, Compute: the volume joins the data model and meets the
// main job's tolerances against the phantom.
TEST_F(PluginPanels, AReconstructionSetUpAndRunThroughThePanelMeetsTheMainJobsTolerance)
{
	DefaultAlgorithmController* panel = open("CT.Reconstruction");
	ASSERT_NE(panel, nullptr);
	choose(editor<QComboBox>(panel, "problem"), "LeastSquaresProblem");
	QCoreApplication::processEvents();
	choose(editor<QComboBox>(panel, "solver"), "FDK");
	QCoreApplication::processEvents();
	for (const char* key : {"VolumeDescriptor/width", "VolumeDescriptor/height", "VolumeDescriptor/slices"})
	{
		auto* box = editor<QSpinBox>(panel, key);  // whole voxels
		ASSERT_NE(box, nullptr) << key;
		box->setValue(32);
	}
	Properties configuration;
	panel->algorithm()->configuration(&configuration);
	int width = 0, slices = 0;
	EXPECT_TRUE(configuration.param("VolumeDescriptor/width", width));
	EXPECT_TRUE(configuration.param("VolumeDescriptor/slices", slices));
	EXPECT_EQ(width, 32);
	EXPECT_EQ(slices, 32);
	std::string solver;
	configuration.param("solver", solver);
	EXPECT_EQ(solver, "FDK");

	std::filesystem::create_directories(kReconstructionPanelTestScreens);
	QTest::qWait(100); // layouts settle in the event loop
	EXPECT_TRUE(panel->grab().save(QString::fromStdString(kReconstructionPanelTestScreens + "/reconstruction-panel.png")));

	const int before = window->dataModel()->size();
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(panel->algorithm()->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	ASSERT_EQ(window->dataModel()->size(), before + 1);
	Data* volume = window->dataModel()->dataAt(before);
	const std::string saved = folder + "/gui-reconstruction.ost";
	ASSERT_TRUE(window->saveFile(QString::fromStdString(saved), {volume})) << window->lastError().toStdString();

	int code = 0;
	const std::string out = shell(kReconstructionPanelTestBin + "/ostrelan compare " + folder + "/phantom.ost " + saved, code);
	ASSERT_EQ(code, 0) << out;
	// "without a 2-voxel band at edges: N voxels, RMSE r, max m", as the main job's test reads it.
	const size_t at = out.find("without a 2-voxel band at edges:");
	ASSERT_NE(at, std::string::npos) << out;
	const std::string line = out.substr(at, out.find('\n', at) - at);
	RecordProperty("error", line);
	EXPECT_LT(std::stod(line.substr(line.find("RMSE ") + 5)), 0.015) << line;
	EXPECT_LT(std::stod(line.substr(line.find("max ") + 4)), 0.1) << line;
}

// ostrelan-gui on a private X server with the reconstruction opened on the scan: the panel shows in the
// controller area, which the empty window's does not.
TEST_F(PluginPanels, OstrelanGuiOpensTheReconstructionPanelFromTheCommandLine)
{
	if (!std::filesystem::exists(kReconstructionPanelTestBin + "/ostrelan-gui"))
		GTEST_SKIP() << "build the target ostrelan-gui";
	if (!XvfbServer::available())
		GTEST_SKIP() << XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	window.reset();
	std::filesystem::create_directories(kReconstructionPanelTestScreens);
	XvfbServer server;
	ASSERT_FALSE(server.display().empty()) << server.error();
	const std::string empty = folder + "/empty.png";
	const std::string shot = kReconstructionPanelTestScreens + "/ostrelan-gui-reconstruction.png";
	std::filesystem::remove(shot);
	ASSERT_EQ(server.run(kReconstructionPanelTestBin + "/ostrelan-gui -platform xcb --screenshot " + empty + " >" + folder + "/empty.log 2>&1"), 0);
	auto logText = [&](const std::string& name) { return Ostrelan::TestSupport::readFile(folder + "/" + name); };
	ASSERT_EQ(server.run(kReconstructionPanelTestBin + "/ostrelan-gui -platform xcb " + folder + "/projections.ost --open CT.Reconstruction --screenshot " +
						 shot + " >" + folder + "/open.log 2>&1"),
			  0)
		<< logText("open.log");
	const QImage a(QString::fromStdString(empty)), b(QString::fromStdString(shot));
	ASSERT_FALSE(a.isNull());
	ASSERT_FALSE(b.isNull());
	ASSERT_EQ(a.size(), b.size());
	const std::set<QRgb> colours = GuiTest::coloursOf(b);
	EXPECT_GT(colours.size(), 20u);
	// The controller area is the right dock of the 1100-pixel window: empty in one, the panel in the other.
	const QRect controllers(600, 40, 480, 300);
	int differing = 0;
	for (int y = controllers.top(); y <= controllers.bottom(); ++y)
		for (int x = controllers.left(); x <= controllers.right(); ++x)
			differing += a.pixel(x, y) != b.pixel(x, y);
	EXPECT_GT(differing, 3000);
	const std::string text = logText("open.log");
	EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
}

// Every catalogue entry that the selection enables opens in a panel (its own or the generic one) and
// closes again, for no data, the scan, the phantom and both.
TEST_F(PluginPanels, EveryEnabledCatalogueEntryOpensInAPanel)
{
	ASSERT_TRUE(window->openFile(QString::fromStdString(folder + "/phantom.ost"))) << window->lastError().toStdString();
	ASSERT_EQ(window->dataModel()->size(), 2);
	Data* scan = window->dataModel()->dataAt(0);
	Data* phantom = window->dataModel()->dataAt(1);
	// Two frames of the scan are enough to open every panel; the grid correction builds its 1024² frames
	// as it opens, seconds per frame in this build.
	auto* frames = dynamic_cast<SharedImageSet*>(scan);
	ASSERT_NE(frames, nullptr);
	frames->remove(2, frames->size() - 2);
	int opened = 0;
	for (const std::vector<Data*>& selection :
		 {std::vector<Data*>{}, std::vector<Data*>{scan}, std::vector<Data*>{phantom}, std::vector<Data*>{scan, phantom}})
	{
		window->selectData(selection);
		for (QAction* action : window->algorithmActions())
		{
			const std::string id = action->data().toString().toStdString();
			if (!action->isEnabled() || id.rfind("CT.", 0) != 0)
				continue;
			SCOPED_TRACE(id + " on " + std::to_string(selection.size()) + " object(s)");
			action->trigger();
			AlgorithmController* panel = window->findController(id);
			ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
			EXPECT_NE(panel->widget(), nullptr);
			EXPECT_TRUE(window->closeAlgorithm(panel->algorithm()));
			EXPECT_EQ(window->dataModel()->size(), 2) << "opening a panel adds no data";
			++opened;
		}
	}
	EXPECT_GT(opened, 10);
}
