// The main window: its data model, the controller area, opening and closing algorithms (panel before
// algorithm, algorithm before the data it was made on), native files and the log dock.

#include "tests/host/gui/GuiProbes.h"

#include "host/core/Log.h"
#include "host/file/OstrelanFile.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::GuiTest;

namespace
{
	// Runs a real main window on probe objects that write their own destruction into a shared
	// journal, so that the order of teardown can be compared as a list of strings. The probe
	// factory is registered before the window is made and removed after it is gone. Tests put data
	// into the window's model, select them, open "Probe.Algorithm" on the selection, and then look
	// at the journal, the signals and the status bar.
	class MainWindow : public testing::Test
	{
	protected:
		void SetUp() override
		{
			// The "A" comes back in the journal as "panel A destroyed", which tells panels made by
			// this factory from those a test builds itself under names such as "B".
			journal = m_probes.add(std::make_unique<ProbeControllerFactory>("A", true));
			window = std::make_unique<MainWindowBase>();
		}
		void TearDown() override
		{
			// Panels and algorithms still open came from the registered probes, so the window has
			// to close them before the probes are removed.
			window.reset();
			m_probes.remove();
		}

		// The model owns the object; the pointer returned is good only until the data are removed
		// or the window is closed.
		ProbeData* addProbe(const std::string& name)
		{
			auto data = std::make_unique<ProbeData>(name);
			ProbeData* raw = data.get();
			window->dataModel()->add(std::move(data));
			return raw;
		}

		Journal journal;
		std::unique_ptr<MainWindowBase> window;

	private:
		RegisteredProbes m_probes;
	};
}

TEST_F(MainWindow, AddInsertsOneRowWithTheNameAndGroup)
{
	DataModel& model = *window->dataModel();
	// Set up before the first add, so that its count covers both insertions and shows that the
	// null one signals nothing.
	QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
	auto first = std::make_unique<ProbeData>("own name");
	Data* raw = first.get();
	const QModelIndex index = model.add(std::move(first), "shown name", "file.ost");
	EXPECT_EQ(inserted.count(), 1);
	ASSERT_EQ(model.rowCount(), 1);
	EXPECT_EQ(index.row(), 0);
	EXPECT_EQ(model.data(model.index(0, 0)).toString(), "shown name");
	EXPECT_EQ(model.data(model.index(0, 1)).toString(), "file.ost");
	EXPECT_EQ(model.dataAt(0), raw);
	// DataRole carries the object's address as a number, so the pointer is converted before
	// comparing.
	EXPECT_EQ(quintptr(raw), model.data(model.index(0, 0), DataModel::DataRole).value<quintptr>());
	// Without a name the object's own name shows; null adds nothing.
	model.add(std::make_unique<ProbeData>("second"));
	EXPECT_EQ(model.data(model.index(1, 0)).toString(), "second");
	EXPECT_FALSE(model.add(nullptr).isValid());
	EXPECT_EQ(model.rowCount(), 2);
	EXPECT_EQ(inserted.count(), 2);
}

TEST_F(MainWindow, RemovalWarnsWhileTheObjectIsAliveAndUnknownDataChangeNothing)
{
	DataModel& model = *window->dataModel();
	ProbeData* a = addProbe("a");
	addProbe("b");
	std::vector<std::string> seen;
	QObject receiver; // ends the connection before `seen` goes
	QObject::connect(&model, &DataModel::dataAboutToBeRemoved, &receiver, [&](Data* data) {
		// The cast holds because this test puts nothing but ProbeData into the model.
		auto* probe = static_cast<ProbeData*>(data);
		// Whole, and still in the model.
		seen.push_back(probe->name() + (probe->alive ? " alive" : " dead") + (model.contains(data) ? " held" : " gone"));
	});
	QSignalSpy removedRows(&model, &QAbstractItemModel::rowsRemoved);
	ASSERT_TRUE(model.remove(a));
	// One entry means one warning, sent while the object was whole and still listed. The journal
	// then shows that remove() itself destroyed it.
	EXPECT_EQ(seen, std::vector<std::string>({"a alive held"}));
	EXPECT_EQ(*journal, std::vector<std::string>({"data a destroyed"}));
	EXPECT_EQ(removedRows.count(), 1);
	ASSERT_EQ(model.rowCount(), 1);
	// The remaining object has moved up from row 1 to row 0.
	EXPECT_EQ(model.data(model.index(0, 0)).toString(), "b");

	// Data the model does not hold (never added, or removed already): nothing happens.
	ProbeData stranger("stranger");
	// A new spy starts at zero, after the warning for "a". `removedRows` goes on from the earlier
	// removal, so it has to stay at 1.
	QSignalSpy warned(&model, &DataModel::dataAboutToBeRemoved);
	EXPECT_FALSE(model.remove(&stranger));
	EXPECT_FALSE(model.remove(nullptr));
	EXPECT_EQ(warned.count(), 0);
	EXPECT_EQ(removedRows.count(), 1);
	EXPECT_EQ(model.rowCount(), 1);
	EXPECT_TRUE(stranger.alive);
}

TEST_F(MainWindow, OpensAnAlgorithmOnTheSelectionAndClosesThePanelBeforeTheAlgorithm)
{
	// Nothing selected: the probe algorithm refuses, no panel.
	EXPECT_EQ(window->openAlgorithm("Probe.Algorithm"), nullptr);
	// indexOf() gives -1 for text that is not found, so anything else means the message names the
	// algorithm.
	EXPECT_NE(window->lastError().indexOf("Probe Algorithm"), -1) << window->lastError().toStdString();
	EXPECT_NE(window->statusBar()->currentMessage().indexOf("Cannot open"), -1);

	ProbeData* data = addProbe("input");
	window->selectData({data});
	ASSERT_EQ(window->selectedData(), std::vector<Data*>({data}));
	AlgorithmController* controller = window->openAlgorithm("Probe.Algorithm");
	ASSERT_NE(controller, nullptr);
	auto* panel = dynamic_cast<ProbePanel*>(controller);
	ASSERT_NE(panel, nullptr);
	EXPECT_EQ(panel->inits(), 1);
	EXPECT_EQ(controller->mainWindow(), window.get());
	EXPECT_EQ(controller->display(), window->display());
	EXPECT_NE(controller->display(), nullptr);
	ASSERT_NE(controller->getDecorator(), nullptr);
	EXPECT_EQ(window->findController("Probe.Algorithm"), controller);
	// The algorithm holds the very pointer that was selected, not a copy of the object.
	EXPECT_EQ(static_cast<ProbeAlgorithm*>(controller->algorithm())->data(), std::vector<Data*>({data}));

	ASSERT_TRUE(window->closeAlgorithm(controller->algorithm()));
	// The panel reports its algorithm's status while it is being destroyed, so the algorithm has
	// to be alive until the panel is gone. The input does not appear, since closing an algorithm
	// leaves its data in the model.
	EXPECT_EQ(*journal, std::vector<std::string>({"panel A destroyed, algorithm status -1", "algorithm destroyed"}));
	EXPECT_EQ(window->findController("Probe.Algorithm"), nullptr);
	EXPECT_TRUE(window->openAlgorithms().empty());
	EXPECT_TRUE(window->controllers().empty());
	EXPECT_FALSE(window->closeAlgorithm(nullptr));
}

TEST_F(MainWindow, RemovingTheInputClosesItsAlgorithmBeforeTheDataGo)
{
	ProbeData* input = addProbe("input");
	ProbeData* other = addProbe("other");
	window->selectData({input});
	ASSERT_NE(window->openAlgorithm("Probe.Algorithm"), nullptr);
	// Data the algorithm was not made on leave it open.
	ASSERT_TRUE(window->dataModel()->remove(other));
	EXPECT_EQ(window->openAlgorithms().size(), 1u);
	// Removing `other` has already written its destruction; clearing leaves only what the removal
	// of the input causes.
	journal->clear();
	ASSERT_TRUE(window->dataModel()->remove(input));
	// The algorithm keeps a plain pointer to its input, and the panel reads the algorithm, so each
	// has to go before the thing it points to.
	EXPECT_EQ(*journal, std::vector<std::string>(
							{"panel A destroyed, algorithm status -1", "algorithm destroyed", "data input destroyed"}));
	EXPECT_TRUE(window->openAlgorithms().empty());
}

TEST_F(MainWindow, ClosingTheWindowClosesPanelsThenAlgorithmsThenData)
{
	ProbeData* input = addProbe("input");
	window->selectData({input});
	ASSERT_NE(window->openAlgorithm("Probe.Algorithm"), nullptr);
	// Destroys the window early. The fixture still holds the journal, and the reset in TearDown
	// then finds an empty pointer and does nothing.
	window.reset();
	EXPECT_EQ(*journal, std::vector<std::string>(
							{"panel A destroyed, algorithm status -1", "algorithm destroyed", "data input destroyed"}));
}

TEST_F(MainWindow, ControllerAreaAddsFindsCollapsesAndRemovesPanels)
{
	ProbeData data("d");
	// Data and algorithm live on the stack, outside the window's care. The panel made on them
	// therefore has to leave the window before this test ends, or TearDown would destroy a panel
	// whose algorithm is already gone.
	ProbeAlgorithm algorithm((DataList(std::vector<Data*>{&data})));
	auto owned = std::make_unique<ProbePanel>(&algorithm, "B");
	// addController() takes the ownership, so this pointer is what the later checks use. It must
	// not be followed once removeController() has succeeded.
	ProbePanel* panel = owned.get();
	DefaultControllerDecorator* decorator = window->addController(std::move(owned));
	ASSERT_NE(decorator, nullptr);
	EXPECT_EQ(panel->getDecorator(), decorator);
	EXPECT_EQ(decorator->panel(), panel);
	EXPECT_EQ(decorator->title(), "Probe panel");
	EXPECT_EQ(window->controllers(), std::vector<Controller*>({panel}));
	// A widget counts as visible only when its parents are shown too, so the window is shown
	// before visibility is checked.
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	EXPECT_TRUE(panel->isVisible());

	// Collapsed by a click on its title bar: the panel hides, the title stays.
	auto* header = decorator->findChild<QToolButton*>("controllerTitle");
	ASSERT_NE(header, nullptr);
	QTest::mouseClick(header, Qt::LeftButton);
	EXPECT_FALSE(decorator->isExpanded());
	EXPECT_FALSE(panel->isVisible());
	EXPECT_TRUE(header->isVisible());
	EXPECT_EQ(decorator->title(), "Probe panel");
	decorator->setExpanded(true);
	EXPECT_TRUE(panel->isVisible());
	panel->setTitle("Renamed");
	EXPECT_EQ(decorator->title(), "Renamed");

	// A panel that is not in the area cannot be removed; this one can, once.
	ProbePanel stranger(&algorithm, "C");
	EXPECT_FALSE(window->removeController(&stranger));
	ASSERT_TRUE(window->removeController(panel));
	// Removal destroys the panel at once. The refused panel "C" is still alive on the stack, so
	// the first entry can only be that of "B".
	EXPECT_EQ(journal->front(), "panel B destroyed, algorithm status -1");
	EXPECT_TRUE(window->controllers().empty());
}

TEST_F(MainWindow, AFileThatFailsToLoadAddsNothingAndShowsTheReadersMessage)
{
	const std::string dir = testing::TempDir() + "/gui-files-" + std::to_string(::getpid());
	std::filesystem::create_directories(dir);
	{
		std::ofstream(dir + "/broken.ost") << "not a native data file";
		auto image = MemImage::create(ImageDescriptor(PixelType::Float, 4, 3, 2));
		SharedImageSet set(std::move(image));
		set.setName("volume");
		// save() gets a plain pointer to a set on the stack, so the file has to be written before
		// this block ends.
		ASSERT_TRUE(OstrelanFile(dir + "/good.ost").save({&set}));
	}
	// Reading the broken file directly gives the reader's own message. The window's text is
	// compared with that, so a change of wording in the reader does not break the test.
	OstrelanFile probe(dir + "/broken.ost");
	DataList ignored;
	ASSERT_FALSE(probe.load(ignored));
	const QString readerMessage = QString::fromStdString(probe.errorMessage());
	ASSERT_FALSE(readerMessage.isEmpty());

	EXPECT_FALSE(window->openFile(QString::fromStdString(dir + "/broken.ost")));
	EXPECT_EQ(window->dataModel()->rowCount(), 0);
	EXPECT_NE(window->statusBar()->currentMessage().indexOf(readerMessage), -1)
		<< window->statusBar()->currentMessage().toStdString();
	EXPECT_FALSE(window->openFile(QString::fromStdString(dir + "/missing.ost")));
	EXPECT_EQ(window->dataModel()->rowCount(), 0);

	// The window goes on working: a good file adds its set, selected, grouped under the file's name.
	ASSERT_TRUE(window->openFile(QString::fromStdString(dir + "/good.ost")));
	// A count of one also shows that the two failed files left no row behind.
	ASSERT_EQ(window->dataModel()->rowCount(), 1);
	EXPECT_EQ(window->dataModel()->data(window->dataModel()->index(0, 1)).toString(), "good.ost");
	// The opened set has become the selection, which the save below relies on for its data.
	EXPECT_EQ(window->selectedData().size(), 1u);
	// Saved and read back.
	ASSERT_TRUE(window->saveFile(QString::fromStdString(dir + "/again.ost"), window->selectedData()));
	ASSERT_TRUE(window->openFile(QString::fromStdString(dir + "/again.ost")));
	// Opening a second file adds to the model instead of replacing what it holds.
	EXPECT_EQ(window->dataModel()->rowCount(), 2);
	std::filesystem::remove_all(dir);
}

TEST_F(MainWindow, TheLogDockShowsWarningsAndErrorsOnly)
{
	LOG_INFO("GUI.Test", "an information");
	LOG_WARN("GUI.Test", "a warning");
	LOG_ERROR("GUI.Test", "an error");
	// Gives pending events a turn, so that lines which reach the view through the event loop are
	// there before its text is read.
	QApplication::processEvents();
	const QString text = window->logView()->toPlainText();
	EXPECT_EQ(text.indexOf("an information"), -1);
	EXPECT_NE(text.indexOf("[warning] GUI.Test: a warning"), -1) << text.toStdString();
	EXPECT_NE(text.indexOf("[error] GUI.Test: an error"), -1) << text.toStdString();
	// A message without a category reads as the console shows it, without an empty name before it.
	LOG_ERROR("", "Frame 1: no grid");
	QApplication::processEvents();
	// The line break in the expected ending matters: it shows that the level starts the line and
	// that nothing stands between it and the message.
	EXPECT_TRUE(window->logView()->toPlainText().endsWith("\n[error] Frame 1: no grid")) << window->logView()->toPlainText().toStdString();
}

TEST_F(MainWindow, AlgorithmMenusFollowTheMenuPathAndTheSelection)
{
	window->createAlgorithmMenus();
	QAction* entry = nullptr;
	// Looks the entry up by the key stored in its data, which is the same key openAlgorithm()
	// takes, not by the text shown.
	for (QAction* action : window->algorithmActions())
		if (action->data().toString() == "Probe.Algorithm")
			entry = action;
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(entry->text(), "Probe Algorithm");
	// Relies on the action being a child of the menu it stands in; with another parent the cast
	// gives null.
	auto* menu = qobject_cast<QMenu*>(entry->parent());
	ASSERT_NE(menu, nullptr);
	EXPECT_EQ(menu->title(), "Probes");
	// The probe algorithm needs data.
	EXPECT_FALSE(entry->isEnabled());
	ProbeData* data = addProbe("input");
	window->selectData({data});
	// This is the action found before anything was selected: it follows the selection without the
	// menus being built again.
	EXPECT_TRUE(entry->isEnabled());
	entry->trigger();
	EXPECT_NE(window->findController("Probe.Algorithm"), nullptr);
}

TEST_F(MainWindow, ARunsOutputJoinsTheDataModelWhenItSucceeded)
{
	ProbeData* input = addProbe("input");
	window->selectData({input});
	AlgorithmController* panel = window->openAlgorithm("Probe.Algorithm");
	ASSERT_NE(panel, nullptr);
	auto* algorithm = static_cast<ProbeAlgorithm*>(panel->algorithm());
	QSignalSpy finished(window.get(), &MainWindowBase::runFinished);

	algorithm->fail = true;
	algorithm->compute();
	// The probe is computed directly and the window is only told of the end, so this checks what
	// the window does with a finished run, apart from how runs are started.
	window->notifyRunFinished(algorithm);
	// The signal is sent for a failed run too; only the output is held back, so the single row is
	// still the input.
	EXPECT_EQ(finished.count(), 1);
	EXPECT_EQ(window->dataModel()->rowCount(), 1);
	EXPECT_NE(window->statusBar()->currentMessage().indexOf("did not succeed"), -1);

	algorithm->fail = false;
	algorithm->compute();
	window->notifyRunFinished(algorithm);
	EXPECT_EQ(finished.count(), 2);
	ASSERT_EQ(window->dataModel()->rowCount(), 2);
	// Row 0 is the input, so the output is row 1, with its own name in the first column and the
	// algorithm's name as its group.
	EXPECT_EQ(window->dataModel()->data(window->dataModel()->index(1, 0)).toString(), "result");
	EXPECT_EQ(window->dataModel()->data(window->dataModel()->index(1, 1)).toString(), "Probe Algorithm");
	// The output is the model's: closing the algorithm leaves it there.
	ASSERT_TRUE(window->closeAlgorithm(algorithm));
	EXPECT_EQ(window->dataModel()->rowCount(), 2);
}

// Opening a panel widens the Controllers dock to the panel's minimum width once the window has settled,
// so that no value or button text is cut off, but never beyond half the window (the views keep their
// room): a panel narrower than half the window and one wider.
TEST_F(MainWindow, TheControllerDockFitsThePanelUpToHalfTheWindow)
{
	window->resize(1200, 800);
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	auto* dock = window->findChild<QDockWidget*>("controllerDock");
	ASSERT_NE(dock, nullptr);
	ProbeData data("d");
	ProbeAlgorithm algorithm((DataList(std::vector<Data*>{&data})));
	// Taken from the real width and not from the 1200 asked for, since the platform may give the
	// window another size.
	const int half = window->width() / 2;
	// The lengths are meant to fall on either side of half the window: if an "m" took 10 pixels,
	// the labels would need about 400 and 2000 against a half of 600.
	for (int characters : {40, 200})
	{
		SCOPED_TRACE(characters);
		auto owned = std::make_unique<ProbePanel>(&algorithm, "W" + std::to_string(characters));
		// The layout makes the label's width part of the panel's minimum size. Layout and label
		// are children of the panel and are deleted with it.
		auto* row = new QHBoxLayout(owned.get());
		row->addWidget(new QLabel(QString(characters, QChar('m')), owned.get()));
		ProbePanel* panel = owned.get();
		const int needed = panel->minimumSizeHint().width();
		// Without this the checks below could pass on a dock that was wide enough already and
		// never moved.
		ASSERT_GT(needed, dock->width()) << "the panel is wider than the dock before it opens";
		ASSERT_NE(window->addController(std::move(owned)), nullptr);
		// The dock is widened only after the window has settled, so the event loop has to run
		// before its width is measured.
		QTest::qWait(100);
		EXPECT_GE(dock->width(), std::min(needed, half));
		// A panel that fits has to be shown in full; a wider one may take no more than half. The
		// extra pixel allows for the halving: a width of 1201 gives 600.
		if (needed < half)
			EXPECT_GE(panel->width(), needed) << "the panel is cut off";
		else
			EXPECT_LE(dock->width(), half + 1) << "the views keep half the window";
		// Each panel points to the algorithm on this test's stack, so it is taken out before the
		// next round and before the algorithm goes.
		ASSERT_TRUE(window->removeController(panel));
	}
}
