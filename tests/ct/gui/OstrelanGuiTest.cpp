// ostrelan-gui as a person sees it, on a private X server: the window with a small phantom loaded is
// drawn, and its data list shows what an empty window's does not. The screenshots stay in the build
// folder (tests/screenshots) for a look by eye.

#include "tests/common/XvfbServer.h"

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

using Ostrelan::TestSupport::XvfbServer;

namespace
{
	const std::string kOstrelanGuiTestBin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
	const std::string kOstrelanGuiTestScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";

	/// Distinct colours in a rectangle.
	size_t colours(const QImage& image, const QRect& rect)
	{
		std::set<QRgb> seen;
		for (int y = rect.top(); y <= rect.bottom(); ++y)
			for (int x = rect.left(); x <= rect.right(); ++x)
				seen.insert(image.pixel(x, y));
		return seen.size();
	}

	/// Pixels that differ between two pictures inside a rectangle.
	int differing(const QImage& a, const QImage& b, const QRect& rect)
	{
		int n = 0;
		for (int y = rect.top(); y <= rect.bottom(); ++y)
			for (int x = rect.left(); x <= rect.right(); ++x)
				n += a.pixel(x, y) != b.pixel(x, y);
		return n;
	}
}

TEST(OstrelanGui, ScreenshotShowsTheLoadedPhantomInTheDataListAndTheViews)
{
	if (!std::filesystem::exists(kOstrelanGuiTestBin + "/ostrelan-gui") || !std::filesystem::exists(kOstrelanGuiTestBin + "/ostrelan"))
		GTEST_SKIP() << "build the targets ostrelan and ostrelan-gui";
	if (!XvfbServer::available())
		GTEST_SKIP() << XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	const std::string dir = testing::TempDir() + "/ostrelan-gui-" + std::to_string(::getpid());
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir);
	std::filesystem::create_directories(kOstrelanGuiTestScreens);
	// The programs run under the test's sanitizer settings: a leak report fails them.
	const std::string env;
	ASSERT_EQ(std::system((env + kOstrelanGuiTestBin + "/ostrelan run SheppLogan dim=32 --out " + dir + "/phantom.ost >" + dir +
						   "/run.log 2>&1")
							  .c_str()),
			  0);

	XvfbServer server;
	ASSERT_FALSE(server.display().empty()) << server.error();
	const std::string empty = kOstrelanGuiTestScreens + "/ostrelan-gui-empty.png";
	const std::string loaded = kOstrelanGuiTestScreens + "/ostrelan-gui-phantom.png";
	std::filesystem::remove(empty);
	std::filesystem::remove(loaded);
	ASSERT_EQ(server.run(env + kOstrelanGuiTestBin + "/ostrelan-gui -platform xcb --screenshot " + empty + " >" + dir + "/empty.log 2>&1"), 0);
	ASSERT_EQ(server.run(env + kOstrelanGuiTestBin + "/ostrelan-gui -platform xcb " + dir + "/phantom.ost --screenshot " + loaded + " >" +
						 dir + "/loaded.log 2>&1"),
			  0);

	const QImage a(QString::fromStdString(empty)), b(QString::fromStdString(loaded));
	ASSERT_FALSE(a.isNull());
	ASSERT_FALSE(b.isNull());
	ASSERT_EQ(a.size(), QSize(1280, 1024));
	ASSERT_EQ(b.size(), a.size());
	// Not blank: the window (menus, docks, text) shows many colours.
	EXPECT_GT(colours(b, b.rect()), 20u);
	// The window sits at the top left of the undecorated screen; its data list is the left dock. With the
	// phantom loaded the list shows a selected row that the empty window's list does not.
	const QRect dataList(0, 40, 240, 200);
	EXPECT_GT(differing(a, b, dataList), 500);
	// Selected rows are drawn in the highlight colour: a blue band appears only in the loaded window.
	const auto blueish = [](const QImage& image, const QRect& r) {
		int n = 0;
		for (int y = r.top(); y <= r.bottom(); ++y)
			for (int x = r.left(); x <= r.right(); ++x)
			{
				const QColor c(image.pixel(x, y));
				n += c.blue() > 150 && c.red() < 120;
			}
		return n;
	};
	EXPECT_EQ(blueish(a, dataList), 0);
	EXPECT_GT(blueish(b, dataList), 1000);

	// The display: in the empty window one 2-D view fills it, framed in the views' border colour; its
	// bounding box is the display's place. With the phantom selected the display shows the volume's three
	// slice views (top left, top right, bottom left) and its 3-D view (bottom right).
	QRect display;
	for (int y = 0; y < a.height(); ++y)
		for (int x = 0; x < a.width(); ++x)
			if (a.pixel(x, y) == qRgb(70, 70, 80))
				display |= QRect(x, y, 1, 1);
	ASSERT_GT(display.width(), 200);
	ASSERT_GT(display.height(), 200);
	const QSize half(display.width() / 2, display.height() / 2);
	const QRect quarters[4] = {QRect(display.topLeft(), half), QRect(display.topLeft() + QPoint(half.width(), 0), half),
		QRect(display.topLeft() + QPoint(0, half.height()), half),
		QRect(display.topLeft() + QPoint(half.width(), half.height()), half)};
	const auto count = [](const QImage& image, const QRect& r, const auto& accept) {
		int n = 0;
		for (int y = r.top() + 3; y <= r.bottom() - 3; ++y)
			for (int x = r.left() + 3; x <= r.right() - 3; ++x)
				n += accept(QColor(image.pixel(x, y)));
		return n;
	};
	const auto bright = [](const QColor& c) { return c.red() > 200 && c.green() > 200 && c.blue() > 200; };
	const auto tissue = [](const QColor& c) { return c.red() > 40 && c.red() < 200 && c.red() == c.green() && c.green() == c.blue(); };
	for (int q = 0; q < 3; ++q)
	{
		// The skull: a bright ring around grey tissue; nothing of it in the empty window.
		EXPECT_GT(count(b, quarters[q], bright), 300) << "slice view " << q;
		EXPECT_GT(count(b, quarters[q], tissue), 5 * count(b, quarters[q], bright)) << "slice view " << q;
		EXPECT_EQ(count(a, quarters[q], bright), 0) << "slice view " << q;
		const QPoint centre = quarters[q].center();
		EXPECT_FALSE(bright(QColor(b.pixel(centre)))) << "the inside of the skull is darker than its ring";
	}
	const auto boxColour = [](const QColor& c) { return c.blue() > 200 && c.green() > 150 && c.red() < 120; };
	EXPECT_GT(count(b, quarters[3], boxColour), 100) << "the 3-D view draws the volume's box";
	std::filesystem::remove_all(dir);
}

// On the off-screen platform: a file that does not load is reported with the reader's message and the
// program goes on (its screenshot is still written); a bad argument is a usage error.
TEST(OstrelanGui, AFileThatFailsToLoadIsReportedAndTheProgramGoesOn)
{
	if (!std::filesystem::exists(kOstrelanGuiTestBin + "/ostrelan-gui"))
		GTEST_SKIP() << "build the target ostrelan-gui";
	const std::string dir = testing::TempDir() + "/ostrelan-gui-bad-" + std::to_string(::getpid());
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir);
	{
		std::FILE* f = std::fopen((dir + "/broken.ost").c_str(), "w");
		ASSERT_NE(f, nullptr);
		std::fputs("not a native data file", f);
		std::fclose(f);
	}
	const auto run = [&](const std::string& args) {
		const int status = std::system(("QT_QPA_PLATFORM=offscreen " + kOstrelanGuiTestBin + "/ostrelan-gui " + args + " >" + dir +
										"/out.log 2>" + dir + "/err.log")
										   .c_str());
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	};
	const auto err = [&]() {
		std::ifstream in(dir + "/err.log");
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	};
	EXPECT_EQ(run(dir + "/broken.ost --screenshot " + dir + "/shot.png"), 0) << err();
	EXPECT_NE(err().find("Cannot open \"" + dir + "/broken.ost\""), std::string::npos) << err();
	EXPECT_FALSE(QImage(QString::fromStdString(dir + "/shot.png")).isNull());

	EXPECT_EQ(run("--bogus"), 2);
	EXPECT_NE(err().find("unknown option --bogus"), std::string::npos) << err();
	EXPECT_EQ(run("--screenshot"), 2);
	EXPECT_NE(err().find("--screenshot needs an output file"), std::string::npos) << err();
	std::filesystem::remove_all(dir);
}
