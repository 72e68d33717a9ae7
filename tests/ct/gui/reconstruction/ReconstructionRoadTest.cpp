// The reconstruction road on the demo's 32³ scan, as a person takes it: the scan opened, CT › CT
// Reconstruction, the grid set, Compute. The picture after the run (tests/screenshots/reconstruction-road.png)
// shows the yellow volume box in the 3-D view and the reconstructed head in the slice views, which keep the
// whole centre (FDK does not iterate: no cost plot below them, also with logging on); the same road through ostrelan-gui on a private X server shows the opened panel and
// the box (tests/screenshots/ostrelan-gui-reconstruction-box.png).

#include "ct/gui/ReconstructionAlgorithmController.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "ct/reconstruction/handlers/LoggingHandler.h"
#include "ct/reconstruction/solvers/Solver.h"

#include "tests/common/CapturedCommand.h"
#include "tests/common/XvfbServer.h"
#include "tests/ct/gui/DemoScan.h"
#include "tests/ct/gui/PluginSuite.h"

#include "host/core/Properties.h"
#include "host/gl/GlBox.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/SharedImageSet.h"

#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using Ostrelan::TestSupport::runCaptured;
using Ostrelan::TestSupport::XvfbServer;

namespace
{
	const std::string kBin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
	const std::string kReconstructionRoadTestScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";

	bool yellow(QRgb c) { return qRed(c) > 180 && qGreen(c) > 180 && qBlue(c) < 90; }
	bool bright(QRgb c) { return qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) > 200; }

	/// Pixels of the picture inside the widget's rectangle (in the window's coordinates) that pass the test.
	int count(const QImage& picture, const QWidget* widget, const QWidget* window, bool (*test)(QRgb))
	{
		const QRect rect(widget->mapTo(window, QPoint(0, 0)), widget->size());
		int n = 0;
		for (int y = std::max(rect.top(), 0); y <= std::min(rect.bottom(), picture.height() - 1); ++y)
			for (int x = std::max(rect.left(), 0); x <= std::min(rect.right(), picture.width() - 1); ++x)
				n += test(picture.pixel(x, y));
		return n;
	}

	/// The demo's scan and phantom at 32³ from 90 projections, made once.
	class ReconstructionRoad : public GuiTest::DemoScanSuite
	{
	protected:
		static void SetUpTestSuite() { setUpDemoSuite("reconstruction-road"); }
		void SetUp() override
		{
			ASSERT_TRUE(pluginError.empty()) << pluginError;
			if (!demoMade)
				GTEST_SKIP() << "no scan to work on (build the target ostrelan): " << demoLog;
			std::filesystem::create_directories(kReconstructionRoadTestScreens);
		}

	};
}

TEST_F(ReconstructionRoad, AfterTheRunTheBoxAndTheHeadAreShownWithoutACostPlot)
{
	MainWindowBase window;
	window.createAlgorithmMenus();
	window.resize(1100, 800);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	ASSERT_TRUE(window.openFile(QString::fromStdString(folder + "/projections.ost"))) << window.lastError().toStdString();
	window.selectData({window.dataModel()->dataAt(0)});
	auto* panel = dynamic_cast<ReconstructionAlgorithmController*>(window.openAlgorithm("CT.Reconstruction"));
	ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
	ReconstructionAlgorithm* algorithm = panel->reconstructionAlgorithm();

	// The demo's grid: 32³ voxels over the phantom's 32 mm.
	Properties settings;
	algorithm->configuration(&settings);
	for (const char* key : {"width", "height", "slices"})
		settings.subProperties("VolumeDescriptor")->setParam(key, 32);
	settings.subProperties("VolumeDescriptor")->setParam("spacing", Eigen::Vector3d(1, 1, 1));
	algorithm->configure(&settings);
	ASSERT_EQ(algorithm->volumeDescriptor().dimensions(), Eigen::Vector3i(32, 32, 32));
	EXPECT_LT((panel->volumeBox()->object()->size() - Eigen::Vector3d::Constant(32)).norm(), 1e-9);
	LoggingHandler* logging = nullptr;
	for (const auto& h : algorithm->solver()->eventHandlers())
		if (!logging)
			logging = dynamic_cast<LoggingHandler*>(h.get());
	ASSERT_NE(logging, nullptr);
	logging->enableLogging = true;

	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window.statusBar()->currentMessage().toStdString();
	ASSERT_EQ(window.dataModel()->size(), 2);
	// The finished volume is the window's: the algorithm let go of it, and it is shown alone.
	ASSERT_NE(dynamic_cast<SharedImageSet*>(window.dataModel()->dataAt(1)), nullptr);
	EXPECT_NE(window.dataModel()->dataAt(1), algorithm->reconstruction());
	EXPECT_EQ(window.dataModel()->nameOf(window.dataModel()->dataAt(1)), "Reconstruction");
	ASSERT_EQ(window.selectedData().size(), 1u) << "the new volume is selected alone";
	EXPECT_EQ(window.selectedData().front(), window.dataModel()->dataAt(1));
	EXPECT_TRUE(window.display()->plotWidgets().empty()) << "no cost plot for FDK";
	EXPECT_FALSE(panel->costPlot()->isVisible());

	QTest::qWait(300); // repaints and layouts settle in the event loop
	const QImage picture = window.grab().toImage();
	ASSERT_FALSE(picture.isNull());
	EXPECT_TRUE(picture.save(QString::fromStdString(kReconstructionRoadTestScreens + "/reconstruction-road.png")));
	ViewGroup* group = window.display()->viewGroup(0);
	EXPECT_GT(count(picture, group->view(3), &window, yellow), 40) << "the yellow box in the 3-D view";
	for (int i = 0; i < 3; ++i)
		EXPECT_GT(count(picture, group->view(i), &window, bright), 40) << "the skull in slice view " << i;
	// The slice and 3-D views reach down to the bottom of the display: no plot row below them.
	const QWidget* lowest = group->view(2);
	for (int i = 0; i < 4; ++i)
		if (group->view(i)->mapTo(&window, QPoint(0, group->view(i)->height())).y() > lowest->mapTo(&window, QPoint(0, lowest->height())).y())
			lowest = group->view(i);
	const int viewsBottom = lowest->mapTo(&window, QPoint(0, lowest->height())).y();
	const int displayBottom = window.display()->mapTo(&window, QPoint(0, window.display()->height())).y();
	EXPECT_LT(displayBottom - viewsBottom, 40) << "room left below the views";
	window.close();
}

// ostrelan-gui on a private X server, the reconstruction opened on the scan from the command line: the
// panel in the controller area and the yellow box of the volume in the 3-D view.
TEST_F(ReconstructionRoad, OstrelanGuiOpensThePanelWithTheVolumeBox)
{
	if (!std::filesystem::exists(kBin + "/ostrelan-gui"))
		GTEST_SKIP() << "build the target ostrelan-gui";
	if (!XvfbServer::available())
		GTEST_SKIP() << XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	XvfbServer server;
	ASSERT_FALSE(server.display().empty()) << server.error();
	const std::string shot = kReconstructionRoadTestScreens + "/ostrelan-gui-reconstruction-box.png";
	std::filesystem::remove(shot);
	ASSERT_EQ(server.run(kBin + "/ostrelan-gui -platform xcb " + folder + "/projections.ost --open CT.Reconstruction --screenshot " +
						 shot + " >" + folder + "/open.log 2>&1"),
			  0);
	const QImage picture(QString::fromStdString(shot));
	ASSERT_FALSE(picture.isNull());
	int boxPixels = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			boxPixels += yellow(picture.pixel(x, y));
	EXPECT_GT(boxPixels, 40);
	std::string log;
	runCaptured("cat " + folder + "/open.log", log);
	EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
}
