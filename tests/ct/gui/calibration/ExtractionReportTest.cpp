// What the marker calibration panel's extraction tells the user in the main window: its bar counts the
// frames as they are extracted (one step per frame, read whenever a frame is shown), and a run that stops
// because no frame showed a marker says so in the status bar instead of "Extract all … finished".

#include "tests/ct/gui/calibration/CalibrationPanelFixture.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/gui/calibration/DialogPrompts.h"

#include "host/gui/GuiProgress.h"
#include "host/lib/TypedImage.h"

#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::CalibrationPanelTesting;

namespace
{
	/// Every frame a flat 50000: nothing to extract.
	void blank(SharedImageSet& set)
	{
		for (int i = 0; i < set.size(); ++i)
		{
			auto* frame = dynamic_cast<TypedImage<uint16_t>*>(set.mem(i));
			ASSERT_NE(frame, nullptr);
			for (int y = 0; y < frame->descriptor().height; ++y)
				for (int x = 0; x < frame->descriptor().width; ++x)
					frame->at(x, y) = 50000;
		}
	}
}

// "Extract all" on ten frames: each time the panel shows the frame it has just extracted, the bar of the
// run (brought up to date with what the extraction reported) stands at the frames done before it, so it
// climbs from 0 to 90 % in steps of a tenth; it never sits at 0 % for the whole extraction.
TEST(CalibrationExtractionReport, TheBarCountsTheFramesExtracted)
{
	constexpr int kFrames = 10;
	PanelHarness h(kFrames);
	h.window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window));
	GuiProgress& progress = *h.window.progress();
	std::vector<int> seen;
	SignalReceiver watch;
	h.set->signalSelectionChanged.connect(&watch, [&]() {
		if (!h.window.runningAlgorithm())
			return;
		progress.showRecorded();
		const std::vector<QProgressBar*> bars = progress.bars();
		seen.push_back(bars.empty() ? -1 : bars.back()->value());
	});
	h.widget<QPushButton>("pushButtonExtractAll")->click();
	h.set->signalSelectionChanged.disconnect(&watch);
	ASSERT_EQ(h.panel->points().size(), size_t(kFrames));
	// Frame 0 is the focused frame already: showing it changes no selection.
	ASSERT_GE(seen.size(), size_t(kFrames - 1)) << "the frames were not shown one after the other";
	// The last look at each frame's showing: frame i shows after i frames were counted.
	std::vector<int> atFrame;
	for (size_t k = 0; k < seen.size(); ++k)
		if (k + 1 == seen.size() || seen[k + 1] != seen[k])
			atFrame.push_back(seen[k]);
	EXPECT_GE(*std::max_element(seen.begin(), seen.end()), 1000 * (kFrames - 1) / kFrames)
		<< "the bar read " << testing::PrintToString(seen);
	EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << testing::PrintToString(seen);
	EXPECT_GE(atFrame.size(), size_t(kFrames - 2)) << "the bar did not move with each frame: " << testing::PrintToString(seen);
}

// "Run" on four frames without a marker stops after the extraction; the status bar ends on why it stopped,
// as the log's error and the box do, not on the extraction's "finished". "Extract all" alone on them
// finishes with the warning that no frame showed a marker.
TEST(CalibrationExtractionReport, AStopForLackOfMarkersIsNoSuccessInTheStatusBar)
{
	const std::filesystem::path folder =
		std::filesystem::path(testing::TempDir()) / ("calibration-extraction-report-" + std::to_string(::getpid()));
	std::filesystem::remove_all(folder);
	std::filesystem::create_directories(folder);
	PanelHarness h(4, [](SharedImageSet& set) {
		blank(set);
		CT::Utils::makeConeBeamData(set);
	}, [&](ConeBeamCalibration& a) { a.setOutputFolder(folder.string()); });
	int boxes = 0;
	Prompts::ScopedAnswerSource answers{{[&](const Prompts::MessageRequest&) {
											 ++boxes;
											 return QMessageBox::Ok;
										 },
		nullptr}};

	h.widget<QPushButton>("pushButtonRun")->click();
	const QString stopped = h.window.statusBar()->currentMessage();
	EXPECT_TRUE(stopped.startsWith("No markers were found in any of the 4 frames")) << stopped.toStdString();
	EXPECT_FALSE(stopped.contains("finished")) << stopped.toStdString();
	EXPECT_EQ(boxes, 1);

	h.widget<QPushButton>("pushButtonExtractAll")->click();
	const QString extracted = h.window.statusBar()->currentMessage();
	EXPECT_TRUE(extracted.contains("finished with a warning: No markers were found in any of the 4 frames")) << extracted.toStdString();
	h.close();
	std::filesystem::remove_all(folder);
}
