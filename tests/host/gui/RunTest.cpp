// Runs from the generic panel: on a worker thread (the generic panel's runs) or on the GUI thread, with
// the window's progress, a working Cancel, outputs only from successful runs, the history, action
// buttons, and closing during a run.

#include "tests/host/gui/GuiProbes.h"

#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/lib/AlgorithmControllerFactory.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/GuiThread.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Progress.h"

#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTextDocument>
#include <QTest>
#include <QTimer>
#include <QApplication>
#include <QTreeView>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::GuiTest;

namespace
{
	/// A run of `steps` steps of a millisecond each that stops when asked; it makes its output first, so
	/// that a cancelled or failed run holds a partial one. Status: "finalStatus" unless cancelled. It
	/// counts the steps it began after the cancel request had reached its progress.
	class SteppingAlgorithm : public Algorithm
	{
	public:
		SteppingAlgorithm()
			: m_journal(currentJournal())
		{
			setFactoryInfo(FactoryInfo("Test.Stepping", "Tests;Stepping", DataList()));
			registerAction("first", "First action", [this]() {
				++firstRuns;
				return Status::Success;
			});
			registerAction("second", "Second action", []() { return Status::Failure; });
		}
		~SteppingAlgorithm() override { m_journal->push_back("algorithm destroyed"); }

		void compute() override
		{
			work();
			stageAtEnd = stage.exchange(0);
		}
		void work()
		{
			setStatus(Running);
			++computes;
			if (atStart)
				atStart();
			stage = 1;
			stepsAfterCancel = 0;
			quietEndedByCancel = false;
			// Work that reports nothing (an algorithm setting up, or writing its result): it only looks
			// at the cancel request now and then.
			if (quietPhase(quietMs))
				return;
			m_output = std::make_unique<Data>();
			m_output->setName("stepped");
			stage = 2;
			Progress::Task task(progress(), steps, "Stepping");
			for (int i = 0; i < steps; ++i)
			{
				if (task.wasCanceled() && honourCancel)
				{
					setStatus(Cancelled);
					m_journal->push_back("compute returned");
					return;
				}
				stepsAfterCancel += task.wasCanceled();
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
				task.incrementStep();
			}
			stage = 3;
			if (quietPhase(quietMs))
				return;
			setStatus(finalStatus);
			m_journal->push_back("compute returned");
		}
		/// Waits `ms` without a report, or less once `quietEnough` says so; true (status Cancelled) when a
		/// cancel request came meanwhile.
		bool quietPhase(int ms)
		{
			const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
			while (std::chrono::steady_clock::now() < end && !(quietEnough && quietEnough()))
			{
				if (honourCancel && progress() && progress()->wasCanceled())
				{
					setStatus(Cancelled);
					quietEndedByCancel = true;
					m_journal->push_back("compute returned");
					return true;
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			}
			return false;
		}
		OwningDataList takeOutput() override
		{
			if (dropOutput)
				m_output.reset();
			return takeOutputFrom(m_output);
		}

		Parameter<int> steps{"steps", 1000, this};
		Parameter<int> marker{"marker", 0, this};
		int finalStatus = Success;
		bool honourCancel = true;
		int computes = 0;
		/// A successful run that hands nothing over.
		bool dropOutput = false;
		/// Called first in compute, before any progress report.
		std::function<void()> atStart;
		/// Milliseconds of work without any report before the first step and after the last.
		int quietMs = 0;
		/// Asked (on the worker) during the quiet stretches: true ends the stretch early.
		std::function<bool()> quietEnough;
		/// Where the run is: 0 not in compute, 1 the first quiet stretch, 2 the steps, 3 the last quiet
		/// stretch.
		std::atomic<int> stage{0};
		/// The stage in which the last run returned.
		int stageAtEnd = 0;
		/// Steps begun after the progress had a cancel request (only an algorithm that ignores it makes any).
		int stepsAfterCancel = 0;
		/// Whether a quiet stretch ended on a cancel request.
		bool quietEndedByCancel = false;
		int firstRuns = 0;

	private:
		std::unique_ptr<Data> m_output;
		Journal m_journal;
	};

	class Runs : public testing::Test
	{
	protected:
		void SetUp() override
		{
			currentJournal() = std::make_shared<std::vector<std::string>>();
			journal = currentJournal();
			algorithm = std::make_unique<SteppingAlgorithm>();
			window = std::make_unique<MainWindowBase>();
			auto owned = std::make_unique<DefaultAlgorithmController>(algorithm.get(), "Stepping", true, true);
			panel = owned.get();
			panel->setMainWindow(window.get());
			panel->init();
			window->addController(std::move(owned));
			window->show();
		}
		void TearDown() override
		{
			window.reset();
			algorithm.reset();
		}

		/// Runs `during` from a timer 200 ms into the next run, once the run has started its work and, with
		/// `afterProgress`, once its bar has moved (within three seconds).
		void during(std::function<void()> f, bool afterProgress = true)
		{
			auto* poll = new QTimer(window.get());
			auto waited = std::make_shared<int>(0);
			QObject::connect(poll, &QTimer::timeout, window.get(), [this, f, poll, waited, afterProgress]() {
				*waited += poll->interval();
				const bool running = window->runningAlgorithm() != nullptr;
				const bool moved = window->progress()->highestValueShown() > 0;
				if ((!running || (afterProgress && !moved)) && *waited < 3000)
					return;
				poll->stop();
				poll->deleteLater();
				seenRunning = running;
				f();
			});
			QTimer::singleShot(200, poll, [poll]() { poll->start(10); });
		}

		Journal journal;
		std::unique_ptr<SteppingAlgorithm> algorithm;
		std::unique_ptr<MainWindowBase> window;
		DefaultAlgorithmController* panel = nullptr;
		bool seenRunning = false;
	};
}

TEST_F(Runs, FailuresAddNothingAndShowTheStatusSuccessesAddTheOutputOnce)
{
	algorithm->steps = 3;
	for (int failing : {int(Algorithm::Error), int(Algorithm::InvalidInput), int(Algorithm::Failure)})
	{
		algorithm->finalStatus = failing;
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		EXPECT_EQ(algorithm->status(), failing);
		EXPECT_EQ(window->dataModel()->size(), 0);
		EXPECT_TRUE(window->statusBar()->currentMessage().contains(QString("did not succeed (status %1)").arg(failing)))
			<< window->statusBar()->currentMessage().toStdString();
	}
	EXPECT_TRUE(window->history().empty());

	algorithm->finalStatus = Algorithm::Success;
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(window->dataModel()->size(), 1);
	EXPECT_EQ(window->dataModel()->dataAt(0)->name(), "stepped");
	EXPECT_TRUE(window->statusBar()->currentMessage().contains("finished"));
	// The run joins the history with its configuration; with the history off, the next one does not.
	ASSERT_EQ(window->history().size(), 1u);
	EXPECT_EQ(window->history()[0].id, "Test.Stepping");
	int steps = 0;
	EXPECT_TRUE(window->history()[0].configuration.param("steps", steps));
	EXPECT_EQ(steps, 3);
	panel->setAddAlgorithmToHistory(false);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_EQ(window->dataModel()->size(), 2);
	EXPECT_EQ(window->history().size(), 1u);
	EXPECT_EQ(algorithm->computes, 5);
}

// Cancel, clicked while the run goes, stops it: status 3, the bar had moved, nothing added, the window
// enabled again, and the next run is not cancelled. Meanwhile every control but Cancel is disabled, so
// a second Compute cannot start another run.
TEST_F(Runs, CancelStopsTheRunAndTheNextRunIsNotCancelled)
{
	int barValue = -1;
	bool dataEnabled = true, menuEnabled = true, computeEnabled = true, cancelEnabled = false;
	int secondRun = 0;
	int markerDuring = -1;
	during([&]() {
		const std::vector<QProgressBar*> bars = window->progress()->bars();
		barValue = bars.empty() ? -1 : bars.front()->value();
		dataEnabled = window->dataView()->isEnabled();
		menuEnabled = window->menuBar()->isEnabled();
		computeEnabled = panel->computeButton()->isEnabled();
		cancelEnabled = window->progress()->cancelButton()->isEnabled() && window->progress()->isVisible();
		// Neither the button nor code starts a second run.
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		secondRun = window->runAlgorithm(algorithm.get(), MainWindowBase::RunOptions{});
		// A change of a setting during the run is shown once the run has returned, not before.
		algorithm->marker = 5;
		QCoreApplication::processEvents();
		markerDuring = qobject_cast<QSpinBox*>(panel->editorOf("marker"))->value();
		QTest::mouseClick(window->progress()->cancelButton(), Qt::LeftButton);
	});
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_TRUE(seenRunning);
	EXPECT_EQ(algorithm->status(), Algorithm::Cancelled);
	EXPECT_EQ(algorithm->computes, 1);
	EXPECT_EQ(secondRun, Algorithm::Error);
	EXPECT_GT(barValue, 0);
	EXPECT_LT(barValue, 1000);
	EXPECT_GT(window->progress()->highestValueShown(), 0);
	EXPECT_FALSE(dataEnabled);
	EXPECT_FALSE(menuEnabled);
	EXPECT_FALSE(computeEnabled);
	EXPECT_TRUE(cancelEnabled);
	EXPECT_LE(algorithm->stepsAfterCancel, 1) << "the run went on after Cancel";
	EXPECT_EQ(window->dataModel()->size(), 0);
	EXPECT_TRUE(window->statusBar()->currentMessage().contains("cancelled"));
	EXPECT_TRUE(window->dataView()->isEnabled());
	EXPECT_TRUE(window->menuBar()->isEnabled());
	EXPECT_TRUE(panel->computeButton()->isEnabled());
	EXPECT_FALSE(window->progress()->isVisible());
	EXPECT_FALSE(window->progress()->wasCanceled());
	EXPECT_EQ(markerDuring, 0);
	QTest::qWait(150);
	EXPECT_EQ(qobject_cast<QSpinBox*>(panel->editorOf("marker"))->value(), 5);

	algorithm->steps = 20;
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_EQ(algorithm->status(), Algorithm::Success);
	EXPECT_EQ(window->dataModel()->size(), 1);
}

// An algorithm that ignores the request and reports success is still reported as cancelled, and its
// output stays out of the data model.
TEST_F(Runs, ASuccessAfterCancelCountsAsCancelled)
{
	algorithm->steps = 400;
	algorithm->honourCancel = false;
	during([&]() { QTest::mouseClick(window->progress()->cancelButton(), Qt::LeftButton); });
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_TRUE(seenRunning);
	EXPECT_EQ(algorithm->status(), Algorithm::Cancelled);
	EXPECT_EQ(window->dataModel()->size(), 0);
	EXPECT_TRUE(window->history().empty());
}

// A run the user cancelled is a cancel whatever status the stopped algorithm returned (an interrupted
// solver may call it an error): reported as "cancelled" under the menu's name, logged as information and
// not as an error, no output, no history.
TEST_F(Runs, AUsersCancelIsReportedAsCancelledWhateverTheStatus)
{
	for (const int returned : {int(Algorithm::Error), int(Algorithm::Failure), int(Algorithm::Success)})
	{
		SCOPED_TRACE(returned);
		algorithm->steps = 400;
		algorithm->honourCancel = false;
		algorithm->finalStatus = returned;
		const QString errorBefore = window->lastError();
		const int logLines = window->logView()->document()->blockCount();
		during([&]() { QTest::mouseClick(window->progress()->cancelButton(), Qt::LeftButton); });
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		EXPECT_TRUE(seenRunning);
		EXPECT_EQ(algorithm->status(), Algorithm::Cancelled);
		EXPECT_EQ(window->statusBar()->currentMessage(), "Compute of Stepping was cancelled");
		EXPECT_EQ(window->lastError(), errorBefore) << "a cancel is no error";
		QTest::qWait(20); // log lines reach the view through the event loop
		const QString log = window->logView()->toPlainText().section('\n', logLines - 1);
		EXPECT_TRUE(log.contains("[info] GUI.MainWindow: Compute of Stepping was cancelled")) << log.toStdString();
		EXPECT_FALSE(log.contains("[error]")) << log.toStdString();
		EXPECT_EQ(window->dataModel()->size(), 0);
		EXPECT_TRUE(window->history().empty());
	}
}

// Closing the panel's algorithm or the window during a run cancels the run; the algorithm is destroyed
// only after its compute returned, and the window closes after it.
TEST_F(Runs, ClosingDuringARunCancelsFirstAndClosesAfterwards)
{
	// The window owns an algorithm it opened; here the test's algorithm is handed over the same way.
	window.reset();
	currentJournal() = journal;
	auto factory = std::make_unique<ProbeAlgorithmFactory>();
	const AlgorithmFactory* f = factory.get();
	FactoryRegistry::get().addAlgorithmFactory(std::move(factory));
	window = std::make_unique<MainWindowBase>();
	window->show();
	auto data = std::make_unique<ProbeData>("input");
	ProbeData* input = data.get();
	window->dataModel()->add(std::move(data));
	window->selectData({input});
	AlgorithmController* opened = window->openAlgorithm("Probe.Algorithm");
	ASSERT_NE(opened, nullptr);
	auto* generic = dynamic_cast<DefaultAlgorithmController*>(opened);
	ASSERT_NE(generic, nullptr) << "without a registered panel the window gives the generic one";
	Algorithm* probe = opened->algorithm();

	// A run of the probe that takes a while: its compute is replaced by a stepping body.
	bool cancelledSeen = false;
	during([&]() { window->closeAlgorithm(probe); });
	MainWindowBase::RunOptions options;
	const int status = window->runAlgorithm(probe, options, [&]() {
		Progress::Task task(probe->progress(), 1000, "Probe");
		for (int i = 0; i < 1000; ++i)
		{
			if (task.wasCanceled())
			{
				cancelledSeen = true;
				journal->push_back("probe run returned");
				return int(Algorithm::Cancelled);
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
			task.incrementStep();
		}
		return int(Algorithm::Success);
	});
	EXPECT_TRUE(seenRunning);
	EXPECT_TRUE(cancelledSeen);
	EXPECT_EQ(status, Algorithm::Cancelled);
	// Still open right after the run; closed on the next turn of the event loop, panel first.
	EXPECT_EQ(window->openAlgorithms().size(), 1u);
	QCoreApplication::processEvents();
	EXPECT_TRUE(window->openAlgorithms().empty());
	const std::vector<std::string> expected = {"probe run returned", "algorithm destroyed"};
	std::vector<std::string> seen;
	for (const std::string& line : *journal)
		if (line == "probe run returned" || line == "algorithm destroyed")
			seen.push_back(line);
	EXPECT_EQ(seen, expected);

	// Closing the window during a run: the run is cancelled, the window closes after it.
	seenRunning = false;
	during([&]() { window->close(); });
	const int second = window->runAlgorithm(algorithm.get(), options);
	EXPECT_TRUE(seenRunning);
	EXPECT_EQ(second, Algorithm::Cancelled);
	EXPECT_TRUE(window->isVisible());
	QCoreApplication::processEvents();
	EXPECT_FALSE(window->isVisible());
	window.reset();
	FactoryRegistry::get().removeAlgorithmFactory(f);
}

// Reports from worker threads (a task that asked for thread safety) only record their position; the
// GUI thread shows it. The run ends normally.
TEST_F(Runs, ReportsFromWorkerThreadsAreShownByTheGuiThread)
{
	int shownDuring = -1;
	const int status = window->runAlgorithm(algorithm.get(), MainWindowBase::RunOptions{}, [&]() {
		Progress::Task task(algorithm->progress(), 400, "Threads");
		task.requestThreadSafety();
		std::atomic<int> done{0};
		std::mutex stepMutex;
		std::vector<std::thread> workers;
		for (int w = 0; w < 2; ++w)
			workers.emplace_back([&]() {
				for (int i = 0; i < 200; ++i)
				{
					std::this_thread::sleep_for(std::chrono::microseconds(500));
					std::lock_guard<std::mutex> lock(stepMutex);
					task.incrementStep();
				}
				++done;
			});
		// The GUI thread keeps the window alive while the workers run.
		while (done < 2)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(60));
			window->progress()->pump();
			if (!window->progress()->bars().empty())
				shownDuring = std::max(shownDuring, window->progress()->bars().front()->value());
		}
		for (std::thread& t : workers)
			t.join();
		return int(Algorithm::Success);
	});
	EXPECT_EQ(status, Algorithm::Success);
	EXPECT_GT(shownDuring, 0);
}

// One button per action, labelled with the action's label, in registration order; a click runs the
// action and shows its status.
TEST_F(Runs, ActionButtonsRunTheirActions)
{
	const std::vector<QPushButton*>& buttons = panel->actionButtons();
	ASSERT_EQ(buttons.size(), 2u);
	EXPECT_EQ(buttons[0]->text(), "First action");
	EXPECT_EQ(buttons[1]->text(), "Second action");
	QTest::mouseClick(buttons[0], Qt::LeftButton);
	EXPECT_EQ(algorithm->firstRuns, 1);
	EXPECT_TRUE(window->statusBar()->currentMessage().contains("First action of Stepping finished"))
		<< window->statusBar()->currentMessage().toStdString();
	QTest::mouseClick(buttons[1], Qt::LeftButton);
	EXPECT_TRUE(window->statusBar()->currentMessage().contains("Second action of Stepping did not succeed (status 4)"))
		<< window->statusBar()->currentMessage().toStdString();
	EXPECT_EQ(window->dataModel()->size(), 0);
	EXPECT_EQ(algorithm->computes, 0);
}

// Before the algorithm reports anything the window already shows the run: a bar saying what runs, painted,
// and the busy cursor; both go when the run ends. The algorithm waits at its start until a timer of the
// GUI thread has looked at the window: a run that held the GUI thread would never let it look.
TEST_F(Runs, TheRunShowsFromTheFirstMoment)
{
	QStringList barTexts;
	bool barPainted = false;
	Qt::CursorShape cursor = Qt::ArrowCursor;
	std::atomic<bool> started{false}, inspected{false};
	algorithm->steps = 30;
	algorithm->atStart = [&]() {
		started = true;
		const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
		while (!inspected && std::chrono::steady_clock::now() < giveUp)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
	};
	QTimer timer;
	timer.setInterval(10);
	QObject::connect(&timer, &QTimer::timeout, [&]() {
		if (!started || inspected)
			return;
		for (QProgressBar* bar : window->progress()->bars())
			barTexts << bar->text();
		barPainted = window->progress()->isVisible() && !window->progress()->visibleRegion().isEmpty();
		if (const QCursor* c = QApplication::overrideCursor())
			cursor = c->shape();
		inspected = true;
	});
	timer.start();
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	timer.stop();
	ASSERT_EQ(algorithm->status(), Algorithm::Success);
	ASSERT_TRUE(inspected) << "no timer of the GUI thread fired while the run had not reported yet";
	ASSERT_EQ(barTexts.size(), 1);
	EXPECT_TRUE(barTexts.front().startsWith("Compute of Stepping")) << barTexts.front().toStdString();
	EXPECT_TRUE(barPainted);
	EXPECT_EQ(cursor, Qt::BusyCursor);
	EXPECT_EQ(QApplication::overrideCursor(), nullptr);
	EXPECT_FALSE(window->progress()->isVisible());
}

// The generic panel's run goes on a worker thread: a timer of the GUI thread keeps firing from the click
// to the result, also through the stretches in which the algorithm reports nothing (each lasts until the
// timer has fired a few times in it, or gives up after seconds); the worker holds the host's GL context for
// the run and the GUI thread has it back afterwards. Cancel, pressed while the algorithm is in such a
// stretch, ends the run at once: cancelled within the stretch, no output.
TEST_F(Runs, TheWindowTurnsThroughoutARunAndCancelAnswersAtOnce)
{
	// The window's first paint (its views' first renders) is done before the watch starts.
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	QTest::qWait(100);
	const bool hadContext = GL::hasCurrentContext();
	std::atomic<bool> workerHadContext{false};
	algorithm->steps = 50;
	// Long enough only to stop a run whose window stands still: a turning window ends each stretch.
	algorithm->quietMs = 10000;
	constexpr int kTicksInStretch = 5;
	// Ticks of the timer in each stage of the run (see SteppingAlgorithm::stage).
	std::array<std::atomic<int>, 4> ticksIn{};
	algorithm->quietEnough = [&]() { return ticksIn[size_t(algorithm->stage.load())] >= kTicksInStretch; };
	algorithm->atStart = [&]() { workerHadContext = GL::hasCurrentContext(); };
	using Clock = std::chrono::steady_clock;
	std::vector<Clock::time_point> ticks;
	bool guiHadContextDuringWork = false;
	QTimer timer;
	timer.setInterval(20);
	QObject::connect(&timer, &QTimer::timeout, [&]() {
		ticks.push_back(Clock::now());
		const int stage = algorithm->stage;
		++ticksIn[size_t(stage)];
		if (stage != 0)
			guiHadContextDuringWork = guiHadContextDuringWork || GL::hasCurrentContext();
	});
	timer.start();
	ticks.push_back(Clock::now());
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ticks.push_back(Clock::now());
	timer.stop();
	ASSERT_EQ(algorithm->status(), Algorithm::Success);
	EXPECT_EQ(window->dataModel()->size(), 1);
	// The longest pause, for the output only: it depends on the machine's load.
	double longestGap = 0.0;
	for (size_t i = 1; i < ticks.size(); ++i)
		longestGap = std::max(longestGap, std::chrono::duration<double, std::milli>(ticks[i] - ticks[i - 1]).count());
	std::printf("%zu ticks, the longest pause %.0f ms; ticks in the first quiet stretch %d, the steps %d, the last quiet stretch %d\n",
				ticks.size(), longestGap, ticksIn[1].load(), ticksIn[2].load(), ticksIn[3].load());
	EXPECT_GE(ticksIn[1].load(), kTicksInStretch) << "the GUI thread's timer stood still before the run's first report";
	EXPECT_GE(ticksIn[3].load(), kTicksInStretch) << "the GUI thread's timer stood still after the run's last report";
	EXPECT_EQ(workerHadContext.load(), hadContext);
	EXPECT_FALSE(guiHadContextDuringWork);
	EXPECT_EQ(GL::hasCurrentContext(), hadContext);

	// Cancel in the middle of a quiet stretch that lasts until the cancel (or gives up after seconds).
	algorithm->atStart = nullptr;
	algorithm->quietEnough = nullptr;
	during([&]() { QTest::mouseClick(window->progress()->cancelButton(), Qt::LeftButton); }, false);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_TRUE(seenRunning);
	EXPECT_EQ(algorithm->status(), Algorithm::Cancelled);
	EXPECT_TRUE(algorithm->quietEndedByCancel) << "the run did not stop in its quiet stretch on the Cancel";
	EXPECT_EQ(algorithm->stageAtEnd, 1) << "the run went on after Cancel";
	EXPECT_EQ(window->dataModel()->size(), 1) << "a cancelled run added output";
	EXPECT_TRUE(window->statusBar()->currentMessage().contains("cancelled"));
	EXPECT_EQ(window->history().size(), 1u);
}

// Opening an algorithm (its panel's set-up runs on the GUI thread) shows the busy cursor and a bar saying
// what is opened while the panel is made; both go afterwards.
TEST_F(Runs, OpeningAPanelShowsWhatIsBeingOpened)
{
	struct Seen
	{
		QStringList bars;
		Qt::CursorShape cursor = Qt::ArrowCursor;
		bool barVisible = false;
	};
	auto seen = std::make_shared<Seen>();
	struct Panel : public QWidget, public AlgorithmController
	{
		Panel(Algorithm* a, MainWindowBase* w, std::shared_ptr<Seen> s)
			: AlgorithmController(a, "Slow panel"), window(w), seen(std::move(s))
		{
		}
		void init() override
		{
			for (QProgressBar* bar : window->progress()->bars())
				seen->bars << bar->text();
			seen->barVisible = window->progress()->isVisible();
			if (const QCursor* c = QApplication::overrideCursor())
				seen->cursor = c->shape();
		}
		MainWindowBase* window;
		std::shared_ptr<Seen> seen;
	};
	struct Panels : public AlgorithmControllerFactory
	{
		Panels(MainWindowBase* w, std::shared_ptr<Seen> s)
			: AlgorithmControllerFactory("SlowPanels", false), window(w), seen(std::move(s))
		{
		}
		AlgorithmController* createController(Algorithm* a) const override { return new Panel(a, window, seen); }
		MainWindowBase* window;
		std::shared_ptr<Seen> seen;
	};
	auto algorithms = std::make_unique<ProbeAlgorithmFactory>();
	const AlgorithmFactory* a = algorithms.get();
	FactoryRegistry::get().addAlgorithmFactory(std::move(algorithms));
	auto panels = std::make_unique<Panels>(window.get(), seen);
	const AlgorithmControllerFactory* p = panels.get();
	FactoryRegistry::get().addAlgorithmControllerFactory(std::move(panels));
	auto data = std::make_unique<ProbeData>("input");
	ProbeData* input = data.get();
	window->dataModel()->add(std::move(data));
	window->selectData({input});
	EXPECT_NE(window->openAlgorithm("Probe.Algorithm"), nullptr);
	EXPECT_EQ(seen->cursor, Qt::BusyCursor);
	EXPECT_TRUE(seen->barVisible);
	ASSERT_EQ(seen->bars.size(), 1);
	EXPECT_TRUE(seen->bars.front().startsWith("Opening Probe Algorithm")) << seen->bars.front().toStdString();
	EXPECT_EQ(QApplication::overrideCursor(), nullptr);
	EXPECT_FALSE(window->progress()->isVisible());
	window.reset();
	FactoryRegistry::get().removeAlgorithmControllerFactory(p);
	FactoryRegistry::get().removeAlgorithmFactory(a);
}

// A successful run that was to hand output over but added nothing says so in the status bar and the log;
// a failed run quotes the error the algorithm logged; one that never set a status says it has nothing to
// compute.
TEST_F(Runs, RunsWithoutOutputSayWhy)
{
	struct Case
	{
		const char* name;
		std::function<void(SteppingAlgorithm&)> prepare;
		const char* expected;
		/// What the window logs, when not the status line (a reason in the log already is not repeated).
		const char* logged = nullptr;
	};
	std::vector<std::string> logged;
	const int sink = Log::addSink([&](const Log::Record& r) {
		// The window's log shows warnings, errors and the window's own information.
		if (r.level >= Log::WARNING || r.category == "GUI.MainWindow")
			logged.push_back(r.text);
	});
	algorithm->steps = 2;
	const Case cases[] = {
		{"no output", [](SteppingAlgorithm& a) { a.atStart = [&a]() { a.dropOutput = true; }; },
		 "Compute of Stepping finished but added nothing to the data list"},
		{"logged error", [](SteppingAlgorithm& a) {
			 a.finalStatus = Algorithm::Failure;
			 a.atStart = []() { LOG_ERROR("Test.Stepping", "the detector is missing"); };
		 },
		 "Compute of Stepping did not succeed (status 4): the detector is missing",
		 "Compute of Stepping did not succeed (status 4); its reason is logged above"},
		{"silent failure", [](SteppingAlgorithm& a) { a.finalStatus = Algorithm::Failure; },
		 "Compute of Stepping did not succeed (status 4) and gave no reason"},
		{"nothing to compute", [](SteppingAlgorithm& a) { a.finalStatus = Algorithm::Unknown; },
		 "Compute of Stepping did nothing: it has no computation of its own; its work is in its action buttons"},
	};
	for (const Case& c : cases)
	{
		algorithm->finalStatus = Algorithm::Success;
		algorithm->dropOutput = false;
		algorithm->atStart = nullptr;
		c.prepare(*algorithm);
		logged.clear();
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		EXPECT_EQ(window->statusBar()->currentMessage().toStdString(), c.expected) << c.name;
		EXPECT_NE(std::find(logged.begin(), logged.end(), std::string(c.logged ? c.logged : c.expected)), logged.end()) << c.name;
		EXPECT_EQ(window->dataModel()->size(), 0) << c.name;
	}
	Log::removeSink(sink);
}

// What the work of a background run left for the GUI thread (a panel taking in the result) runs under the
// busy cursor; the cursor goes once the run is over.
TEST_F(Runs, TheBusyCursorStaysWhilePanelsTakeInABackgroundRunsResult)
{
	ASSERT_TRUE(panel->runsInBackground());
	algorithm->steps = 3;
	bool called = false;
	Qt::CursorShape seen = Qt::ArrowCursor;
	algorithm->atStart = [&]() {
		GuiThread::call(window.get(), [&]() {
			called = true;
			if (const QCursor* cursor = QApplication::overrideCursor())
				seen = cursor->shape();
		});
	};
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success);
	ASSERT_TRUE(called);
	EXPECT_EQ(seen, Qt::BusyCursor);
	EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// A nested run's bars: a task of unknown length (an optimiser counting its evaluations) shows a busy bar
// with its count instead of a bar standing at 0 %, and the Cancel button keeps its place in the window while
// the nested task's bar comes and goes. The work waits at each stage until the GUI thread has looked.
TEST_F(Runs, NestedAndOpenEndedTasksMoveTheBarsNotTheCancelButton)
{
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	std::atomic<int> stage{0};    // set by the work: 1 outer task open, 2 inner task open and counted, 3 inner closed
	std::atomic<int> looked{0};   // the last stage the GUI thread has looked at
	struct Look
	{
		int bars = 0;
		QPoint cancel;
		int innerMaximum = -1;
		QString innerFormat;
		/// What the busy bar draws: its format is not enough, Qt's bar gives a busy bar no text of its own.
		QString innerText;
	};
	Look looks[4];
	int settledTicks = 0;
	QTimer timer;
	timer.setInterval(10);
	QObject::connect(&timer, &QTimer::timeout, [&]() {
		const int s = stage;
		if (s == 0 || looked == s)
			return;
		// A few turns after the stage shows, so the status bar's layout has settled; the bars brought up to
		// date with what the run recorded (the run's own refresh may not have come yet on a busy machine).
		window->progress()->showRecorded();
		const std::vector<QProgressBar*> bars = window->progress()->bars();
		if (int(bars.size()) != (s == 2 ? 2 : 1) || ++settledTicks < 4)
			return;
		settledTicks = 0;
		Look& look = looks[s];
		look.bars = int(bars.size());
		look.cancel = window->progress()->cancelButton()->mapTo(window.get(), QPoint(0, 0));
		if (bars.size() == 2)
		{
			look.innerMaximum = bars[1]->maximum();
			look.innerFormat = bars[1]->format();
			look.innerText = bars[1]->text();
		}
		looked = s;
	});
	timer.start();
	const auto waitUntilLooked = [&](int s) {
		const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (looked != s && std::chrono::steady_clock::now() < giveUp)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
	};
	MainWindowBase::RunOptions options;
	options.background = true;
	options.takeOutput = false;
	options.addToHistory = false;
	const int status = window->runAlgorithm(algorithm.get(), options, [&]() {
		Progress::Task outer(algorithm->progress(), 2, "Registering");
		stage = 1;
		waitUntilLooked(1);
		{
			Progress::Task inner(algorithm->progress(), 0, "Searching");
			for (int i = 0; i < 7; ++i)
				inner.incrementStep();
			stage = 2;
			waitUntilLooked(2);
		}
		stage = 3;
		waitUntilLooked(3);
		return int(Algorithm::Success);
	});
	timer.stop();
	ASSERT_EQ(status, Algorithm::Success);
	ASSERT_EQ(looked.load(), 3) << "the GUI thread did not see every stage of the run";
	EXPECT_EQ(looks[1].bars, 1);
	EXPECT_EQ(looks[2].bars, 2);
	EXPECT_EQ(looks[2].cancel, looks[1].cancel) << "the Cancel button moved when the nested bar came";
	EXPECT_EQ(looks[3].cancel, looks[1].cancel) << "the Cancel button moved when the nested bar went";
	EXPECT_EQ(looks[2].innerMaximum, 0) << "a task of unknown length stands at 0 % instead of showing it is busy";
	EXPECT_TRUE(looks[2].innerFormat.contains("Searching") && looks[2].innerFormat.contains("7"))
		<< looks[2].innerFormat.toStdString();
	EXPECT_TRUE(looks[2].innerText.contains("Searching") && looks[2].innerText.contains("7"))
		<< "the busy bar shows \"" << looks[2].innerText.toStdString() << "\"";
}

// A panel's view that follows a background run (GuiThread::follow) is brought up to date while the run goes
// on: the call runs on the GUI thread before the worker goes on past its signal, with the GL context there,
// so a view asked to repaint renders in that turn. A plain GuiThread::call made during the run still waits
// for the run's end (slots that must see the final status).
TEST_F(Runs, FollowedCallsRunWhileTheWorkWaitsAndViewsRepaint)
{
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	QTest::qWait(50);
	const bool hadContext = GL::hasCurrentContext();
	InteractiveView* view = nullptr;
	for (InteractiveView* v : window->findChildren<InteractiveView*>())
		if (v->isVisible() && v->width() > 0 && v->height() > 0)
			view = v;
	ASSERT_NE(view, nullptr);
	struct Seen
	{
		bool ran = false;
		bool onGuiThread = false;
		bool guiHadContext = false;
		int rendersAfter = -1;
	};
	Seen followed[2];
	bool plainRan = false;
	bool plainRanBeforeWorkEnded = false;
	std::atomic<bool> workEnded{false};
	std::atomic<int> rendersBefore{-1};
	std::vector<bool> seenByWorker;
	MainWindowBase::RunOptions options;
	options.background = true;
	options.takeOutput = false;
	options.addToHistory = false;
	const int status = window->runAlgorithm(algorithm.get(), options, [&]() {
		GuiThread::call(window.get(), [&]() {
			plainRan = true;
			plainRanBeforeWorkEnded = !workEnded;
		});
		for (int i = 0; i < 2; ++i)
		{
			GuiThread::follow(view, [&, i]() {
				Seen& s = followed[i];
				s.ran = true;
				s.onGuiThread = GuiThread::isCurrent();
				s.guiHadContext = GL::hasCurrentContext();
				if (i == 0)
					rendersBefore = view->renderCount();
				view->requestUpdate();
			});
			// The worker goes on only once the call has run (and the view rendered).
			seenByWorker.push_back(followed[i].ran);
			followed[i].rendersAfter = view->renderCount();
		}
		workEnded = true;
		return int(Algorithm::Success);
	});
	ASSERT_EQ(status, Algorithm::Success);
	ASSERT_EQ(seenByWorker.size(), 2u);
	for (int i = 0; i < 2; ++i)
	{
		EXPECT_TRUE(seenByWorker[size_t(i)]) << "followed call " << i << " had not run when the worker went on";
		EXPECT_TRUE(followed[i].onGuiThread) << i;
		EXPECT_EQ(followed[i].guiHadContext, hadContext) << i;
	}
	if (hadContext)
	{
		EXPECT_GT(followed[0].rendersAfter, rendersBefore.load()) << "the view did not repaint while the run went on";
		EXPECT_GT(followed[1].rendersAfter, followed[0].rendersAfter);
	}
	EXPECT_TRUE(plainRan);
	EXPECT_FALSE(plainRanBeforeWorkEnded);
	EXPECT_EQ(GL::hasCurrentContext(), hadContext);
}

// What a followed call changes is on screen when the worker goes on, also when the change asks for its
// repaint at the next turn of the event loop (the display's coalesced repaint of all its views): by that
// turn the run holds the GL context again and the views could only show their last picture.
TEST_F(Runs, TheDisplaysDeferredRepaintFromAFollowedCallIsDrawnInItsTurn)
{
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	QTest::qWait(50);
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	DisplayWidgetMulti* display = window->display();
	ASSERT_NE(display, nullptr);
	ImageView2D* view = display->view2D(0);
	ASSERT_TRUE(view && view->isVisible() && !view->size().isEmpty());
	int before = -1;
	int after = -1;
	MainWindowBase::RunOptions options;
	options.background = true;
	options.takeOutput = false;
	options.addToHistory = false;
	const int status = window->runAlgorithm(algorithm.get(), options, [&]() {
		GuiThread::follow(display, [&]() {
			before = view->renderCount();
			display->requestUpdate();
		});
		// The worker goes on only once the followed call's turn is over.
		after = view->renderCount();
		return int(Algorithm::Success);
	});
	ASSERT_EQ(status, Algorithm::Success);
	EXPECT_GT(after, before) << "the display's views were not redrawn while the run went on";
}
