// The grid distortion correction panel on a small bead-grid set: two 128² frames whose beads sit on a
// known lattice map (a scale and a centre offset). Circles, grid points, their visibility by focused
// projection, the hand-placed missing bead, the grid-search plot, and a picture of the panel's overlays.

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/grid/GridBasedDistortionCorrectionUtils.h"
#include "ct/gui/grid/GridBasedDistortionCorrectionController.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"
#include "tests/ct/gui/RunWatch.h"

#include "host/core/Log.h"
#include "host/core/Signal.h"
#include "host/gl/GlCircle.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlSliceView.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/Tensor.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace GridPanelTest
{
	namespace
	{
		using Access = GridBasedDistortionCorrectionTestAccess;
		using BeadDetection = GridBasedDistortionCorrectionUtils::BeadDetection;
		const std::string kGridPanelTestScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";

		constexpr int kGridPanelTestSize = 128;
		constexpr double kPeriod = 12.0;
		/// Lattice centre of each frame, in world units from the frame's centre.
		const Eigen::Vector2d kOffsets[2] = {{2.25, -1.75}, {-3.5, 4.0}};

		BeadGrid::Phantom phantom(int frame)
		{
			BeadGrid::Spec spec;
			spec.width = spec.height = kGridPanelTestSize;
			spec.radius = 2.5 + frame;
			spec.lattice = {{63.5 + kOffsets[frame].x(), 63.5 + kOffsets[frame].y()}, kPeriod, 0.0};
			return BeadGrid::Phantom(spec);
		}

		/// The window with the two-frame set shown in its first 2-D view, the algorithm on the set (made while
		/// the set was empty, so that nothing is resampled; the resampled frames are copies of the frames) and
		/// the panel on it.
		struct GridPanelFixture
		{
			GridPanelFixture()
			{
				auto owned = std::make_unique<SharedImageSet>();
				owned->setModality(Data::XRay);
				set = owned.get();
				Log::setConsoleOutput(false);
				algorithm = std::make_unique<GridBasedDistortionCorrection>(*set);
				Log::setConsoleOutput(true);
				auto resampled = std::make_unique<SharedImageSet>();
				for (int f = 0; f < 2; ++f)
				{
					phantoms.push_back(phantom(f));
					set->add(phantoms.back().image());
					resampled->add(phantoms.back().image());
				}
				Access::resampledProjections(*algorithm) = std::move(resampled);
				window.dataModel()->add(std::move(owned), "grid");
				window.selectData({set});
				panel = std::make_unique<GridBasedDistortionCorrectionController>(algorithm.get());
				panel->setMainWindow(&window);
				panel->init();
			}
			~GridPanelFixture()
			{
				panel.reset();
				algorithm.reset();
			}

			/// The lattice maps (grid → world) of both frames: scale kPeriod and the frame's offset.
			void installGrids()
			{
				auto& maps = Access::latticeToBeads(*algorithm);
				maps.assign(2, std::nullopt);
				for (int f = 0; f < 2; ++f)
				{
					Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
					h(0, 0) = h(1, 1) = kPeriod;
					h(0, 2) = kOffsets[f].x();
					h(1, 2) = kOffsets[f].y();
					maps[size_t(f)] = h;
				}
				algorithm->signalLatticeChanged.emitSignal();
			}

			/// Detections at the inside beads of each frame, radius of the frame's beads.
			GridBasedDistortionCorrection::BeadLists detections() const
			{
				GridBasedDistortionCorrection::BeadLists lists(2);
				for (int f = 0; f < 2; ++f)
					for (const BeadGrid::Bead& bead : phantoms[size_t(f)].beads())
						if (bead.inside)
						{
							BeadDetection d;
							d.center = bead.idealWorld;
							d.radius = phantoms[size_t(f)].spec().radius;
							lists[size_t(f)].push_back(d);
						}
				return lists;
			}

			ImageView2D* view() const { return window.display()->view2D(0); }
			size_t objectsInView() const { return view()->glView()->objects().size(); }

			/// Hands the panel to the window, shown at the given size and exposed; the panel it was.
			GridBasedDistortionCorrectionController* showPanel(int width, int height)
			{
				GridBasedDistortionCorrectionController* shown = panel.get();
				window.addController(std::move(panel));
				window.resize(width, height);
				window.show();
				if (!QTest::qWaitForWindowExposed(&window))
					return nullptr;
				QTest::qWait(50);
				return shown;
			}

			MainWindowBase window;
			SharedImageSet* set = nullptr;
			std::vector<BeadGrid::Phantom> phantoms;
			std::unique_ptr<GridBasedDistortionCorrection> algorithm;
			std::unique_ptr<GridBasedDistortionCorrectionController> panel;
		};

		/// Grid positions (i, j) ∈ [−20, 19]² whose point scale · (i, j) + offset lies within 0.4 of the
		/// frame's extent (128 mm) from its centre, the frames being centred on the world origin.
		size_t expectedGridPoints(const Eigen::Vector2d& offset)
		{
			size_t n = 0;
			for (int i = -20; i < 20; ++i)
				for (int j = -20; j < 20; ++j)
					if ((kPeriod * Eigen::Vector2d(i, j) + offset).norm() <= 0.4 * kGridPanelTestSize)
						++n;
			return n;
		}

		/// Hands the algorithm a grid search's curve of n samples (value(k), abscissa(k)), as a search leaves it.
		template <typename Value, typename Abscissa>
		void setSearchCurve(GridBasedDistortionCorrection& algorithm, int n, Value value, Abscissa abscissa)
		{
			auto& tensors = Access::radonTransformPrincipalIntensity(algorithm);
			tensors.first = std::make_unique<Tensor<1>>(n);
			tensors.second = std::make_unique<Tensor<1>>(n);
			Tensor<1>::Access values(*tensors.first), abscissae(*tensors.second);
			for (int k = 0; k < n; ++k)
			{
				values[k] = value(k);
				abscissae[k] = abscissa(k);
			}
		}
	}

	// Grid points: exactly the grid positions inside the crop radius, drawn only for the focused frame;
	// circles one per detection; a focus change switches visibility without a rebuild.
	TEST(GridPanel, GridPointsInsideTheCropRadiusAndFocusedOverlaysOnly)
	{
		GridPanelFixture f;
		EXPECT_EQ(f.objectsInView(), 0u) << "no detections, no grid: nothing drawn";
		ASSERT_NE(f.panel->selectMissingBeadsButton(), nullptr);
		EXPECT_EQ(f.panel->selectMissingBeadsButton()->text(), "Select Missing Detection");

		f.installGrids();
		const auto& points = f.panel->gridPoints();
		ASSERT_EQ(points.size(), 2u);
		for (int frame = 0; frame < 2; ++frame)
		{
			const size_t expected = expectedGridPoints(kOffsets[frame]);
			ASSERT_GT(expected, 50u);
			ASSERT_LT(expected, 1600u) << "the crop radius must cut the 40 × 40 grid for the test to mean anything";
			EXPECT_EQ(points[size_t(frame)].size(), expected) << frame;
			// Each point is a grid position mapped by the frame's map.
			for (const auto& p : points[size_t(frame)])
			{
				const Eigen::Vector2d q = (p->points().front().head<2>() - kOffsets[frame]) / kPeriod;
				EXPECT_NEAR(q.x(), std::round(q.x()), 1e-9);
				EXPECT_NEAR(q.y(), std::round(q.y()), 1e-9);
				EXPECT_EQ(p->points().front().z(), 0.0);
			}
		}

		f.algorithm->setBeadsCenters(f.detections());
		const auto& circles = f.panel->detectionCircles();
		const auto lists = f.detections();
		ASSERT_EQ(circles.size(), 2u);
		for (int frame = 0; frame < 2; ++frame)
		{
			ASSERT_EQ(circles[size_t(frame)].size(), lists[size_t(frame)].size());
			for (size_t k = 0; k < lists[size_t(frame)].size(); ++k)
			{
				const GlCircle& c = *circles[size_t(frame)][k];
				EXPECT_LT((c.center() - Eigen::Vector3d(lists[size_t(frame)][k].center.x(), lists[size_t(frame)][k].center.y(), 0)).norm(), 1e-12);
				EXPECT_DOUBLE_EQ(c.radius(), lists[size_t(frame)][k].radius);
				EXPECT_FALSE(c.labelVisible());
				EXPECT_FALSE(c.editable());
			}
		}
		EXPECT_DOUBLE_EQ(f.panel->circleRadius(), 3.5) << "the radius of the last detection drawn";
		const size_t all = points[0].size() + points[1].size() + lists[0].size() + lists[1].size();
		EXPECT_EQ(f.objectsInView(), all);

		auto visibleOf = [&](int frame) {
			size_t n = 0;
			for (const auto& p : points[size_t(frame)])
				n += p->visible();
			for (const auto& c : circles[size_t(frame)])
				n += c->visible();
			return n;
		};
		EXPECT_EQ(visibleOf(0), points[0].size() + circles[0].size());
		EXPECT_EQ(visibleOf(1), 0u);
		const int rebuilds = f.panel->rebuildCount();
		const GlPoint* first = points[0].front().get();
		f.set->setFocus(1);
		EXPECT_EQ(visibleOf(0), 0u);
		EXPECT_EQ(visibleOf(1), points[1].size() + circles[1].size());
		EXPECT_EQ(f.panel->rebuildCount(), rebuilds) << "a focus change only switches visibility";
		EXPECT_EQ(points[0].front().get(), first);
		EXPECT_EQ(f.objectsInView(), all);

		// The panel leaves the view as it found it.
		f.panel.reset();
		EXPECT_EQ(f.objectsInView(), 0u);
	}

	// A later announcement (a run announces every frame) brings the overlays up to the algorithm's state:
	// a frame whose grid map changed gets the new map's grid points, the other frame keeps its own; circles
	// follow moved, added and dropped detections; the view holds exactly the overlays.
	TEST(GridPanel, AnnouncementsRedrawWhatChanged)
	{
		GridPanelFixture f;
		f.installGrids();
		f.algorithm->setBeadsCenters(f.detections());
		const auto& points = f.panel->gridPoints();
		const auto& circles = f.panel->detectionCircles();
		const GlPoint* frame0First = points[0].front().get();

		// Frame 1's grid moves by a whole period along x and the detections change: frame 0 loses its last
		// one, frame 1's move by (1, 2) and gain one.
		const Eigen::Vector2d moved = kOffsets[1] + Eigen::Vector2d(kPeriod, 0.0);
		(*Access::latticeToBeads(*f.algorithm)[1])(0, 2) = moved.x();
		auto lists = f.detections();
		lists[0].pop_back();
		for (BeadDetection& d : lists[1])
			d.center += Eigen::Vector2d(1.0, 2.0);
		lists[1].push_back(lists[1].front());
		lists[1].back().center = Eigen::Vector2d(-7.0, 5.0);
		f.algorithm->setBeadsCenters(lists);

		EXPECT_EQ(points[0].front().get(), frame0First) << "frame 0's grid did not change";
		EXPECT_EQ(points[0].size(), expectedGridPoints(kOffsets[0]));
		EXPECT_EQ(points[1].size(), expectedGridPoints(moved));
		for (const auto& p : points[1])
		{
			const Eigen::Vector2d q = (p->points().front().head<2>() - moved) / kPeriod;
			EXPECT_NEAR(q.x(), std::round(q.x()), 1e-9);
			EXPECT_NEAR(q.y(), std::round(q.y()), 1e-9);
			EXPECT_FALSE(p->visible()) << "frame 1 is not focused";
		}
		for (int frame = 0; frame < 2; ++frame)
		{
			ASSERT_EQ(circles[size_t(frame)].size(), lists[size_t(frame)].size()) << frame;
			for (size_t k = 0; k < lists[size_t(frame)].size(); ++k)
			{
				const Eigen::Vector2d c = circles[size_t(frame)][k]->center().head<2>();
				EXPECT_LT((c - lists[size_t(frame)][k].center).norm(), 1e-12) << frame << " " << k;
				EXPECT_EQ(circles[size_t(frame)][k]->visible(), frame == 0);
			}
		}
		const size_t all = points[0].size() + points[1].size() + lists[0].size() + lists[1].size();
		EXPECT_EQ(f.objectsInView(), all);

		// No detections any more: every circle leaves the view.
		f.algorithm->setBeadsCenters(GridBasedDistortionCorrection::BeadLists(2));
		EXPECT_TRUE(circles[0].empty() && circles[1].empty());
		EXPECT_EQ(f.objectsInView(), points[0].size() + points[1].size());
	}

	// A bead placed with "Select Missing Detection" (real clicks) gets the last detection's radius and joins
	// the focused projection's detections only; before any detection the button refuses with a message.
	TEST(GridPanel, MissingDetectionPlacedByHand)
	{
		GridPanelFixture f;
		QPushButton* button = f.panel->selectMissingBeadsButton();
		QTest::mouseClick(button, Qt::LeftButton);
		EXPECT_TRUE(f.panel->pickedPoints().empty()) << "no detections yet: nothing to add to";
		EXPECT_TRUE(f.panel->lastMessage().contains("Detect the grid first")) << f.panel->lastMessage().toStdString();
		EXPECT_FALSE(f.algorithm->beadCenters().has_value());

		f.algorithm->setBeadsCenters(f.detections());
		const auto before = *f.algorithm->beadCenters();
		f.set->setFocus(0);
		ImageView2D* view = f.view();
		view->resize(kGridPanelTestSize, kGridPanelTestSize);
		QTest::mouseClick(button, Qt::LeftButton);
		ASSERT_EQ(f.panel->pickedPoints().size(), 1u);
		InteractiveObject* picked = f.panel->pickedPoints().front().get();
		EXPECT_TRUE(view->glView()->hasObject(picked));
		// The view shows the 128 mm frame in 128 pixels: pixel (x, y) is world (x − 63.5, y − 63.5).
		QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(40, 90));
		const Eigen::Vector2d placed(40 - 63.5, 90 - 63.5);
		EXPECT_FALSE(view->glView()->hasObject(picked)) << "the picked point leaves the view once placed";
		EXPECT_EQ(f.panel->pickedPoints().size(), 1u) << "it is kept until the panel goes";
		const auto& after = *f.algorithm->beadCenters();
		ASSERT_EQ(after.size(), 2u);
		ASSERT_EQ(after[0].size(), before[0].size() + 1);
		EXPECT_EQ(after[1].size(), before[1].size()) << "only the focused projection gets the bead";
		const BeadDetection& added = after[0].back();
		EXPECT_LT((added.center - placed).norm(), 1e-6) << added.center.transpose();
		EXPECT_DOUBLE_EQ(added.radius, 3.5) << "the radius of the last detection drawn (frame 1's beads)";
		EXPECT_FALSE(added.withinTolerance);
		EXPECT_FALSE(added.gridIndex.has_value());
		EXPECT_EQ(added.score, 0.0);
		// The rebuild drew it like every detection.
		ASSERT_EQ(f.panel->detectionCircles()[0].size(), after[0].size());
		EXPECT_LT((f.panel->detectionCircles()[0].back()->center().head<2>() - placed).norm(), 1e-6);

		// A projection whose list is empty, with nothing drawn: the stated default radius.
		f.algorithm->setBeadsCenters(GridBasedDistortionCorrection::BeadLists(2));
		EXPECT_EQ(f.panel->circleRadius(), 3.5) << "nothing drawn: the last radius stays";
		GridPanelFixture fresh;
		fresh.algorithm->setBeadsCenters(GridBasedDistortionCorrection::BeadLists(2));
		EXPECT_EQ(fresh.panel->circleRadius(), GridBasedDistortionCorrectionController::kDefaultBeadRadius);
	}

	// The grid search's curve: one curve per search signal when both tensors exist, none without them; the
	// algorithm only sends the signal with "debugMode" on.
	TEST(GridPanel, EachGridSearchAddsOneCurve)
	{
		GridPanelFixture f;
		PlotView* plot = f.panel->similarityPlot();
		ASSERT_NE(plot, nullptr);
		EXPECT_TRUE(plot->isHidden()) << "empty until the first search";
		const auto widgets = f.window.display()->plotWidgets();
		EXPECT_NE(std::find(widgets.begin(), widgets.end(), plot), widgets.end());
		f.algorithm->signalRadonTransformChanged.emitSignal();
		EXPECT_TRUE(plot->view()->plotData().empty()) << "no tensors, no curve";

		setSearchCurve(*f.algorithm, 5, [](int k) { return 10.0 - (k - 2) * (k - 2); }, [](int k) { return 20.0 + k; });
		f.algorithm->signalRadonTransformChanged.emitSignal();
		ASSERT_EQ(plot->view()->plotData().size(), 1u);
		EXPECT_FALSE(plot->isHidden());
		const auto& curve = plot->view()->plotData()[0];
		ASSERT_EQ(curve.points.size(), 5u);
		EXPECT_EQ(curve.points[2], Eigen::Vector2d(22.0, 10.0)) << "values drawn over their abscissa";
		f.algorithm->signalRadonTransformChanged.emitSignal();
		EXPECT_EQ(plot->view()->plotData().size(), 2u) << "nothing clears the plot";

		f.panel.reset();
		const auto left = f.window.display()->plotWidgets();
		EXPECT_EQ(std::find(left.begin(), left.end(), plot), left.end()) << "the plot leaves the display with the panel";
	}

	// Picture of the display with the panel's overlays on frame 0 and a grid-search curve: a circle on each
	// bead, a point on each grid position. Pixels: the circle colour on the rim of every drawn bead.
	TEST(GridPanel, ScreenshotOfCirclesGridPointsAndCurve)
	{
		if (!GL::hasCurrentContext())
			GTEST_SKIP() << "no GL context";
		GridPanelFixture f;
		f.algorithm->p_debugMode = true;
		f.installGrids();
		f.algorithm->setBeadsCenters(f.detections());
		setSearchCurve(
			*f.algorithm, 40, [](int k) { return std::exp(-0.02 * (k - 24) * (k - 24)) + 0.1 * std::cos(k); }, [](int k) { return 8.0 + k; });
		f.algorithm->signalRadonTransformChanged.emitSignal();

		// The panel in the window's controller area, as the host shows it (taken out again before the
		// algorithm goes), and a log without the fixture's construction message.
		GridBasedDistortionCorrectionController* panel = f.panel.get();
		f.window.addController(std::move(f.panel));
		DisplayWidgetMulti* display = f.window.display();
		f.window.resize(1000, 700);
		f.window.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.window));
		QTest::qWait(50);
		f.window.logView()->clear();
		display->update();
		QCoreApplication::processEvents();

		ImageView2D* view = f.view();
		const QImage picture = view->renderImage();
		ASSERT_FALSE(picture.isNull());
		// Where a bead's rim is in the picture: the view maps the 128 mm frame onto its smaller side.
		const double scale = std::min(picture.width(), picture.height()) / double(kGridPanelTestSize);
		int rims = 0, hit = 0;
		for (const auto& circle : panel->detectionCircles()[0])
		{
			const Eigen::Vector3d c = circle->center();
			const int x = int(std::lround(picture.width() / 2.0 + (c.x() + circle->radius()) * scale - 0.5));
			const int y = int(std::lround(picture.height() / 2.0 + c.y() * scale - 0.5));
			if (x < 1 || y < 1 || x + 1 >= picture.width() || y + 1 >= picture.height())
				continue;
			++rims;
			bool yellow = false;
			for (int dy = -1; dy <= 1; ++dy)
				for (int dx = -1; dx <= 1; ++dx)
				{
					const QRgb p = picture.pixel(x + dx, y + dy);
					yellow |= qRed(p) > 180 && qGreen(p) > 180 && qBlue(p) < 100;
				}
			hit += yellow;
		}
		ASSERT_GT(rims, 20);
		EXPECT_GE(hit, rims * 9 / 10) << hit << " of " << rims;

		QDir().mkpath(QString::fromStdString(kGridPanelTestScreens));
		const QPixmap shot = display->grab();
		EXPECT_TRUE(shot.save(QString::fromStdString(kGridPanelTestScreens + "/grid-panel.png")));
		// Run under an X server (the Xvfb test starts this test there): the screen as the user sees it.
		if (QGuiApplication::platformName() == "xcb")
		{
			QTest::qWait(300);
			EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(kGridPanelTestScreens + "/grid-panel-xvfb.png")));
		}
		const QImage plot = panel->similarityPlot()->renderImage();
		int red = 0;
		for (int y = 0; y < plot.height(); ++y)
			for (int x = 0; x < plot.width(); ++x)
				red += qRed(plot.pixel(x, y)) > 180 && qGreen(plot.pixel(x, y)) < 80 && qBlue(plot.pixel(x, y)) < 80;
		EXPECT_GT(red, 30) << "the curve is drawn in red";
		f.window.removeController(panel);
	}

	// The grid search runs on a worker thread: the window's event loop keeps turning during Compute, and
	// Cancel pressed in the middle ends the run as cancelled with nothing added to the data list; the
	// detections the run announces are drawn before its work goes on. Drawing them (the view's repaint over
	// the corrected frames) is the one stretch of the GUI thread's own work during the run: around it a timer
	// on the GUI thread ticks again and again while the work goes on (a run on the GUI thread would freeze it
	// for the whole hold at the announcement).
	TEST(GridPanel, ComputeKeepsTheWindowLiveAndCancelEndsIt)
	{
		// From detections and lattice maps the algorithm holds: the run corrects the frames with them.
		GridPanelFixture f;
		f.installGrids();
		f.algorithm->setBeadsCenters(f.detections());
		f.algorithm->p_addMissingDetections = false;
		f.algorithm->p_inpaintBeads = false;
		GridBasedDistortionCorrectionController* panel = f.showPanel(800, 600);
		ASSERT_NE(panel, nullptr);
		ASSERT_NE(panel->computeButton(), nullptr);
		const int rows = f.window.dataModel()->size();
		const size_t runs = f.window.history().size();

		// The correction of two small frames is quick: the work holds on its last announcement until Cancel
		// has been pressed (at most 3 s), standing in for the frames of a real scan.
		SignalReceiver holder;
		const int rebuildsBefore = panel->rebuildCount();
		int rebuildsAtHold = -1;
		f.algorithm->signalBeadsChanged.connect(&holder, [&f, panel, &rebuildsAtHold]() {
			if (rebuildsAtHold < 0)
				rebuildsAtHold = panel->rebuildCount();
			const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
			while (!f.window.progress()->wasCanceled() && std::chrono::steady_clock::now() < until)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
		});
		GuiTest::RunWatch watch(f.window, 600);
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		watch.stop();
		EXPECT_TRUE(watch.cancelPressed()) << "the run ended before Cancel could be pressed";
		EXPECT_GE(watch.ticksWithWorkOffTheGuiThread(), 1) << "the work was not on a worker thread";
		EXPECT_GE(watch.ticksWithWorkOffTheGuiThread(), GuiTest::RunWatch::kTicksBeforeCancel)
			<< "the GUI thread's timer stood still while the work went on (longest pause " << watch.longestGapMs() << " ms)";
		EXPECT_EQ(f.algorithm->status(), Algorithm::Cancelled);
		EXPECT_TRUE(f.window.statusBar()->currentMessage().contains("cancelled"))
			<< f.window.statusBar()->currentMessage().toStdString();
		EXPECT_EQ(f.window.dataModel()->size(), rows) << "a cancelled run added output";
		EXPECT_EQ(f.window.history().size(), runs);
		EXPECT_GT(rebuildsAtHold, rebuildsBefore) << "the announced detections were not drawn while the run went on";
		// The beads the search found before the cancel are drawn.
		ASSERT_TRUE(f.algorithm->beadCenters().has_value());
		ASSERT_EQ(panel->detectionCircles().size(), 2u);
		EXPECT_EQ(panel->detectionCircles()[0].size(), (*f.algorithm->beadCenters())[0].size());
		f.window.removeController(panel);
	}

	// A background run's announcements are drawn while the run goes on, before its next step: the first grid
	// search's curve in the plot, the first detections as circles in the 2-D view, both views repainted. The
	// run's body stands for a detection announcing its first steps (the algorithm's own announcements, from
	// the worker thread) and looks at the panel right after each announcement.
	TEST(GridPanel, TheCurveAndTheDetectionsFollowARun)
	{
		GridPanelFixture f;
		f.algorithm->p_debugMode = true;
		GridBasedDistortionCorrectionController* panel = f.showPanel(800, 600);
		ASSERT_NE(panel, nullptr);
		PlotView* plot = panel->similarityPlot();
		ImageView2D* view = f.view();
		const bool gl = GL::hasCurrentContext();
		const int viewRenders = view->renderCount();
		const int plotRenders = plot->renderCount();
		const auto lists = f.detections();
		struct Seen
		{
			size_t curves = 0;
			int plotRenders = -1;
			size_t circles = 0;
			int viewRenders = -1;
		} seen;

		MainWindowBase::RunOptions options;
		options.background = true;
		options.takeOutput = false;
		options.addToHistory = false;
		options.expectNewData = false;
		const int status = f.window.runAlgorithm(f.algorithm.get(), options, [&]() {
			setSearchCurve(*f.algorithm, 5, [](int k) { return 10.0 - (k - 2) * (k - 2); }, [](int k) { return 20.0 + k; });
			f.algorithm->signalRadonTransformChanged.emitSignal();
			seen.curves = plot->view()->plotData().size();
			seen.plotRenders = plot->renderCount();
			f.algorithm->setBeadsCenters(lists);
			seen.circles = panel->detectionCircles().empty() ? 0 : panel->detectionCircles()[0].size();
			seen.viewRenders = view->renderCount();
			return int(Algorithm::Success);
		});
		ASSERT_EQ(status, Algorithm::Success);
		EXPECT_EQ(seen.curves, 1u) << "the search's curve was not in the plot before the run went on";
		EXPECT_EQ(seen.circles, lists[0].size()) << "the detections were not drawn before the run went on";
		if (gl)
		{
			EXPECT_GT(seen.plotRenders, plotRenders) << "the plot was not redrawn while the run went on";
			EXPECT_GT(seen.viewRenders, viewRenders) << "the 2-D view was not redrawn while the run went on";
		}
		f.window.removeController(panel);
	}
}
