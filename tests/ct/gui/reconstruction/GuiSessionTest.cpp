// A session of the windowed host as a person has it, on a private X server: the demo's scan opened,
// CT › CT Reconstruction from the menu, a 128³ grid, Compute with the window turning and repainting from
// the click to the result, the volume scrolled and windowed in the axial view, a voxel read in the status
// bar, the volume saved, then the simulation on the volume (60 frames of 128²) and the geometry panel's Compute, each with an
// output or a reason. The session runs in a child process of this program on the X server's display
// (Qt's xcb platform, the window that ostrelan-gui builds); the picture of the window after the session
// stays in tests/screenshots/ostrelan-gui-session.png.

#include "ct/gui/ReconstructionAlgorithmController.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"

#include "tests/common/CapturedCommand.h"
#include "tests/common/XvfbServer.h"

#include "host/core/PluginManager.h"
#include "host/core/Properties.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DisplayOptions2dWidget.h"
#include "host/gui/DisplayOptionsDock.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/GuiThread.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/SliceBrowsing.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <QAction>
#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using Ostrelan::TestSupport::runCaptured;
using Ostrelan::TestSupport::XvfbServer;

namespace
{
	const std::string kGuiSessionBin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
	const std::string kGuiSessionLibrary = std::string(OSTRELAN_BINARY_DIR) + "/lib/libOstrelanCT.so";
	const std::string kGuiSessionScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	/// Set for the child process: the folder with the scan.
	const char* const kSessionFolder = "OSTRELAN_GUI_SESSION_FOLDER";
	constexpr int kGrid = 128;
	/// Turns of the event loop the window makes at least while the reconstruction's work goes on.
	constexpr int kTurnsDuringWork = 5;

	/// The turns of the GUI thread's event loop (a timer's ticks) and the paints of a widget while it is
	/// watched, and the longest pause between the ticks (for the output only: it depends on the load).
	class Watch : public QObject
	{
	public:
		explicit Watch(QWidget* painted)
			: m_painted(painted)
		{
			m_painted->installEventFilter(this);
			m_timer.setInterval(20);
			QObject::connect(&m_timer, &QTimer::timeout, [this]() { tick(); });
			m_start = m_last = Clock::now();
			m_timer.start();
		}
		~Watch() override { m_painted->removeEventFilter(this); }
		/// Ends the watch at the current moment.
		void stop()
		{
			tick();
			m_timer.stop();
		}
		double longestGapMs() const { return m_longest; }
		/// The longest pause that ended while a background run's work held the GL context.
		double longestGapDuringWorkMs() const { return m_longestDuringWork; }
		/// When the longest pause began and how long the watch lasted (ms from its start).
		double longestGapStartMs() const { return m_longestStart; }
		double lengthMs() const { return std::chrono::duration<double, std::milli>(m_last - m_start).count(); }
		int paints() const { return m_paints; }
		/// Ticks while a background run's work held the GL context.
		int ticksDuringWork() const { return m_ticksDuringWork; }

	protected:
		bool eventFilter(QObject*, QEvent* event) override
		{
			m_paints += event->type() == QEvent::Paint;
			return false;
		}

	private:
		using Clock = std::chrono::steady_clock;
		void tick()
		{
			const Clock::time_point now = Clock::now();
			const double gap = std::chrono::duration<double, std::milli>(now - m_last).count();
			if (GuiThread::contextLent())
			{
				++m_ticksDuringWork;
				m_longestDuringWork = std::max(m_longestDuringWork, gap);
			}
			if (gap > m_longest)
			{
				m_longest = gap;
				m_longestStart = std::chrono::duration<double, std::milli>(m_last - m_start).count();
			}
			m_last = now;
		}
		QWidget* m_painted;
		QTimer m_timer;
		Clock::time_point m_start;
		Clock::time_point m_last;
		double m_longest = 0.0;
		double m_longestStart = 0.0;
		double m_longestDuringWork = 0.0;
		int m_paints = 0;
		int m_ticksDuringWork = 0;
	};

	QAction* menuEntry(MainWindowBase& window, const std::string& id)
	{
		for (QAction* action : window.algorithmActions())
			if (action->data().toString().toStdString() == id)
				return action;
		return nullptr;
	}

	void wheel(QWidget* view, int notches)
	{
		const QPoint centre = view->rect().center();
		for (int i = 0; i < notches; ++i)
		{
			QWheelEvent event(centre, view->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
							  Qt::NoScrollPhase, false);
			QApplication::sendEvent(view, &event);
		}
	}
}

// The parent: a scan made as the demo makes it (32 mm head, 90 projections), an X server of its own, and
// the session in a child process on it.
TEST(GuiSession, OnItsOwnXServer)
{
	if (std::getenv(kSessionFolder))
		GTEST_SKIP() << "the child process runs the session itself";
	if (!std::filesystem::exists(kGuiSessionBin + "/ostrelan"))
		GTEST_SKIP() << "build the target ostrelan";
	if (!XvfbServer::available())
		GTEST_SKIP() << XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	const std::string folder = testing::TempDir() + "/gui-session-" + std::to_string(::getpid());
	std::filesystem::remove_all(folder);
	std::filesystem::create_directories(folder);
	// The demo's scan, smaller: a 32 mm head, 90 log-converted projections of 64² over a full circle
	// (source-isocentre 1000 mm, source-detector 1500 mm).
	const std::string app = kGuiSessionBin + "/ostrelan";
	std::string log;
	ASSERT_EQ(runCaptured(app + " run SheppLogan dim=32 extent=32 type=float smooth=0 --out " + folder + "/phantom.ost", log), 0) << log;
	ASSERT_EQ(runCaptured(app + " run ConeBeamSimulation --in " + folder + "/phantom.ost geometryPreset=FullScan projType=LogConverted " +
							 "dataType=float width=64 height=64 frames=90 geometry/sourceDetDistance=1500 " +
							 "geometry/sourcePatDistance=1000 geometry/detSizeX=64 geometry/detSizeY=64 geometry/angleRange=360 --out " +
							 folder + "/projections.ost",
						 log),
			  0)
		<< log;

	XvfbServer server;
	ASSERT_FALSE(server.display().empty()) << server.error();
	const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
	const int code = server.run(std::string(kSessionFolder) + "=" + folder + " " + self +
								" --gtest_filter=GuiSession.Session --gtest_color=no >" + folder + "/session.log 2>&1");
	runCaptured("cat " + folder + "/session.log", log);
	EXPECT_EQ(code, 0) << log;
	EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
	// What the session measured and met, for the test's output.
	for (const char* key : {"longest pause", "reconstruction of", "simulation:", "geometry:"})
		if (const size_t at = log.find(key); at != std::string::npos)
			std::printf("%s\n", log.substr(at, log.find('\n', at) - at).c_str());
	std::filesystem::remove_all(folder);
}

// The child: the session itself, on the X server's display.
TEST(GuiSession, Session)
{
	const char* folderVariable = std::getenv(kSessionFolder);
	if (!folderVariable)
		GTEST_SKIP() << "runs in the child process of GuiSession.OnItsOwnXServer";
	const std::string folder = folderVariable;
	ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
	PluginManager manager;
	const auto loaded = manager.load(kGuiSessionLibrary);
	ASSERT_TRUE(loaded.ok()) << loaded.error;
	{
		MainWindowBase window;
		window.setWindowTitle("Ostrelan");
		window.createAlgorithmMenus();
		window.resize(1280, 960);
		window.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
		ASSERT_TRUE(window.openFile(QString::fromStdString(folder + "/projections.ost"))) << window.lastError().toStdString();
		Data* scan = window.dataModel()->dataAt(0);
		window.selectData({scan});

		// CT › CT Reconstruction from the menu, a 128³ grid over the 32 mm head.
		QAction* entry = menuEntry(window, "CT.Reconstruction");
		ASSERT_NE(entry, nullptr);
		ASSERT_TRUE(entry->isEnabled());
		entry->trigger();
		auto* panel = dynamic_cast<ReconstructionAlgorithmController*>(window.findController("CT.Reconstruction"));
		ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
		ReconstructionAlgorithm* algorithm = panel->reconstructionAlgorithm();
		Properties settings;
		algorithm->configuration(&settings);
		for (const char* key : {"width", "height", "slices"})
			settings.subProperties("VolumeDescriptor")->setParam(key, kGrid);
		settings.subProperties("VolumeDescriptor")->setParam("spacing", Eigen::Vector3d::Constant(32.0 / kGrid).eval());
		algorithm->configure(&settings);
		ASSERT_EQ(algorithm->volumeDescriptor().dimensions(), Eigen::Vector3i::Constant(kGrid));

		// The panel and its views have painted once before the click.
		QTest::qWait(200);
		// Compute: the event loop turns and the bar repaints from the click to the result.
		const auto start = std::chrono::steady_clock::now();
		{
			Watch watch(window.progress());
			QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
			watch.stop();
			std::printf("longest pause of the event loop: %.0f ms during the work, %.0f ms in all (from %.0f ms of %.0f ms); "
						"%d turns during the work, %d paints of the bar\n",
						watch.longestGapDuringWorkMs(), watch.longestGapMs(), watch.longestGapStartMs(), watch.lengthMs(),
						watch.ticksDuringWork(), watch.paints());
			// While the work goes on the event loop turns again and again: how often depends on the machine's
			// load, that it turns does not (a run that held the GUI thread would allow no turn at all until
			// its end). The result then joins the data list and the views on the GUI thread in one step (the
			// volume's texture and its first window).
			EXPECT_GT(watch.longestGapDuringWorkMs(), 0.0);
			EXPECT_GE(watch.ticksDuringWork(), kTurnsDuringWork) << "the window stood still during the work (longest pause "
																   << watch.longestGapDuringWorkMs() << " ms)";
			EXPECT_GE(watch.paints(), 3) << "the bar was not repainted during the run";
		}
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		std::printf("reconstruction of %d³: %.1f s\n", kGrid, seconds);
		ASSERT_EQ(algorithm->status(), Algorithm::Success) << window.statusBar()->currentMessage().toStdString();
		ASSERT_EQ(window.dataModel()->size(), 2);
		auto* volume = dynamic_cast<SharedImageSet*>(window.dataModel()->dataAt(1));
		ASSERT_NE(volume, nullptr);
		window.selectData({volume});
		QTest::qWait(100);

		// Scrolled: four notches in the axial view move it four slices.
		auto* axial = static_cast<ImageView2D*>(window.display()->viewGroup(0)->view(0));
		SliceBrowsing* browsing = nullptr;
		for (Interaction* i : axial->interactions())
			if (auto* b = dynamic_cast<SliceBrowsing*>(i))
				browsing = b;
		ASSERT_NE(browsing, nullptr);
		ASSERT_EQ(browsing->sliceCount(), kGrid);
		wheel(axial, 1);
		const int first = browsing->sliceIndex();
		wheel(axial, 4);
		EXPECT_EQ(browsing->sliceIndex(), first + 4);

		// Windowed: a right drag 64 pixels to the left and 32 down narrows the window by a quarter and
		// raises the level by an eighth of the window the drag began with.
		DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*volume);
		const double window0 = options.window(), level0 = options.level();
		const QPoint centre = axial->rect().center();
		QTest::mousePress(axial, Qt::RightButton, Qt::NoModifier, centre);
		const QPoint to = centre + QPoint(-64, 32);
		QMouseEvent drag(QEvent::MouseMove, QPointF(to), axial->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::RightButton, Qt::NoModifier);
		QApplication::sendEvent(axial, &drag);
		QTest::mouseRelease(axial, Qt::RightButton, Qt::NoModifier, to);
		EXPECT_NEAR(options.window(), window0 * 0.75, 1e-6 * window0);
		EXPECT_NEAR(options.level(), level0 + window0 / 8, 1e-6 * window0);

		// Read: the status bar gives the value of the voxel under the pointer, as stored in the volume.
		const QPoint over = centre + QPoint(12, -20);
		QMouseEvent hover(QEvent::MouseMove, QPointF(over), axial->mapToGlobal(QPointF(over)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
		QApplication::sendEvent(axial, &hover);
		const QString readout = window.statusBar()->currentMessage();
		const QRegularExpressionMatch m =
			QRegularExpression("^value (\\S+) at voxel \\((\\d+), (\\d+), (\\d+)\\)").match(readout);
		ASSERT_TRUE(m.hasMatch()) << readout.toStdString();
		const int x = m.captured(2).toInt(), y = m.captured(3).toInt(), z = m.captured(4).toInt();
		EXPECT_EQ(z, first + 4);
		const MemImage* mem = volume->get()->mem();
		ASSERT_NE(mem, nullptr);
		const float stored = static_cast<const float*>(mem->data())[(size_t(z) * kGrid + size_t(y)) * kGrid + size_t(x)];
		EXPECT_NEAR(m.captured(1).toDouble(), stored, 1e-5 * std::max(1.0, std::abs(double(stored)))) << readout.toStdString();

		// A soft-tissue window typed into the Display dock, for the picture.
		DisplayOptions2dWidget* dock = nullptr;
		for (QWidget* w : window.displayOptions()->panels())
			if (!dock)
				dock = qobject_cast<DisplayOptions2dWidget*>(w);
		ASSERT_NE(dock, nullptr);
		dock->levelBox()->setValue(0.2);
		dock->windowBox()->setValue(0.25);
		EXPECT_NEAR(options.level(), 0.2, 1e-6);
		EXPECT_NEAR(options.window(), 0.25, 1e-6);
		QApplication::sendEvent(axial, &hover);

		// Saved.
		const std::string saved = folder + "/session-volume.ost";
		ASSERT_TRUE(window.saveFile(QString::fromStdString(saved), {volume})) << window.lastError().toStdString();
		EXPECT_GT(std::filesystem::file_size(saved), size_t(kGrid) * kGrid * kGrid * sizeof(float));
		// The picture with the read-out in the status bar.
		QApplication::sendEvent(axial, &hover);
		QTest::qWait(200);
		std::filesystem::create_directories(kGuiSessionScreens);
		EXPECT_TRUE(window.grab().save(QString::fromStdString(kGuiSessionScreens + "/ostrelan-gui-session.png")));

		// The simulation on the volume: its projections join the data list, or the status bar says why.
		entry = menuEntry(window, "CT.ConeBeamSimulation");
		ASSERT_NE(entry, nullptr);
		ASSERT_TRUE(entry->isEnabled()) << entry->toolTip().toStdString();
		entry->trigger();
		auto* simulation = dynamic_cast<QWidget*>(window.findController("CT.ConeBeamSimulation"));
		ASSERT_NE(simulation, nullptr) << window.lastError().toStdString();
		auto* simulate = simulation->findChild<QPushButton*>("pushButtonCompute");
		ASSERT_NE(simulate, nullptr);
		// A quick try, as a person would make it first: 60 frames of 128².
		for (const char* name : {"spinBoxWidth", "spinBoxHeight"})
		{
			auto* box = simulation->findChild<QSpinBox*>(name);
			ASSERT_NE(box, nullptr) << name;
			box->setValue(128);
		}
		auto* frames = simulation->findChild<QSpinBox*>("spinBoxFrames");
		ASSERT_NE(frames, nullptr);
		frames->setValue(60);
		const int rows = window.dataModel()->size();
		QTest::mouseClick(simulate, Qt::LeftButton);
		const QString simulated = window.statusBar()->currentMessage();
		if (window.dataModel()->size() == rows)
			EXPECT_TRUE(simulated.contains("added nothing") || simulated.contains("did not succeed")) << simulated.toStdString();
		else
			EXPECT_EQ(window.dataModel()->size(), rows + 1);
		std::printf("simulation: %s\n", simulated.toStdString().c_str());

		// The geometry panel on the scan: its work is in its action buttons, it offers no Compute that could
		// only report that it did nothing.
		window.selectData({scan});
		entry = menuEntry(window, "CT.ConeBeamGeometryAlgorithm");
		ASSERT_NE(entry, nullptr);
		entry->trigger();
		auto* geometry = dynamic_cast<DefaultAlgorithmController*>(window.findController("CT.ConeBeamGeometryAlgorithm"));
		ASSERT_NE(geometry, nullptr) << window.lastError().toStdString();
		EXPECT_EQ(geometry->computeButton(), nullptr);
		window.close();
	}
	manager.unloadAll();
}
