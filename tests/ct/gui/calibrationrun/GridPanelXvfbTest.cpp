// The grid distortion correction panel in the graphical host under Xvfb: a two-frame bead-grid set saved
// as a native file, opened with `ostrelan-gui FILE --open GridBasedDistortionCorrection`, and the screen
// taken. The picture stays in the build folder (tests/screenshots) for a look by eye.

#include "tests/common/XvfbServer.h"
#include "tests/ct/grid/BeadGridPhantom.h"

#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImageSet.h"

#include <QImage>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using Ostrelan::TestSupport::XvfbServer;

TEST(GridPanelXvfb, OstrelanGuiOpensTheGridPanelOnABeadGridSet)
{
	const std::string bin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
	const std::string screens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	if (!std::filesystem::exists(bin + "/ostrelan-gui"))
		GTEST_SKIP() << "build the target ostrelan-gui";
	if (!XvfbServer::available())
		GTEST_SKIP() << XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	const std::string dir = testing::TempDir() + "/grid-panel-xvfb-" + std::to_string(::getpid());
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir);
	std::filesystem::create_directories(screens);

	{
		MainWindowBase window;
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::XRay);
		for (int f = 0; f < 2; ++f)
		{
			BeadGrid::Spec spec;
			spec.width = spec.height = 128;
			spec.radius = 3.0;
			spec.lattice = {{63.5 + 2 * f, 63.5 - f}, 12.0, 4.0 * f};
			set->add(BeadGrid::Phantom(spec).image());
		}
		SharedImageSet* raw = set.get();
		window.dataModel()->add(std::move(set), "beads");
		ASSERT_TRUE(window.saveFile(QString::fromStdString(dir + "/beads.ost"), {raw})) << window.lastError().toStdString();
	}

	XvfbServer server;
	ASSERT_FALSE(server.display().empty()) << server.error();
	const std::string shot = screens + "/ostrelan-gui-grid-panel.png";
	std::filesystem::remove(shot);
	ASSERT_EQ(server.run(bin + "/ostrelan-gui -platform xcb " + dir + "/beads.ost --open GridBasedDistortionCorrection --screenshot " +
						 shot + " >" + dir + "/gui.log 2>&1"),
			  0);
	const QImage picture(QString::fromStdString(shot));
	ASSERT_FALSE(picture.isNull());
	// Not blank, and the beads of the shown frame: many dark pixels beside many light ones in the display.
	std::set<QRgb> colours;
	int dark = 0, light = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
		{
			const QRgb p = picture.pixel(x, y);
			colours.insert(p);
			const int grey = qGray(p);
			dark += grey < 110 && qRed(p) == qGreen(p) && qGreen(p) == qBlue(p) && grey > 0;
			light += grey > 230;
		}
	EXPECT_GT(colours.size(), 20u);
	EXPECT_GT(dark, 500);
	EXPECT_GT(light, 5000);
	std::filesystem::remove_all(dir);
}

// The panel test's own picture (detections, grid points, a grid-search curve) taken again on an X server:
// this program runs that one test under Xvfb, which grabs the whole screen.
TEST(GridPanelXvfb, ThePanelsOverlaysOnAnXServer)
{
	const std::string screens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	if (!XvfbServer::available())
		GTEST_SKIP() << XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	if (std::getenv("OSTRELAN_GRID_PANEL_XVFB"))
		GTEST_SKIP() << "already under Xvfb";
	char self[4096] = {};
	const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
	ASSERT_GT(n, 0);
	const std::string shot = screens + "/grid-panel-xvfb.png";
	std::filesystem::remove(shot);
	XvfbServer server;
	ASSERT_FALSE(server.display().empty()) << server.error();
	ASSERT_EQ(server.run("OSTRELAN_GRID_PANEL_XVFB=1 " + std::string(self) +
						 " --gtest_filter=GridPanel.ScreenshotOfCirclesGridPointsAndCurve >/dev/null 2>&1"),
			  0);
	const QImage picture(QString::fromStdString(shot));
	ASSERT_FALSE(picture.isNull());
	EXPECT_EQ(picture.size(), QSize(1280, 1024));
	// The bead circles are yellow, the grid points cyan, the curve red.
	int yellow = 0, cyan = 0, red = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
		{
			const QRgb p = picture.pixel(x, y);
			yellow += qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) < 80;
			cyan += qRed(p) < 80 && qGreen(p) > 200 && qBlue(p) > 200;
			red += qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
		}
	EXPECT_GT(yellow, 200);
	EXPECT_GT(cyan, 200);
	EXPECT_GT(red, 30);
}
