// ostrelan-gui driven from outside, as a person drives it, on a private X server: keys and pointer events
// sent with xdotool open CT › CT Reconstruction through the menu on a small scan, set a 64³ grid in the
// panel, press Compute, scroll the axial slice view with the wheel, window it with a right-drag, save the
// result through File › Save and quit. The screen is read from the server's frame buffer. The key strokes
// that reach the menu entry and the panel's fields are found first on a copy of the window (same menus,
// same panel, same focus order), so that the test follows the catalogue and the panel as they change; the
// copy is made in a fresh run of this program, whose catalogue is the one the window has, not one that
// earlier tests of this process loaded and unloaded.

#include "tests/common/XvfbServer.h"

#include "host/core/PluginManager.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Ostrelan;
using Ostrelan::TestSupport::XvfbServer;

namespace
{
	const std::string kDrivenBin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
	const std::string kDrivenLibrary = std::string(OSTRELAN_BINARY_DIR) + "/lib/libOstrelanCT.so";
	const std::string kDrivenScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	const char* const kXdotool = "/usr/bin/xdotool";

	std::string shellOutput(const std::string& command, int& exitCode)
	{
		std::string output;
		if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r"))
		{
			char buffer[4096];
			while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
				output.append(buffer, n);
			const int status = ::pclose(pipe);
			exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}
		else
			exitCode = -1;
		return output;
	}

	std::string readText(const std::string& file)
	{
		std::ifstream in(file);
		return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}

	void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

	/// Waits until the condition holds, checking every 100 ms; false after the time is up.
	bool waitFor(const std::function<bool()>& condition, double seconds)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
		while (!condition())
		{
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			sleepMs(100);
		}
		return true;
	}

	/// The window under test: the program started on the server, with its output in files.
	class Program
	{
	public:
		Program(const std::string& command, const std::string& display, const std::string& configFolder)
		{
			// `exec` leaves the program itself as the child, so that its exit code is the one seen here.
			const std::string line = "exec env DISPLAY=" + display + " QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=" + configFolder + " " + command;
			const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
			if (posix_spawn(&m_pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
				m_pid = -1;
		}
		~Program()
		{
			if (m_pid > 0)
			{
				::kill(m_pid, SIGKILL);
				::waitpid(m_pid, nullptr, 0);
			}
		}
		bool started() const { return m_pid > 0; }
		/// The exit code once the program ends within the time; nothing while it still runs.
		std::optional<int> exitCode(double seconds)
		{
			std::optional<int> code;
			waitFor(
				[&]() {
					int status = 0;
					if (m_pid <= 0 || ::waitpid(m_pid, &status, WNOHANG) != m_pid)
						return false;
					m_pid = -1;
					code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
					return true;
				},
				seconds);
			return code;
		}

	private:
		pid_t m_pid = -1;
	};

	/// The screen as the server holds it in its frame buffer file (XWD: a big-endian header, a colour
	/// table, then rows of 32-bit pixels in the server's byte order, blue first here).
	QImage readScreen(const std::string& file)
	{
		std::ifstream in(file, std::ios::binary);
		std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		if (data.size() < 100)
			return {};
		const auto field = [&](int i) {
			const unsigned char* p = data.data() + 4 * i;
			return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
		};
		const uint32_t headerSize = field(0), width = field(4), height = field(5), bitsPerPixel = field(11),
					   bytesPerLine = field(12), colours = field(19);
		const size_t offset = size_t(headerSize) + size_t(colours) * 12;
		if (bitsPerPixel != 32 || offset + size_t(bytesPerLine) * height > data.size())
			return {};
		QImage image(int(width), int(height), QImage::Format_RGB32);
		for (uint32_t y = 0; y < height; ++y)
			std::memcpy(image.scanLine(int(y)), data.data() + offset + size_t(y) * bytesPerLine, size_t(width) * 4);
		return image;
	}

	bool darkPixel(QRgb c) { return std::max({qRed(c), qGreen(c), qBlue(c)}) < 40; }
	bool yellowPixel(QRgb c) { return qRed(c) > 150 && qGreen(c) > 150 && qBlue(c) < 100; }
	bool greyPixel(QRgb c)
	{
		return std::abs(qRed(c) - qGreen(c)) < 4 && std::abs(qGreen(c) - qBlue(c)) < 4 && qRed(c) > 20 && qRed(c) < 245;
	}

	int countYellow(const QImage& screen, const QRect& rect)
	{
		int n = 0;
		for (int y = rect.top(); y <= rect.bottom(); ++y)
			for (int x = rect.left(); x <= rect.right(); ++x)
				n += yellowPixel(screen.pixel(x, y));
		return n;
	}

	/// The axial slice view: the top-left view of the display, black around the yellowPixel volume box before
	/// anything is reconstructed. Found as the first long darkPixel run of a row near the window's top, then
	/// followed up and down along its left edge.
	QRect findAxialView(const QImage& screen, const QRect& window)
	{
		for (int y = window.top() + 40; y < window.top() + 160; y += 10)
		{
			int start = -1, gap = 0;
			for (int x = window.left(); x < window.left() + window.width() * 3 / 4; ++x)
			{
				const QRgb c = screen.pixel(x, y);
				if (darkPixel(c) || (start >= 0 && yellowPixel(c) && gap < 4))
				{
					if (start < 0)
						start = x;
					gap = darkPixel(c) ? 0 : gap + 1;
					continue;
				}
				if (start >= 0 && x - start >= 120)
				{
					const int left = start, right = x - 1, column = left + 1;
					int top = y, bottom = y;
					while (top > window.top() && darkPixel(screen.pixel(column, top - 1)))
						--top;
					while (bottom < window.bottom() && darkPixel(screen.pixel(column, bottom + 1)))
						++bottom;
					const QRect view(QPoint(left, top), QPoint(right, bottom));
					// The reconstruction panel's yellow volume box is drawn in it.
					if (bottom - top >= 100 && countYellow(screen, view) > 100)
						return view;
				}
				start = -1;
				gap = 0;
			}
		}
		return {};
	}

	int countPixels(const QImage& screen, const QRect& rect, bool (*accept)(QRgb))
	{
		int n = 0;
		for (int y = rect.top(); y <= rect.bottom(); ++y)
			for (int x = rect.left(); x <= rect.right(); ++x)
				n += accept(screen.pixel(x, y));
		return n;
	}

	int differingPixels(const QImage& a, const QImage& b, const QRect& rect)
	{
		int n = 0;
		for (int y = rect.top(); y <= rect.bottom(); ++y)
			for (int x = rect.left(); x <= rect.right(); ++x)
				n += a.pixel(x, y) != b.pixel(x, y);
		return n;
	}

	double meanGrey(const QImage& screen, const QRect& rect)
	{
		double sum = 0;
		int n = 0;
		for (int y = rect.top(); y <= rect.bottom(); ++y)
			for (int x = rect.left(); x <= rect.right(); ++x)
				if (const QRgb c = screen.pixel(x, y); !yellowPixel(c))
					sum += qGray(c), ++n;
		return n ? sum / n : 0.0;
	}

	/// The key strokes (xdotool key names) that open the entry through the menu bar and the panel's
	/// fields through Tab, found on a copy of the window in this process.
	struct Route
	{
		std::vector<std::string> toEntry;
		/// From the focus the window has after the entry opened to each field, in order.
		std::vector<int> tabsToField;
		int tabsToCompute = 0;
		std::string error;
	};

	/// Tab presses (sent to the focus widget, as the keyboard does) until the widget has the focus; −1
	/// when the focus never gets there.
	int tabsUntil(QWidget* target)
	{
		for (int n = 0; n < 400; ++n)
		{
			QWidget* focus = QApplication::focusWidget();
			if (focus && (focus == target || target->isAncestorOf(focus)))
				return n;
			QTest::keyClick(focus ? focus : QApplication::activeWindow(), Qt::Key_Tab);
		}
		return -1;
	}

	const char* const kRouteVariable = "OSTRELAN_DRIVEN_ROUTE";
	const char* const kRouteScan = "OSTRELAN_DRIVEN_SCAN";
	const std::string kRouteId = "CT.Reconstruction";
	/// In the order the panel shows them, so that Tab goes forward a few steps from one to the next.
	const std::vector<std::string> kRouteFields = {"VolumeDescriptor/height", "VolumeDescriptor/slices", "VolumeDescriptor/width"};

	/// The route as text: the keys to the entry on the first line, the Tab counts on the second; an
	/// error alone on a line starting with "error:".
	std::string routeText(const Route& route)
	{
		if (!route.error.empty())
			return "error: " + route.error + "\n";
		std::string text;
		for (const std::string& key : route.toEntry)
			text += key + " ";
		text += "\n";
		for (int tabs : route.tabsToField)
			text += std::to_string(tabs) + " ";
		return text + std::to_string(route.tabsToCompute) + "\n";
	}

	Route readRoute(const std::string& text, size_t fields)
	{
		Route route;
		if (text.rfind("error: ", 0) == 0 || text.empty())
		{
			route.error = text.empty() ? "no route" : text.substr(7);
			return route;
		}
		std::istringstream in(text);
		std::string line, word;
		std::getline(in, line);
		std::istringstream keys(line);
		while (keys >> word)
			route.toEntry.push_back(word);
		int tabs = 0;
		for (size_t i = 0; i < fields && in >> tabs; ++i)
			route.tabsToField.push_back(tabs);
		if (route.tabsToField.size() != fields || !(in >> route.tabsToCompute) || route.toEntry.empty())
			route.error = "an unreadable route: " + text;
		return route;
	}

	Route findRoute(const std::string& projections, const std::string& id, const std::vector<std::string>& fields)
	{
		Route route;
		MainWindowBase window;
		window.createAlgorithmMenus();
		if (!window.openFile(QString::fromStdString(projections)))
		{
			route.error = window.lastError().toStdString();
			return route;
		}
		window.show();
		window.activateWindow();
		if (!QTest::qWaitForWindowActive(&window))
		{
			route.error = "the copy of the window did not become active";
			return route;
		}
		QAction* entry = nullptr;
		for (QAction* action : window.algorithmActions())
			if (action->data().toString().toStdString() == id)
				entry = action;
		if (!entry || !entry->isEnabled())
		{
			route.error = id + " is not an enabled menu entry on the scan";
			return route;
		}
		// Alt+F opens the first menu, Left from there the last one (the bar wraps around), Down moves along
		// the open menu's enabled entries. The plug-in's menus come last on the bar, after the host's own
		// (the program adds a few host menus that this copy does not have, all before the plug-in's).
		QMenu* first = nullptr;
		QMenu* last = nullptr;
		for (QAction* title : window.menuBar()->actions())
			if (title->isVisible() && title->menu())
			{
				if (!first)
					first = title->menu();
				last = title->menu();
			}
		if (!first || first->objectName() != "File" || !last || !last->actions().contains(entry))
		{
			route.error = "File is not the first menu of the bar, or the entry is not in the last one";
			return route;
		}
		route.toEntry = {"alt+f", "Left"};
		for (QAction* action : last->actions())
		{
			if (action == entry)
				break;
			if (action->isVisible() && action->isEnabled() && !action->isSeparator())
				route.toEntry.push_back("Down");
		}
		route.toEntry.push_back("Return");

		entry->trigger();
		auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.findController(id));
		if (!panel || !panel->computeButton())
		{
			route.error = "the entry opened no panel with a Compute button";
			return route;
		}
		QApplication::processEvents();
		for (const std::string& key : fields)
		{
			QWidget* field = panel->editorOf(key);
			const int tabs = field ? tabsUntil(field) : -1;
			if (tabs < 0)
			{
				route.error = "Tab does not reach " + key;
				return route;
			}
			route.tabsToField.push_back(tabs);
		}
		route.tabsToCompute = tabsUntil(panel->computeButton());
		if (route.tabsToCompute < 0)
			route.error = "Tab does not reach Compute";
		return route;
	}
}

TEST(OstrelanGuiDriven, AReconstructionIsOpenedComputedBrowsedWindowedAndSavedWithKeysAndPointer)
{
	for (const std::string& program : {kDrivenBin + "/ostrelan-gui", kDrivenBin + "/ostrelan"})
		if (!std::filesystem::exists(program))
			GTEST_SKIP() << "build the targets ostrelan and ostrelan-gui";
	if (!XvfbServer::available())
		GTEST_SKIP() << XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	if (::access(kXdotool, X_OK) != 0)
		GTEST_SKIP() << kXdotool << " is missing (scripts/install-deps installs xdotool)";

	const std::string dir = testing::TempDir() + "/ostrelan-gui-driven-" + std::to_string(::getpid());
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir + "/screen");
	std::filesystem::create_directories(dir + "/config");
	std::filesystem::create_directories(kDrivenScreens);

	// A small scan: the Shepp-Logan phantom of 64 mm in 64³ voxels, 60 projections of 128² 1-mm pixels.
	int code = 0;
	std::string out = shellOutput(kDrivenBin + "/ostrelan run SheppLogan dim=64 extent=64 type=float smooth=0 --out " + dir + "/phantom.ost", code);
	ASSERT_EQ(code, 0) << out;
	out = shellOutput(kDrivenBin + "/ostrelan run ConeBeamSimulation --in " + dir +
						  "/phantom.ost geometryPreset=FullScan projType=LogConverted dataType=float width=128 height=128 frames=60 "
						  "geometry/sourceDetDistance=1500 geometry/sourcePatDistance=1000 geometry/detSizeX=128 geometry/detSizeY=128 "
						  "geometry/angleRange=360 --out " +
						  dir + "/projections.ost",
		code);
	ASSERT_EQ(code, 0) << out;

	// The route, found in a fresh run of this program on the same scan.
	const std::string routeFile = dir + "/route.txt";
	out = shellOutput(std::string(kRouteVariable) + "=" + routeFile + " " + kRouteScan + "=" + dir + "/projections.ost " +
						  std::filesystem::read_symlink("/proc/self/exe").string() + " --gtest_filter=OstrelanGuiDriven.KeyRouteInAFreshProgram",
		code);
	ASSERT_EQ(code, 0) << out;
	const Route route = readRoute(readText(routeFile), kRouteFields.size());
	const std::vector<std::string>& fields = kRouteFields;
	ASSERT_TRUE(route.error.empty()) << route.error;

	XvfbServer server(dir + "/screen");
	ASSERT_FALSE(server.display().empty()) << server.error();
	const std::string screenFile = dir + "/screen/Xvfb_screen0";
	const auto xdotool = [&](const std::string& args) {
		int rc = 0;
		const std::string text = shellOutput("DISPLAY=" + server.display() + " " + kXdotool + " " + args, rc);
		return rc == 0 ? text : std::string();
	};
	const auto keys = [&](const std::vector<std::string>& names) {
		std::string line = "key --delay 30";
		for (const std::string& k : names)
			line += " " + k;
		xdotool(line);
	};

	Program gui(kDrivenBin + "/ostrelan-gui -platform xcb " + dir + "/projections.ost >" + dir + "/gui.out 2>" + dir + "/gui.err",
		server.display(), dir + "/config");
	ASSERT_TRUE(gui.started());
	const auto log = [&]() { return readText(dir + "/gui.out") + readText(dir + "/gui.err"); };
	// On a failure: the screen as it was, beside the other screenshots.
	const auto keepScreen = [&](const std::string& name) {
		const std::string file = kDrivenScreens + "/ostrelan-gui-driven-failed-" + name + ".png";
		readScreen(screenFile).save(QString::fromStdString(file));
		return "the screen: " + file + "\n";
	};

	// The main window (the program's other X windows are tiny helpers of Qt's).
	std::string windowId;
	ASSERT_TRUE(waitFor(
		[&]() {
			const std::string found = xdotool("search --onlyvisible --name '^Ostrelan$'");
			windowId = found.substr(0, found.find('\n'));
			return !windowId.empty();
		},
		60))
		<< log();
	QRect window;
	{
		const std::string geometry = xdotool("getwindowgeometry --shell " + windowId);
		int x = 0, y = 0, w = 0, h = 0;
		for (const char* line : {"X=", "Y=", "WIDTH=", "HEIGHT="})
			ASSERT_NE(geometry.find(line), std::string::npos) << geometry;
		std::sscanf(geometry.substr(geometry.find("X=")).c_str(), "X=%d", &x);
		std::sscanf(geometry.substr(geometry.find("Y=")).c_str(), "Y=%d", &y);
		std::sscanf(geometry.substr(geometry.find("WIDTH=")).c_str(), "WIDTH=%d", &w);
		std::sscanf(geometry.substr(geometry.find("HEIGHT=")).c_str(), "HEIGHT=%d", &h);
		window = QRect(x, y, w, h);
	}
	ASSERT_GT(window.width(), 600);
	ASSERT_GT(window.height(), 400);
	xdotool("windowfocus --sync " + windowId);
	// Drawn: the window shows its menus, docks and the scan's projection.
	ASSERT_TRUE(waitFor([&]() { return countPixels(readScreen(screenFile), window, greyPixel) > 5000; }, 30)) << log();

	// CT › CT Reconstruction through the menu bar.
	keys({route.toEntry.front()});
	sleepMs(400);
	keys(std::vector<std::string>(route.toEntry.begin() + 1, route.toEntry.end()));
	sleepMs(1000);
	QRect axial;
	ASSERT_TRUE(waitFor([&]() { return !(axial = findAxialView(readScreen(screenFile), window)).isEmpty(); }, 20))
		<< "no slice views after the menu entry; " << keepScreen("menu") << log();

	// The grid in the panel's fields: Tab to each, type 64 (the field's text is selected on arrival).
	for (size_t i = 0; i < fields.size(); ++i)
	{
		keys(std::vector<std::string>(size_t(route.tabsToField[i]), "Tab"));
		keys({"ctrl+a", "6", "4"});
	}
	keys(std::vector<std::string>(size_t(route.tabsToCompute), "Tab"));
	const QImage beforeRun = readScreen(screenFile);
	ASSERT_LT(countPixels(beforeRun, axial, greyPixel), axial.width() * axial.height() / 20) << "the axial view shows no volume before Compute";
	const auto runStart = std::chrono::steady_clock::now();
	keys({"space"});

	// The reconstruction joins the views: the axial view fills with the phantom's greyPixel.
	ASSERT_TRUE(waitFor([&]() { return countPixels(readScreen(screenFile), axial, greyPixel) > axial.width() * axial.height() / 5; }, 120))
		<< "no reconstruction in the axial view; " << keepScreen("compute") << log();
	const double runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
	RecordProperty("runSeconds", std::to_string(runSeconds));
	sleepMs(500);
	const QImage computed = readScreen(screenFile);

	// The wheel over the axial view moves its slice: another picture.
	const QPoint centre = axial.center();
	xdotool("mousemove --sync " + std::to_string(centre.x()) + " " + std::to_string(centre.y()));
	xdotool("click --repeat 8 --delay 40 4");
	sleepMs(400);
	const QImage scrolled = readScreen(screenFile);
	EXPECT_GT(differingPixels(computed, scrolled, axial), axial.width() * axial.height() / 50) << "the wheel did not move the slice";

	// A right-drag to the right and down widens the window and raises the level: the slice gets darker.
	xdotool("mousedown 3");
	for (int step = 1; step <= 6; ++step)
	{
		xdotool("mousemove --sync " + std::to_string(centre.x() + 10 * step) + " " + std::to_string(centre.y() + 8 * step));
		sleepMs(40);
	}
	xdotool("mouseup 3");
	sleepMs(400);
	const QImage windowed = readScreen(screenFile);
	EXPECT_GT(differingPixels(scrolled, windowed, axial), axial.width() * axial.height() / 20) << "the drag did not window the slice";
	EXPECT_LT(meanGrey(windowed, axial), meanGrey(scrolled, axial) - 5.0) << "a raised level shows the slice darker";
	EXPECT_TRUE(windowed.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven.png")));

	// File › Save (Ctrl+S): the file dialog takes the path; the window closes with Ctrl+Q.
	const std::string saved = dir + "/result.ost";
	keys({"ctrl+s"});
	std::string dialogId;
	ASSERT_TRUE(waitFor(
		[&]() {
			const std::string found = xdotool("search --onlyvisible --name '^Save$'");
			dialogId = found.substr(0, found.find('\n'));
			return !dialogId.empty();
		},
		20))
		<< "no save dialog; " << keepScreen("save") << log();
	xdotool("windowfocus --sync " + dialogId);
	sleepMs(300);
	xdotool("type --delay 20 '" + saved + "'");
	keys({"Return"});
	ASSERT_TRUE(waitFor([&]() { return std::filesystem::exists(saved) && std::filesystem::file_size(saved) > 64 * 64 * 64 * 4; }, 30))
		<< "nothing saved; " << keepScreen("saved") << log();
	sleepMs(500);
	xdotool("windowfocus --sync " + windowId);
	keys({"ctrl+q"});
	const std::optional<int> exit = gui.exitCode(30);
	ASSERT_TRUE(exit.has_value()) << "the window did not close on Ctrl+Q\n" << log();
	EXPECT_EQ(*exit, 0) << log();
	const std::string text = log();
	EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
	EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;

	// The saved file holds the 64³ reconstruction.
	{
		PluginManager manager;
		const auto loaded = manager.load(kDrivenLibrary);
		ASSERT_TRUE(loaded.ok()) << loaded.error;
		bool opened = false, volume = false;
		{
			MainWindowBase reader;
			opened = reader.openFile(QString::fromStdString(saved));
			for (Data* data : reader.dataModel()->all())
				if (auto* set = dynamic_cast<SharedImageSet*>(data); set && set->size() == 1 && set->get(0))
					volume = volume || set->get(0)->dimensions() == Eigen::Vector3i(64, 64, 64);
		}
		manager.unloadAll();
		EXPECT_TRUE(opened) << saved;
		EXPECT_TRUE(volume) << "no 64³ volume in " << saved;
	}
	std::filesystem::remove_all(dir);
}

// The driven test's helper, run by it in a process of its own: the key strokes to the reconstruction's
// menu entry and its grid fields, found on a copy of the window, written to the file it is given.
TEST(OstrelanGuiDriven, KeyRouteInAFreshProgram)
{
	const char* file = std::getenv(kRouteVariable);
	const char* scan = std::getenv(kRouteScan);
	if (!file || !scan)
		GTEST_SKIP() << "runs only for OstrelanGuiDriven.AReconstructionIsOpened..., in a program of its own";
	PluginManager manager;
	const auto loaded = manager.load(kDrivenLibrary);
	ASSERT_TRUE(loaded.ok()) << loaded.error;
	const std::string text = routeText(findRoute(scan, kRouteId, kRouteFields));
	manager.unloadAll();
	std::ofstream(file) << text;
}
