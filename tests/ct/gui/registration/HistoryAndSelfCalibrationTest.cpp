// The registration history table model on an X-ray registration of the shared fixture, and the
// self-calibration panel (its two buttons, runs straight to the algorithm, reset after several runs, reset
// on an empty set).

#include "ct/gui/registration/GeometrySelfCalibrationController.h"
#include "ct/gui/registration/HistoryEntryTableModel.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "ct/registration/GeometrySelfCalibration.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationHistoryEntry.h"

// After the plug-in headers: the fixture names the host's Utils inside the CT namespace.
#include "tests/ct/registration/RegistrationFixture.h"
#include "tests/ct/gui/RunWatch.h"
#include "tests/ct/gui/OneTrial.h"
#include "tests/ct/gui/PluginSuite.h"

#include "host/core/Log.h"
#include "host/gui/DataModel.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Optimizer.h"
#include "host/lib/SharedImageSet.h"

#include <QHeaderView>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Fx = Ostrelan::CT::RegistrationFixture;
using Phase = XRay2D3DRegistrationHistoryEntry::ComputationPhase;

namespace
{
	class HistoryTable : public testing::Test
	{
	protected:
		void SetUp() override
		{
			volume = Fx::makeVolume();
			shots = Fx::makeShots(2, 90.0);
			reg = std::make_unique<XRay2D3DRegistrationAlgorithm>(*shots, *volume);
		}
		ConeBeamGeometry& geometry() { return ConeBeamMetadata::get(*shots).geometry(); }

		std::unique_ptr<SharedImageSet> volume;
		std::unique_ptr<SharedImageSet> shots;
		std::unique_ptr<XRay2D3DRegistrationAlgorithm> reg;
	};
}

// Headers, cells and the roles the model answers; an empty history has no rows and still three titles.
TEST_F(HistoryTable, CellsHeadersAndAnEmptyHistory)
{
	reg->saveCurrentConfigurationToHistory(Phase::Initialization, "first guess");
	reg->saveCurrentConfigurationToHistory(Phase::Optimized, "");
	reg->saveCurrentConfigurationToHistory(Phase::Optimized, "");
	reg->history()[2].p_computationPhase = Phase(0);
	reg->history()[3].p_computationPhase = Phase(4);
	internal::HistoryEntryTableModel model(reg.get());
	ASSERT_EQ(model.rowCount(), 4);
	EXPECT_EQ(model.columnCount(), 3);
	const std::vector<std::vector<QString>> expected = {
		{"1", "Original", ""},
		{"2", "Initialization", "first guess"},
		{"3", "Unknown ", ""},
		{"4", "Unknown ", ""},
	};
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 3; ++c)
			EXPECT_EQ(model.data(model.index(r, c)).toString(), expected[size_t(r)][size_t(c)]) << r << "," << c;
	EXPECT_EQ(model.data(model.index(0, 0)).typeId(), QMetaType::Int);
	EXPECT_FALSE(model.data(model.index(1, 2), Qt::EditRole).isValid());
	EXPECT_FALSE(model.data(model.index(1, 3)).isValid());
	EXPECT_FALSE(model.data(QModelIndex()).isValid());
	EXPECT_EQ(model.flags(model.index(0, 2)) & Qt::ItemIsEditable, Qt::ItemIsEditable);
	EXPECT_EQ(model.flags(model.index(0, 1)) & Qt::ItemIsEditable, Qt::NoItemFlags);

	reg->history().clear();
	model.reset();
	EXPECT_EQ(model.rowCount(), 0);
	const std::vector<QString> titles = {"ID", "Computation Phase", "Comment"};
	for (int c = 0; c < 3; ++c)
		EXPECT_EQ(model.headerData(c, Qt::Horizontal).toString(), titles[size_t(c)]);
	EXPECT_EQ(model.headerData(7, Qt::Horizontal).toString(), "Comment");
	EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
	EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::EditRole).isValid());
}

// Editing the comment: the entry announces a change only when the text differs, the model announces the
// edited cell every time; other columns and roles are refused.
TEST_F(HistoryTable, EditingTheComment)
{
	internal::HistoryEntryTableModel model(reg.get());
	XRay2D3DRegistrationHistoryEntry& entry = reg->history()[0];
	int entrySignals = 0;
	SignalReceiver receiver;
	entry.p_comment.signalValueChanged.connect(&receiver, [&] { ++entrySignals; });
	QSignalSpy cells(&model, &QAbstractItemModel::dataChanged);

	EXPECT_TRUE(model.setData(model.index(0, 2), "aligned", Qt::EditRole));
	EXPECT_EQ(entry.comment(), "aligned");
	EXPECT_EQ(entrySignals, 1);
	EXPECT_EQ(cells.count(), 1);
	EXPECT_TRUE(model.setData(model.index(0, 2), "aligned", Qt::EditRole));
	EXPECT_EQ(entrySignals, 1) << "an unchanged comment announces nothing";
	EXPECT_EQ(cells.count(), 2);
	EXPECT_EQ(cells.last().at(0).value<QModelIndex>(), model.index(0, 2));

	EXPECT_FALSE(model.setData(model.index(0, 0), 7, Qt::EditRole));
	EXPECT_FALSE(model.setData(model.index(0, 2), "x", Qt::DisplayRole));
	EXPECT_FALSE(model.setData(QModelIndex(), "x", Qt::EditRole));
	EXPECT_EQ(entry.comment(), "aligned");
	EXPECT_EQ(entry.id(), 1);
	EXPECT_EQ(cells.count(), 2);
}

// Selecting one cell of row 2 in a table view restores the entry of row 2 by its id; the ids are out of
// row order, so restoring "entry number 2" would bring back another geometry.
TEST_F(HistoryTable, SelectingACellRestoresItsEntryById)
{
	ConeBeamGeometry& g = geometry();
	const double values[3] = {10.0, 20.0, 30.0};
	reg->history().clear();
	for (double v : values)
	{
		g.m_pars[9] = v;
		reg->saveCurrentConfigurationToHistory(Phase::Optimized, "");
	}
	reg->history()[0].p_id = 2;
	reg->history()[1].p_id = 0;
	reg->history()[2].p_id = 1;
	g.m_pars[9] = 99.0;

	internal::HistoryEntryTableModel model(reg.get());
	QTableView table;
	table.setModel(&model);
	table.horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
	table.setSelectionBehavior(QAbstractItemView::SelectItems);
	table.setSelectionMode(QAbstractItemView::SingleSelection);
	QObject::connect(table.selectionModel(), &QItemSelectionModel::selectionChanged, &model,
					 [&model](const QItemSelection& selected) { model.restoreSelected(selected); });
	table.resize(400, 200);
	table.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
	EXPECT_EQ(model.entryId(2), 1);

	QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, table.visualRect(model.index(2, 1)).center());
	EXPECT_DOUBLE_EQ(g.m_pars[9], 30.0);
	QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, table.visualRect(model.index(0, 0)).center());
	EXPECT_DOUBLE_EQ(g.m_pars[9], 10.0);

	// Several cells or only a deselection restore nothing.
	g.m_pars[9] = 99.0;
	QItemSelection two(model.index(1, 0), model.index(1, 1));
	EXPECT_FALSE(model.restoreSelected(two));
	EXPECT_FALSE(model.restoreSelected(QItemSelection()));
	EXPECT_DOUBLE_EQ(g.m_pars[9], 99.0);
}

namespace
{
	using GuiTest::OneTrial;

	/// A search that takes long: it holds until the window's Cancel was pressed (at most 3 s) and learns
	/// nothing.
	class HoldUntilCancel : public Optimizer
	{
	public:
		HoldUntilCancel(int n, const GuiProgress* progress)
			: Optimizer(n)
			, m_progress(progress)
		{
		}
		double execute(double*) override
		{
			const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
			while (!m_progress->wasCanceled() && std::chrono::steady_clock::now() < until)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			return std::nan("");
		}

	private:
		const GuiProgress* m_progress;
	};

	class SelfCalibrationPanel : public PluginTest::PluginSuite
	{
	};
}

// "Compute" and "Reset geometry" follow the generic parameters in that order; two runs change the geometry
// straight through the algorithm (no history entry), "Reset geometry" brings back the geometry of creation.
TEST_F(SelfCalibrationPanel, ComputeTwiceThenResetBringsBackTheGeometryOfCreation)
{
	ASSERT_TRUE(pluginError.empty()) << pluginError;
	MainWindowBase window;
	window.resize(900, 700);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	auto s = Fx::makeShots(4, 360.0);
	SharedImageSet* shots = s.get();
	window.dataModel()->add(std::move(s), "shots");
	window.selectData({shots});
	auto* panel = dynamic_cast<GeometrySelfCalibrationController*>(window.openAlgorithm("CT.GeometrySelfCalibration"));
	ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
	QPushButton* compute = panel->runButton();
	QPushButton* reset = panel->resetButton();
	ASSERT_NE(compute, nullptr);
	ASSERT_NE(reset, nullptr);
	EXPECT_EQ(compute->text(), "Compute");
	EXPECT_EQ(reset->text(), "Reset geometry");
	// One button per action: the generic Compute and the algorithm's own "Reset geometry" action button are
	// not there beside the panel's.
	std::map<QString, int> buttons;
	for (QPushButton* button : panel->findChildren<QPushButton*>())
		++buttons[button->text()];
	for (const auto& [text, count] : buttons)
		EXPECT_EQ(count, 1) << text.toStdString();
	EXPECT_EQ(panel->computeButton(), nullptr);
	const int at = panel->layout()->indexOf(compute);
	EXPECT_GE(at, 0);
	EXPECT_EQ(panel->layout()->indexOf(reset), at + 1);
	EXPECT_EQ(panel->layout()->count(), at + 2);

	auto* algorithm = dynamic_cast<GeometrySelfCalibration*>(panel->algorithm());
	ASSERT_NE(algorithm, nullptr);
	ReconstructionAlgorithm& inner = *algorithm->getReconAlgorithm();
	ImageDescriptorWorld grid = inner.volumeDescriptor();
	grid.setDimensions(Eigen::Vector3i::Constant(16), true);
	inner.setVolumeDescriptor(grid, true);
	ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
	const auto created = g.m_pars;
	const size_t history = window.history().size();

	auto trial = std::make_shared<OneTrial>(17);
	trial->point.assign(created.begin(), created.end());
	// Only the parameter the trial moves is searched. The algorithm samples the score coarsely before the
	// search and probes it around the result; a probe that scores better moves the result, so the geometry
	// ends on the trial's point or near it, never on the geometry of creation.
	std::vector<bool> only(17, false);
	only[9] = true;
	trial->setSelection(only);
	algorithm->setOptimizer(trial);
	for (double offset : {1.5, 3.0})
	{
		trial->point[9] = created[9] + offset;
		QTest::mouseClick(compute, Qt::LeftButton);
		ASSERT_EQ(algorithm->status(), Algorithm::Success) << window.statusBar()->currentMessage().toStdString();
		EXPECT_NE(g.m_pars[9], created[9]);
		EXPECT_NEAR(g.m_pars[9], created[9] + offset, 12.0) << "within the probe's reach of the trial's point";
	}
	EXPECT_EQ(window.history().size(), history);

	QTest::mouseClick(reset, Qt::LeftButton);
	EXPECT_EQ(g.m_pars, created);
	window.closeAlgorithm(algorithm);
}

// The search runs on a worker thread: the window's event loop keeps turning while it goes on (a timer on
// the GUI thread never stands still for long), and Cancel pressed in the middle ends it as cancelled
// with the geometry as it was and nothing added to the data list.
TEST_F(SelfCalibrationPanel, ComputeKeepsTheWindowLiveAndCancelEndsIt)
{
	ASSERT_TRUE(pluginError.empty()) << pluginError;
	MainWindowBase window;
	window.resize(900, 700);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	auto s = Fx::makeShots(4, 360.0);
	SharedImageSet* shots = s.get();
	window.dataModel()->add(std::move(s), "shots");
	window.selectData({shots});
	auto* panel = dynamic_cast<GeometrySelfCalibrationController*>(window.openAlgorithm("CT.GeometrySelfCalibration"));
	ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
	auto* algorithm = dynamic_cast<GeometrySelfCalibration*>(panel->algorithm());
	ASSERT_NE(algorithm, nullptr);
	algorithm->setOptimizer(std::make_shared<HoldUntilCancel>(17, window.progress()));
	const auto created = ConeBeamMetadata::get(*shots).geometry().m_pars;
	const int rows = window.dataModel()->size();
	const size_t history = window.history().size();
	QTest::qWait(50);

	GuiTest::RunWatch watch(window, 300);
	QTest::mouseClick(panel->runButton(), Qt::LeftButton);
	watch.stop();
	EXPECT_TRUE(watch.cancelPressed()) << "the run ended before Cancel could be pressed";
	// What the code controls, not the machine's speed: the work is off the GUI thread while its loop turns,
	// several times before the Cancel; a search on the GUI thread would freeze it for the whole hold.
	EXPECT_GE(watch.ticksWithWorkOffTheGuiThread(), 1) << "the work was not on a worker thread";
	EXPECT_GE(watch.ticksWithWorkOffTheGuiThread(), GuiTest::RunWatch::kTicksBeforeCancel)
		<< "the GUI thread's timer stood still while the work went on (longest pause " << watch.longestGapMs() << " ms)";
	EXPECT_EQ(algorithm->status(), Algorithm::Cancelled);
	EXPECT_TRUE(window.statusBar()->currentMessage().contains("cancelled")) << window.statusBar()->currentMessage().toStdString();
	EXPECT_EQ(ConeBeamMetadata::get(*shots).geometry().m_pars, created);
	EXPECT_EQ(window.dataModel()->size(), rows);
	EXPECT_EQ(window.history().size(), history);
	window.closeAlgorithm(algorithm);
}

// On a set without frames "Reset geometry" logs the algorithm's error and changes nothing.
TEST_F(SelfCalibrationPanel, ResetOnAnEmptySetLogsAndChangesNothing)
{
	ASSERT_TRUE(pluginError.empty()) << pluginError;
	SharedImageSet empty;
	CT::Utils::makeConeBeamData(empty);
	ConeBeamGeometry& g = ConeBeamMetadata::get(empty).geometry();
	g.m_pars[9] = 5.0;
	GeometrySelfCalibration algorithm(empty, nullptr);
	g.m_pars[9] = 7.0;
	const auto before = g.m_pars;
	GeometrySelfCalibrationController panel(&algorithm);
	panel.init();
	std::vector<Log::Record> errors;
	const int sink = Log::addSink([&](const Log::Record& r) {
		if (r.level >= 4)
			errors.push_back(r);
	});
	QTest::mouseClick(panel.resetButton(), Qt::LeftButton);
	Log::removeSink(sink);
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_EQ(errors[0].category, "CT:GeometrySelfCalibration");
	EXPECT_EQ(errors[0].text, "Invalid cone-beam data configuration");
	EXPECT_EQ(g.m_pars, before);
}
