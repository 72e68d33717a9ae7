// What a run leaves behind in the window: the status bar and the views get their room back once the run's
// bars are gone, also after a cancelled run with nested tasks; a refusal is logged once, as one error, and
// the status bar quotes its reason.

#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Algorithm.h"
#include "host/lib/DataList.h"
#include "host/lib/Progress.h"

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Ostrelan;

namespace
{
	class Plain : public Algorithm
	{
	public:
		Plain() { setFactoryInfo(FactoryInfo("Test.Nested", "Tests;Nested", DataList())); }
		void compute() override { setStatus(Success); }
	};
}

// A run with an outer task and a nested one, cancelled while both bars show: afterwards the status bar is
// as high as before the run and the centre of the window has its height back.
TEST(RunAftermath, ACancelledNestedRunGivesTheStatusBarsRoomBack)
{
	// Every step waits for the state it needs (a loaded machine lays the window out late), with deadlines
	// far above what a quiet machine takes.
	MainWindowBase window;
	window.resize(800, 600);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	ASSERT_TRUE(QTest::qWaitFor([&]() { return !window.progress()->isVisible() && window.statusBar()->height() > 0; }, 60000));
	QCoreApplication::processEvents();
	const int statusBefore = window.statusBar()->height();
	const int centreBefore = window.centralWidget()->height();
	Plain algorithm;
	std::atomic<bool> nestedOpen{false};
	int statusDuring = 0;
	QTimer timer;
	const auto shownBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	QObject::connect(&timer, &QTimer::timeout, [&]() {
		// Cancel once the nested bars have taken their room (or, failing that, at the deadline).
		if (!nestedOpen || (window.statusBar()->height() <= statusBefore && std::chrono::steady_clock::now() < shownBy))
			return;
		statusDuring = window.statusBar()->height();
		QTest::mouseClick(window.progress()->cancelButton(), Qt::LeftButton);
		timer.stop();
	});
	timer.start(10);
	MainWindowBase::RunOptions options;
	options.background = true;
	options.takeOutput = false;
	options.addToHistory = false;
	const int status = window.runAlgorithm(&algorithm, options, [&]() {
		Progress::Task outer(algorithm.progress(), 4, "Registering");
		outer.setCurrentStep(1);
		Progress::Task inner(algorithm.progress(), 100, "Level 1");
		nestedOpen = true;
		const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
		for (int i = 0; !inner.wasCanceled() && std::chrono::steady_clock::now() < giveUp; i = (i + 1) % 100)
		{
			inner.setCurrentStep(i);
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		return int(Algorithm::Cancelled);
	});
	ASSERT_EQ(status, Algorithm::Cancelled);
	EXPECT_GT(statusDuring, statusBefore) << "the nested bars did not show";
	EXPECT_TRUE(QTest::qWaitFor([&]() { return !window.progress()->isVisible(); }, 60000)) << "the bar stayed";
	EXPECT_TRUE(QTest::qWaitFor([&]() { return window.statusBar()->height() == statusBefore; }, 60000))
		<< "the status bar kept " << window.statusBar()->height() << " px, " << statusBefore << " before the run";
	EXPECT_EQ(window.centralWidget()->height(), centreBefore);
}

namespace
{
	/// Refuses negative values of "limit", logging why, as the catalogue's algorithms do; its run fails
	/// with a logged reason when "limit" is 0.
	class Refusing : public Algorithm
	{
	public:
		Refusing() { setFactoryInfo(FactoryInfo("Test.Refusing", "Tests;Refusing", DataList())); }
		void configure(const Properties* p) override
		{
			int value = 0;
			if (p && p->param("limit", value) && value < 0)
			{
				LOG_ERROR("Test.Refusing", "the limit must not be negative");
				return;
			}
			Algorithm::configure(p);
		}
		void compute() override
		{
			if (limit == 0)
			{
				LOG_ERROR("Test.Refusing", "a limit of 0 leaves nothing to do");
				setStatus(InvalidInput);
				return;
			}
			setStatus(Success);
		}
		Parameter<int> limit{"limit", 0, this};
	};
}

// A refusal reaches the log once, from whoever refused, and the status bar quotes its reason: a value the
// algorithm refuses in the panel, and a run it refuses.
TEST(RunAftermath, ARefusalIsLoggedOnceAndQuotedInTheStatus)
{
	MainWindowBase window;
	Refusing algorithm;
	auto owned = std::make_unique<DefaultAlgorithmController>(&algorithm, "Refusing", true, true);
	DefaultAlgorithmController* panel = owned.get();
	panel->setMainWindow(&window);
	panel->init();
	window.addController(std::move(owned));
	window.show();
	std::vector<std::string> logged;
	int errors = 0;
	const int sink = Log::addSink([&](const Log::Record& r) {
		if (r.level >= Log::WARNING)
			logged.push_back(r.text);
		errors += r.level >= Log::ERROR;
	});
	const auto mentions = [&](const std::string& words) {
		return std::count_if(logged.begin(), logged.end(), [&](const std::string& line) { return line.find(words) != std::string::npos; });
	};

	auto* box = qobject_cast<QSpinBox*>(panel->editorOf("limit"));
	ASSERT_NE(box, nullptr);
	box->setValue(-3);
	QCoreApplication::processEvents();
	EXPECT_EQ(algorithm.limit, 0);
	EXPECT_EQ(mentions("must not be negative"), 1);
	EXPECT_EQ(logged.size(), 1u) << "the panel logged the refusal again";
	EXPECT_TRUE(window.statusBar()->currentMessage().contains("must not be negative")) << window.statusBar()->currentMessage().toStdString();

	logged.clear();
	errors = 0;
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_EQ(mentions("leaves nothing to do"), 1);
	// One refusal, one error: the window's own line, which says where the run ended, is information.
	EXPECT_EQ(errors, 1) << "the refused run gave more than one error line";
	EXPECT_TRUE(window.statusBar()->currentMessage().endsWith("leaves nothing to do")) << window.statusBar()->currentMessage().toStdString();
	Log::removeSink(sink);
}
