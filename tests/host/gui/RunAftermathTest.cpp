// What a run leaves behind in the window: the status bar and the views get their room back once the run's
// bars are gone, also after a cancelled run with nested tasks; a refusal is logged once.

#include "host/core/Log.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Algorithm.h"
#include "host/lib/Progress.h"

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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
	MainWindowBase window;
	window.resize(800, 600);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	QTest::qWait(50);
	const int statusBefore = window.statusBar()->height();
	const int centreBefore = window.centralWidget()->height();
	Plain algorithm;
	std::atomic<bool> nestedOpen{false};
	int statusDuring = 0;
	QTimer timer;
	int ticks = 0;
	QObject::connect(&timer, &QTimer::timeout, [&]() {
		if (!nestedOpen || ++ticks < 6)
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
		const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		for (int i = 0; !inner.wasCanceled() && std::chrono::steady_clock::now() < giveUp; i = (i + 1) % 100)
		{
			inner.setCurrentStep(i);
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		return int(Algorithm::Cancelled);
	});
	ASSERT_EQ(status, Algorithm::Cancelled);
	EXPECT_GT(statusDuring, statusBefore) << "the nested bars did not show";
	QTest::qWait(100);
	EXPECT_FALSE(window.progress()->isVisible());
	EXPECT_EQ(window.statusBar()->height(), statusBefore);
	EXPECT_EQ(window.centralWidget()->height(), centreBefore);
}
