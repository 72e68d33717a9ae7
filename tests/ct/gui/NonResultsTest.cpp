// Runs and refusals that leave nothing behind say why, from the panel as a person meets them: the
// simulation on a phantom with its default settings, the geometry panel on legacy projections (its Compute
// and its greyed plot switch), and the marker calibration refused on line integrals. A self-calibration
// cancelled after its inner reconstruction finished leaves nothing behind either. What a successful or
// refused run tells besides "finished" (where a file went, a warning, a rewritten setting, what to do), and
// how panels and their plots are told apart by name.

#include "ct/data/ConeBeamMetadata.h"
#include "ct/gui/AlgorithmReconstructionDecoratorController.h"
#include "ct/gui/ReconstructionAlgorithmController.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "ct/registration/GeometrySelfCalibration.h"
#include "ct/simulation/SheppLogan.h"

// After the plug-in headers: the fixture names the host's Utils inside the CT namespace.
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/gui/PhantomInWindow.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "host/core/Filesystem.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"
#include "host/lib/Algorithm.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MemImage.h"
#include "host/lib/Optimizer.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <QAction>
#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Ostrelan;

namespace
{
	class NonResults : public testing::Test
	{
	protected:
		void SetUp() override
		{
			CT::PluginTest::ensurePlugin();
			window = std::make_unique<MainWindowBase>();
			window->resize(900, 700);
			window->createAlgorithmMenus();
		}
		void TearDown() override { window.reset(); }

		QString status() const { return window->statusBar()->currentMessage(); }
		/// The log dock's text once the queued records have arrived.
		QString logText() const
		{
			QCoreApplication::processEvents();
			return window->logView()->toPlainText();
		}
		QAction* action(const QString& id) const
		{
			for (QAction* a : window->algorithmActions())
				if (a->data().toString() == id)
					return a;
			return nullptr;
		}

		std::unique_ptr<MainWindowBase> window;
	};
}

// The simulation opened on a small phantom and run with the panel's own settings: either its projections
// join the data list, each run's under a name of its own, or the status bar and the log say why none came.
TEST_F(NonResults, SimulationWithItsDefaultsAddsProjectionsOrSaysWhy)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	SharedImageSet* volume = GuiTest::addSelectedPhantom(*window, 24, "phantom");
	ASSERT_NE(volume, nullptr);
	AlgorithmController* panel = window->openAlgorithm("CT.ConeBeamSimulation");
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	auto* widget = dynamic_cast<QWidget*>(panel);
	ASSERT_NE(widget, nullptr);
	auto* compute = widget->findChild<QPushButton*>("pushButtonCompute");
	ASSERT_NE(compute, nullptr);
	QTest::mouseClick(compute, Qt::LeftButton);
	if (window->dataModel()->size() == 2)
	{
		// A second run's projections (a few small frames, for speed) join under a name of their own.
		for (const char* name : {"spinBoxWidth", "spinBoxHeight", "spinBoxFrames"})
			if (auto* box = widget->findChild<QSpinBox*>(name))
				box->setValue(box->minimum() > 4 ? box->minimum() : 4);
		QTest::mouseClick(compute, Qt::LeftButton);
		ASSERT_EQ(window->dataModel()->size(), 3) << status().toStdString();
		const DataModel& model = *window->dataModel();
		EXPECT_NE(model.nameOf(model.dataAt(1)), model.nameOf(model.dataAt(2)));
		EXPECT_EQ(model.nameOf(model.dataAt(2)), model.nameOf(model.dataAt(1)) + " 2");
		return;
	}
	EXPECT_FALSE(status().endsWith("finished")) << status().toStdString();
	EXPECT_TRUE(status().contains("added nothing") || status().contains("did not succeed")) << status().toStdString();
	EXPECT_TRUE(logText().contains("Cone-beam Simulation")) << logText().toStdString();
}

// The geometry algorithm computes nothing by itself: its panel offers no Compute that could only report a
// failure; its plot switch is greyed on legacy projections and the panel says why and what to do.
TEST_F(NonResults, GeometryPanelHasNoComputeAndItsGreyedPlotSwitchGivesItsReason)
{
	std::unique_ptr<SharedImageSet> set = CT::TestSets::makeProjections(4);
	SharedImageSet* projections = set.get();
	window->dataModel()->add(std::move(set), "projections");
	window->selectData({projections});
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(window->openAlgorithm("CT.ConeBeamGeometryAlgorithm"));
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

	EXPECT_EQ(panel->computeButton(), nullptr);
	EXPECT_FALSE(logText().contains("[error]")) << logText().toStdString();

	QWidget* plot = panel->editorOf("plotGeometry");
	ASSERT_NE(plot, nullptr);
	EXPECT_FALSE(plot->isEnabled());
	EXPECT_TRUE(plot->toolTip().contains("modern")) << plot->toolTip().toStdString();
	auto* why = panel->findChild<QLabel*>("plotUnavailable");
	ASSERT_NE(why, nullptr);
	EXPECT_TRUE(why->isVisible());
	EXPECT_EQ(why->text(), plot->toolTip());
}

// Line integrals (no air value) are refused by the marker calibration: the refusal and the greyed menu entry
// both say that raw intensities with "i0" are needed; with nothing selected they say so too.
TEST_F(NonResults, RefusalsAndGreyedEntriesNameTheDataTheyNeed)
{
	std::unique_ptr<SharedImageSet> set = CT::TestSets::makeProjections(3);
	CT::ConeBeamMetadata::get(*set).p_i0 = 0.0;
	SharedImageSet* projections = set.get();
	window->dataModel()->add(std::move(set), "line integrals");
	window->selectData({projections});
	QAction* calibration = action("CT.ConeBeamCalibration");
	ASSERT_NE(calibration, nullptr);
	EXPECT_FALSE(calibration->isEnabled());
	EXPECT_TRUE(calibration->toolTip().contains("\"i0\"")) << calibration->toolTip().toStdString();
	EXPECT_TRUE(calibration->toolTip().contains("line integrals")) << calibration->toolTip().toStdString();

	EXPECT_EQ(window->openAlgorithm("CT.ConeBeamCalibration"), nullptr);
	EXPECT_TRUE(window->lastError().startsWith("Cannot open Cone-beam Calibration on the selected data: it needs"))
		<< window->lastError().toStdString();
	EXPECT_TRUE(window->lastError().contains("raw intensities with an air value \"i0\""));
	EXPECT_TRUE(window->lastError().contains("X-ray set of 2-D frames")) << window->lastError().toStdString();
	EXPECT_EQ(status(), window->lastError());

	window->selectData({});
	EXPECT_EQ(window->openAlgorithm("CT.Reconstruction"), nullptr);
	EXPECT_TRUE(window->lastError().contains("cone-beam projection set")) << window->lastError().toStdString();
	EXPECT_TRUE(window->lastError().contains("nothing is selected"));
	QAction* simulation = action("CT.ConeBeamSimulation");
	ASSERT_NE(simulation, nullptr);
	EXPECT_TRUE(simulation->toolTip().contains("one CT volume")) << simulation->toolTip().toStdString();
	// An enabled entry's tip is its name, not a complaint.
	window->selectData({projections});
	QAction* reconstruction = action("CT.Reconstruction");
	ASSERT_NE(reconstruction, nullptr);
	EXPECT_TRUE(reconstruction->isEnabled());
	EXPECT_EQ(reconstruction->toolTip(), reconstruction->text());
}

// An output that comes without a name of its own joins the Data list under the name of the menu entry
// that made it, not as an empty row nobody can find.
TEST_F(NonResults, AnOutputWithoutANameIsListedUnderItsStepsName)
{
	AlgorithmController* opened = window->openAlgorithm("CT.SheppLogan");
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(opened);
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	auto* phantom = dynamic_cast<CT::SheppLogan*>(panel->algorithm());
	ASSERT_NE(phantom, nullptr);
	phantom->setParameters(0, PixelType::Float, 16, 32.0, 1.0, 16);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(phantom->status(), Algorithm::Success) << status().toStdString();
	ASSERT_EQ(window->dataModel()->size(), 1);
	Data* volume = window->dataModel()->dataAt(0);
	EXPECT_EQ(window->dataModel()->nameOf(volume), "Shepp-Logan Phantom");
	EXPECT_EQ(window->dataModel()->data(window->dataModel()->index(0, 0)).toString(), "Shepp-Logan Phantom");
}

// What a successful or refused run tells the person at the window besides "finished": where a file went,
// a log conversion of frames the scan marks as line integrals, a setting the run rewrote, and what to do
// when Auto Focus meets projections switched to the modern geometry.

namespace
{
	class RunReports : public testing::Test
	{
	protected:
		void SetUp() override
		{
			CT::PluginTest::ensurePlugin();
			window = std::make_unique<MainWindowBase>();
			window->resize(900, 700);
		}
		void TearDown() override { window.reset(); }

		QString status() const { return window->statusBar()->currentMessage(); }
		QString logText() const
		{
			QCoreApplication::processEvents();
			return window->logView()->toPlainText();
		}
		/// Adds the set, selects it and opens the algorithm on it.
		DefaultAlgorithmController* open(std::unique_ptr<SharedImageSet> set, const char* id)
		{
			SharedImageSet* raw = set.get();
			window->dataModel()->add(std::move(set), "projections");
			window->selectData({raw});
			return dynamic_cast<DefaultAlgorithmController*>(window->openAlgorithm(id));
		}
		/// The matrices panel opened on three frames of a legacy geometry, set to save into `folder`.
		CT::ProjectionMatrixIoAlgorithm* openMatrixSave(const QTemporaryDir& folder, DefaultAlgorithmController*& panel)
		{
			std::unique_ptr<SharedImageSet> set = CT::TestSets::makeProjections(3);
			CT::ConeBeamMetadata::get(*set).geometry() = CT::TestSets::legacyGeometry(8.0, 6.0, true);
			panel = open(std::move(set), "CT.ProjectionMatrixIoAlgorithm");
			auto* io = panel ? dynamic_cast<CT::ProjectionMatrixIoAlgorithm*>(panel->algorithm()) : nullptr;
			if (io)
			{
				io->p_mode = CT::ProjectionMatrixIoAlgorithm::Save;
				io->p_path = Filesystem::Path(folder.path().toStdString());
			}
			return io;
		}

		std::unique_ptr<MainWindowBase> window;
	};

	/// Three float frames whose values rise from 0 to 2.5 across each frame.
	std::unique_ptr<SharedImageSet> rampProjections()
	{
		std::unique_ptr<SharedImageSet> set = CT::TestSets::makeProjections(3, 6, 4);
		for (int f = 0; f < set->size(); ++f)
		{
			float* pixels = static_cast<float*>(set->mem(f)->data());
			for (int i = 0; i < 24; ++i)
				pixels[i] = 2.5f * float(i) / 23.0f;
			set->get(f)->setDirtyMem();
		}
		return set;
	}
}

// Saving matrices writes a file and adds no data: the status bar and the log name the file, and no
// warning says that nothing was added.
TEST_F(RunReports, ASavedMatrixFileIsNamedWhereItWent)
{
	QTemporaryDir folder;
	ASSERT_TRUE(folder.isValid());
	DefaultAlgorithmController* panel = nullptr;
	CT::ProjectionMatrixIoAlgorithm* io = openMatrixSave(folder, panel);
	ASSERT_NE(io, nullptr) << window->lastError().toStdString();
	ASSERT_NE(panel->computeButton(), nullptr);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(io->status(), Algorithm::Success) << status().toStdString();
	const QString file = folder.path() + "/P_CV.txt";
	EXPECT_TRUE(QFileInfo::exists(file));
	EXPECT_TRUE(status().contains(file)) << status().toStdString();
	EXPECT_FALSE(status().contains("added nothing")) << status().toStdString();
	EXPECT_TRUE(logText().contains(file)) << logText().toStdString();
	EXPECT_FALSE(logText().contains("[warning]")) << logText().toStdString();
	EXPECT_EQ(window->dataModel()->size(), 1);
}

// A save that warns (iso-matrices of a legacy geometry leave its per-frame motion out): the status bar
// quotes the warning and names the file in one sentence, not a full stop followed by ": ".
TEST_F(RunReports, AWarningAndTheSavedFileReadAsOneSentence)
{
	QTemporaryDir folder;
	ASSERT_TRUE(folder.isValid());
	DefaultAlgorithmController* panel = nullptr;
	CT::ProjectionMatrixIoAlgorithm* io = openMatrixSave(folder, panel);
	ASSERT_NE(io, nullptr) << window->lastError().toStdString();
	io->p_matrixFormat = CT::ProjectionMatrixIoAlgorithm::IsoMatrices;
	ASSERT_NE(panel->computeButton(), nullptr);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(io->status(), Algorithm::Success) << status().toStdString();
	const QString file = folder.path() + "/IsoMatrices.txt";
	EXPECT_TRUE(QFileInfo::exists(file));
	EXPECT_TRUE(status().contains("finished with a warning: Per-frame additional motion has \"not\" been included in the saved "
								  "iso-matrices; saved the matrices to " + file))
		<< status().toStdString();
	EXPECT_FALSE(status().contains(".:")) << status().toStdString();
	EXPECT_EQ(window->dataModel()->size(), 1);
}

// The pre-processing with its defaults (log conversion, the range taken from the frames): on frames the
// scan marks as line integrals ("i0" 0) the run warns, in the log and the status bar, that it takes their
// logarithm again; frames with an air value, or a run without the log conversion, get no such warning.
// The air value that the range rewrote is reported; line integrals that are not log-converted keep their
// values, so no range is taken from them and nothing is rewritten.
TEST_F(RunReports, ALogConversionOfLineIntegralsIsWarnedAboutAndARewrittenSettingReported)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	struct Case
	{
		const char* name;
		double i0;
		bool logConversion;
		bool warned;
		bool rangeTaken;
	};
	const Case cases[] = {
		{"line integrals", 0.0, true, true, true},
		{"intensities with an air value", 4.0, true, false, true},
		{"line integrals without log conversion", 0.0, false, false, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		window = std::make_unique<MainWindowBase>();
		std::unique_ptr<SharedImageSet> set = rampProjections();
		CT::ConeBeamMetadata::get(*set).p_i0 = c.i0;
		DefaultAlgorithmController* panel = open(std::move(set), "CT.ProjectionPreProcessing");
		ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
		Properties settings;
		panel->algorithm()->configuration(&settings);
		settings.setParam("performLogConversion", c.logConversion);
		panel->algorithm()->configure(&settings);
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		ASSERT_EQ(panel->algorithm()->status(), Algorithm::Success) << status().toStdString();
		EXPECT_EQ(status().contains("marked as line integrals"), c.warned) << status().toStdString();
		EXPECT_EQ(logText().count("marked as line integrals"), c.warned ? 1 : 0) << logText().toStdString();
		EXPECT_EQ(status().contains("the run changed airVal from 1 to 2.5", Qt::CaseInsensitive), c.rangeTaken) << status().toStdString();
		EXPECT_EQ(logText().contains("the run changed airVal from 1 to 2.5"), c.rangeTaken) << logText().toStdString();
	}
}

// Auto Focus on projections switched to the modern geometry (a switch without a way back) refuses, and
// its refusal says what to do instead of only what is wrong.
TEST_F(RunReports, AutoFocusOnModernGeometrySaysWhatToDo)
{
	DefaultAlgorithmController* panel = open(CT::TestSets::makeModernProjections(4), "CT.AutoFocusMotionCompensationAlgorithm");
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	QPushButton* compute = nullptr;
	for (QPushButton* button : panel->findChildren<QPushButton*>())
		if (button->text() == "Compute")
			compute = button;
	ASSERT_NE(compute, nullptr);
	QTest::mouseClick(compute, Qt::LeftButton);
	EXPECT_NE(panel->algorithm()->status(), Algorithm::Success);
	EXPECT_TRUE(status().contains("legacy-geometry mode")) << status().toStdString();
	EXPECT_TRUE(status().contains("open the projections again")) << status().toStdString();
}

// Panels and what they put in the display are told apart by their names: the cost plot carries its panel's
// name as its title, also when it joins the display after the panel opened, and the reconstruction
// sub-panel of a second decorator panel carries that panel's number.

namespace
{
	class PanelNames : public testing::Test
	{
	protected:
		void SetUp() override
		{
			CT::PluginTest::ensurePlugin();
			window = std::make_unique<MainWindowBase>();
			window->resize(900, 700);
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
			CT::ScanFixture::CircularScan scan;
			scan.frames = 6;
			scan.width = scan.height = 16;
			auto set = scan.makeProjections(PixelType::Float, false, [](int, size_t) { return 0.0; });
			SharedImageSet* raw = set.get();
			window->dataModel()->add(std::move(set), "scan");
			window->selectData({raw});
		}
		void TearDown() override { window.reset(); }

		std::unique_ptr<MainWindowBase> window;
	};
}

// Two reconstruction panels whose solver is switched to an iterative one after they opened: each cost plot
// shows in the display titled with its own panel's name.
TEST_F(PanelNames, ACostPlotShownLaterIsTitledWithItsPanelsName)
{
	for (int k = 0; k < 2; ++k)
	{
		auto* panel = dynamic_cast<CT::ReconstructionAlgorithmController*>(window->openAlgorithm("CT.Reconstruction"));
		ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
		panel->reconstructionAlgorithm()->p_solver = std::string("SART");
		QTest::qWait(50);
		ASSERT_NE(panel->costPlot(), nullptr);
		ASSERT_TRUE(panel->costPlot()->isVisible());
		EXPECT_EQ(panel->costPlot()->view()->title(), panel->title());
	}
	EXPECT_EQ(window->display()->plotWidgets().size(), 2u);
}

// The second of two decorator panels is numbered, and so is its reconstruction sub-panel.
TEST_F(PanelNames, TheSubPanelOfASecondPanelIsNumberedLikeIt)
{
	auto* first = dynamic_cast<CT::AlgorithmReconstructionDecoratorController*>(window->openAlgorithm("CT.BeamHardeningCompensation"));
	ASSERT_NE(first, nullptr) << window->lastError().toStdString();
	auto* second = dynamic_cast<CT::AlgorithmReconstructionDecoratorController*>(window->openAlgorithm("CT.BeamHardeningCompensation"));
	ASSERT_NE(second, nullptr) << window->lastError().toStdString();
	ASSERT_NE(first->reconstructionPanel(), nullptr);
	ASSERT_NE(second->reconstructionPanel(), nullptr);
	EXPECT_EQ(second->title(), first->title() + " 2");
	EXPECT_EQ(first->reconstructionPanel()->title(), first->title() + " - Reconstruction");
	EXPECT_EQ(second->reconstructionPanel()->title(), second->title() + " - Reconstruction");
}

namespace Fx = Ostrelan::CT::RegistrationFixture;

namespace
{
	/// Evaluates the cost at the start point once (one reconstruction), then, when `hold`, waits for the
	/// window's Cancel (at most 20 s) as a long search would.
	class OneEvaluation : public Optimizer
	{
	public:
		OneEvaluation(int n, const GuiProgress* progress, bool hold)
			: Optimizer(n)
			, m_progress(progress)
			, m_hold(hold)
		{
			// One parameter searched: the samples and probes around the search stay few.
			std::vector<bool> only(size_t(n), false);
			only[9] = true;
			setSelection(only);
		}
		double execute(double* x) override
		{
			const double value = evaluateCost(x);
			evaluated = true;
			const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
			while (m_hold && !m_progress->wasCanceled() && std::chrono::steady_clock::now() < until)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			return value;
		}
		std::atomic<bool> evaluated{false};

	private:
		const GuiProgress* m_progress;
		bool m_hold;
	};
}

// The volume of a reconstruction that another algorithm runs as one of its steps: the self-calibration on
// four shots, its search held until the user cancels once one reconstruction of its cost has finished,
// adds nothing and keeps the selection; a run that succeeds adds its volume under the name of what made it.
TEST(DecoratorResults, ACancelledSelfCalibrationAddsNothingAndASuccessfulOneNamesItsVolumeAfterItself)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	CT::PluginTest::ensurePlugin();
	MainWindowBase window;
	window.resize(900, 700);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	auto s = Fx::makeShots(4, 360.0);
	SharedImageSet* shots = s.get();
	window.dataModel()->add(std::move(s), "shots");
	window.selectData({shots});
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.openAlgorithm("CT.GeometrySelfCalibration"));
	ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
	auto* algorithm = dynamic_cast<CT::GeometrySelfCalibration*>(panel->algorithm());
	ASSERT_NE(algorithm, nullptr);
	CT::ReconstructionAlgorithm& inner = *algorithm->getReconAlgorithm();
	ImageDescriptorWorld grid = inner.volumeDescriptor();
	grid.setDimensions(Eigen::Vector3i::Constant(16), true);
	inner.setVolumeDescriptor(grid, true);
	QPushButton* compute = nullptr;
	for (QPushButton* button : panel->findChildren<QPushButton*>())
		if (button->text() == "Compute")
			compute = button;
	ASSERT_NE(compute, nullptr);
	const int rows = window.dataModel()->size();

	// Cancel once the first reconstruction of the search has finished.
	auto held = std::make_shared<OneEvaluation>(17, window.progress(), true);
	algorithm->setOptimizer(held);
	QTimer poll;
	poll.setInterval(10);
	QObject::connect(&poll, &QTimer::timeout, [&]() {
		if (held->evaluated && window.runningAlgorithm())
		{
			poll.stop();
			QTest::mouseClick(window.progress()->cancelButton(), Qt::LeftButton);
		}
	});
	poll.start();
	QTest::mouseClick(compute, Qt::LeftButton);
	poll.stop();
	ASSERT_TRUE(held->evaluated) << "the search ended before its first reconstruction";
	EXPECT_EQ(algorithm->status(), Algorithm::Cancelled) << window.statusBar()->currentMessage().toStdString();
	EXPECT_EQ(window.dataModel()->size(), rows) << "the cancelled run added \"" << window.dataModel()->nameOf(window.dataModel()->dataAt(rows))
												<< "\"";
	EXPECT_EQ(window.selectedData(), std::vector<Data*>{shots}) << "the selection moved";

	// A run that succeeds: its reconstruction's volume is named after the self-calibration.
	algorithm->setOptimizer(std::make_shared<OneEvaluation>(17, window.progress(), false));
	QTest::mouseClick(compute, Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window.statusBar()->currentMessage().toStdString();
	std::vector<std::string> added;
	for (int row = rows; row < window.dataModel()->size(); ++row)
		added.push_back(window.dataModel()->nameOf(window.dataModel()->dataAt(row)));
	ASSERT_FALSE(added.empty());
	EXPECT_EQ(added.front(), "Geometry Self-calibration - Reconstruction");
	for (const std::string& name : added)
		EXPECT_NE(name.rfind("Reconstruction", 0), 0u) << "a row named as a reconstruction's own: " << name;
	window.closeAlgorithm(algorithm);
}
