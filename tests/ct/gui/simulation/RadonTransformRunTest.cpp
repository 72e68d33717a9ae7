// The Radon transform's run in the window (offscreen): its bar moves while the sinograms are computed, not
// only at the end, and Cancel clicked part way stops the run and adds nothing.

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Algorithm.h"
#include "host/lib/SharedImageSet.h"

#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using namespace Ostrelan;

namespace RadonTransformRunTest
{
	/// Watches the window's bars on the GUI thread while a run goes on; with `cancelOnceMoved`, clicks Cancel
	/// the first time a bar stands above 0.
	class BarWatch
	{
	public:
		BarWatch(MainWindowBase& window, bool cancelOnceMoved)
			: m_window(window)
			, m_cancelOnceMoved(cancelOnceMoved)
		{
			m_timer.setInterval(5);
			QObject::connect(&m_timer, &QTimer::timeout, [this]() { tick(); });
			m_timer.start();
		}

		/// Values (0 … 1000) seen during the run that lay strictly between an empty and a full bar.
		int partWayLooks = 0;
		int highest = 0;
		/// The bar's value at the Cancel click (−1: no click).
		int valueAtCancel = -1;

	private:
		void tick()
		{
			if (!m_window.runningAlgorithm() || valueAtCancel >= 0)
				return;
			GuiProgress& progress = *m_window.progress();
			progress.showRecorded();
			int value = 0;
			for (const QProgressBar* bar : progress.bars())
				if (bar->maximum() > 0)
					value = std::max(value, bar->value());
			highest = std::max(highest, value);
			if (value > 0 && value < 1000)
				++partWayLooks;
			if (m_cancelOnceMoved && value > 0)
			{
				valueAtCancel = value;
				QTest::mouseClick(progress.cancelButton(), Qt::LeftButton);
			}
		}

		MainWindowBase& m_window;
		bool m_cancelOnceMoved = false;
		QTimer m_timer;
	};
}

using namespace RadonTransformRunTest;

TEST(RadonTransformRun, TheBarMovesDuringTheWorkAndCancelStopsItPartWay)
{
	CT::PluginTest::ensurePlugin();
	auto window = std::make_unique<MainWindowBase>();
	window->resize(900, 700);
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	// Small frames, but enough of them (a step per 16 angles of a frame) for the run to be seen going.
	std::unique_ptr<SharedImageSet> set = CT::TestSets::makeProjections(12, 40, 32);
	SharedImageSet* projections = set.get();
	window->dataModel()->add(std::move(set), "projections");
	window->selectData({projections});
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(window->openAlgorithm("CT.RadonTransform"));
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	ASSERT_NE(panel->computeButton(), nullptr);
	Algorithm* radon = panel->algorithm();

	{
		SCOPED_TRACE("a run to its end");
		BarWatch watch(*window, false);
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		ASSERT_EQ(radon->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
		EXPECT_GT(watch.partWayLooks, 0) << "the bar never stood part way during the run (highest " << watch.highest / 10.0 << " %)";
		EXPECT_EQ(window->dataModel()->size(), 2);
	}
	{
		SCOPED_TRACE("Cancel once the bar has moved");
		BarWatch watch(*window, true);
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		ASSERT_GT(watch.valueAtCancel, 0) << "the bar never moved off 0 during the run";
		EXPECT_LT(watch.valueAtCancel, 1000) << "Cancel came only once the work was done";
		EXPECT_EQ(radon->status(), Algorithm::Cancelled);
		EXPECT_EQ(window->dataModel()->size(), 2) << "a cancelled run added a row";
		EXPECT_TRUE(window->statusBar()->currentMessage().contains("cancelled")) << window->statusBar()->currentMessage().toStdString();
	}
	window->closeAlgorithm(radon);
}
