// ostrelan-gui on the main job's projections, on a private X server: the display shows the focused frame
// in its 2-D view and, below it, the acquisition geometry in the 3-D view (the circle of source positions,
// the focused frame's detector outlined in white and its rays, yellow at the source). The screenshot stays
// in the build folder (tests/screenshots) for a look by eye.

#include "tests/common/XvfbServer.h"

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using Ostrelan::TestSupport::XvfbServer;

namespace
{
	const std::string kBin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
	const std::string kScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";

	template <typename Accept>
	int count(const QImage& image, const QRect& r, Accept accept)
	{
		int n = 0;
		for (int y = r.top(); y <= r.bottom(); ++y)
			for (int x = r.left(); x <= r.right(); ++x)
				n += accept(QColor(image.pixel(x, y)));
		return n;
	}
}

TEST(OstrelanGuiProjections, TheFrameShowsIn2DAndTheTrajectoryIn3D)
{
	if (!std::filesystem::exists(kBin + "/ostrelan-gui") || !std::filesystem::exists(kBin + "/ostrelan"))
		GTEST_SKIP() << "build the targets ostrelan and ostrelan-gui";
	if (!XvfbServer::available())
		GTEST_SKIP() << XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	const std::string dir = testing::TempDir() + "/ostrelan-gui-projections-" + std::to_string(::getpid());
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir);
	std::filesystem::create_directories(kScreens);
	const std::string demo = std::string(OSTRELAN_TEST_DATA_DIR) + "/../../scripts/demo";
	ASSERT_EQ(std::system((demo + " --size 32 --projections 90 --out " + dir + " --app " + kBin + "/ostrelan >" + dir +
						   "/demo.log 2>&1")
							  .c_str()),
			  0);

	XvfbServer server;
	ASSERT_FALSE(server.display().empty()) << server.error();
	const std::string empty = dir + "/empty.png";
	const std::string shot = kScreens + "/ostrelan-gui-projections.png";
	std::filesystem::remove(shot);
	ASSERT_EQ(server.run(kBin + "/ostrelan-gui -platform xcb --screenshot " + empty + " >" + dir + "/empty.log 2>&1"), 0);
	ASSERT_EQ(server.run(kBin + "/ostrelan-gui -platform xcb " + dir + "/projections.ost --screenshot " + shot + " >" +
						 dir + "/loaded.log 2>&1"),
			  0);
	const QImage a(QString::fromStdString(empty)), b(QString::fromStdString(shot));
	ASSERT_FALSE(a.isNull());
	ASSERT_FALSE(b.isNull());
	ASSERT_EQ(b.size(), a.size());

	// The display's place: the bounding box of the views' border colour in the empty window (one 2-D view
	// fills it there). With the projections the 2-D view takes its upper part, the frame slider follows,
	// and the 3-D view takes the lower part.
	QRect display;
	for (int y = 0; y < a.height(); ++y)
		for (int x = 0; x < a.width(); ++x)
			if (a.pixel(x, y) == qRgb(70, 70, 80))
				display |= QRect(x, y, 1, 1);
	ASSERT_GT(display.width(), 200);
	ASSERT_GT(display.height(), 200);
	const int middle = display.center().y();
	const QRect upper(display.left() + 3, display.top() + 3, display.width() - 6, middle - 30 - display.top());
	const QRect lower(display.left() + 3, middle + 25, display.width() - 6, display.bottom() - 3 - middle - 25);

	const auto yellow = [](const QColor& c) { return c.red() > 150 && c.green() > 150 && c.blue() < 110; };
	const auto white = [](const QColor& c) { return c.red() > 200 && c.green() > 200 && c.blue() > 200; };
	const auto red = [](const QColor& c) { return c.red() > 180 && c.green() < 120 && c.blue() < 120; };
	const auto grey = [](const QColor& c) { return c.red() > 40 && c.red() == c.green() && c.green() == c.blue(); };

	// 2-D view: the frame, a grey picture of the phantom's shadow; no geometry drawn there. Its caption
	// ("frame i/N", yellow text in the top left corner) is the only yellow the view may hold.
	const int frame = count(b, upper, grey);
	EXPECT_GT(frame, 2000);
	const QRect belowCaption = upper.adjusted(0, 24, 0, 0);
	EXPECT_EQ(count(b, belowCaption, yellow), 0);
	EXPECT_EQ(count(a, upper, grey), 0) << "the empty window's view is blank";
	// 3-D view: the source positions around the circle (red points), the rays (yellow at the source) and
	// the focused frame's white detector outline; none of it in the empty window.
	const int rays = count(b, lower, yellow), lines = count(b, lower, white), sources = count(b, lower, red);
	EXPECT_GT(rays, 20);
	EXPECT_GT(lines, 5);
	EXPECT_GT(sources, 200);
	EXPECT_EQ(count(a, lower, yellow) + count(a, lower, red), 0);
	RecordProperty("frame", frame);
	RecordProperty("yellow", rays);
	RecordProperty("white", lines);
	RecordProperty("sources", sources);
	b.copy(lower).scaled(lower.size() * 2).save(QString::fromStdString(kScreens + "/ostrelan-gui-projections-3d.png"));

	std::ifstream log(dir + "/loaded.log");
	const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
	EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
	std::filesystem::remove_all(dir);
}
