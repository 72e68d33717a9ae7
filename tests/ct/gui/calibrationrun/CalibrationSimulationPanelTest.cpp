// The calibration simulation panel on a 12-marker simulation whose results are installed directly (three
// 64² frames per set and the projected markers of every frame), with and without distortion markers.

#include "ct/calibration/ConeBeamCalibrationSimulationAlgorithm.h"
#include "ct/gui/ConeBeamGeometryController.h"
#include "ct/gui/calibration/ConeBeamCalibrationSimulationAlgorithmController.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/calibration/simulation/SimulationTestUtils.h"
#include "tests/ct/gui/RunWatch.h"

#include "host/core/Signal.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlView.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/AlgorithmControllerFactory.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <numbers>

namespace Ostrelan::CT
{
	/// The tests' way to install simulation results without simulating.
	struct ConeBeamCalibrationSimulationTestAccess
	{
		using A = ConeBeamCalibrationSimulationAlgorithm;
		static std::unique_ptr<SharedImageSet>& projData(A& a) { return a.m_projData; }
		static std::unique_ptr<SharedImageSet>& projDataNoDistortion(A& a) { return a.m_projDataNoDistortion; }
		static std::vector<std::vector<Eigen::Vector2d>>& noDistortion(A& a) { return a.m_markerProjectionNoDistortion; }
		static std::vector<std::vector<Eigen::Vector2d>>& distortion(A& a) { return a.m_markerProjectionDistortion; }
		static std::vector<std::vector<Eigen::Vector2d>>& initial(A& a) { return a.m_markerInitialEstimationProjection; }
	};
}

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace CalibrationSimulationPanelTest
{
	namespace
	{
		using Access = ConeBeamCalibrationSimulationTestAccess;
		constexpr int kCalibrationSimulationPanelTestFrames = 3, kMarkers = 12, kCalibrationSimulationPanelTestSize = 64;
		const std::string kCalibrationSimulationPanelTestScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";

		std::unique_ptr<SharedImageSet> frames(float level)
		{
			auto set = std::make_unique<SharedImageSet>();
			for (int f = 0; f < kCalibrationSimulationPanelTestFrames; ++f)
			{
				auto image = TypedImage<float>::create(kCalibrationSimulationPanelTestSize, kCalibrationSimulationPanelTestSize);
				for (int y = 0; y < kCalibrationSimulationPanelTestSize; ++y)
					for (int x = 0; x < kCalibrationSimulationPanelTestSize; ++x)
						image->at(x, y) = level + 0.1f * float(f) + 0.002f * float(x);
				set->add(std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(image))));
			}
			return set;
		}

		/// Marker m of frame f of a kind: on a circle of radius 20 about the image centre, turned per frame
		/// and moved per kind, so that every position says where it came from.
		Eigen::Vector2d marker(int kind, int f, int m)
		{
			const double a = 2.0 * std::numbers::pi * m / kMarkers + 0.2 * f;
			return Eigen::Vector2d(20.0 * std::cos(a) + kind, 20.0 * std::sin(a) - kind);
		}

		std::vector<std::vector<Eigen::Vector2d>> markers(int kind, int framesWithMarkers)
		{
			std::vector<std::vector<Eigen::Vector2d>> lists(static_cast<size_t>(framesWithMarkers));
			for (int f = 0; f < framesWithMarkers; ++f)
				for (int m = 0; m < kMarkers; ++m)
					lists[size_t(f)].push_back(marker(kind, f, m));
			return lists;
		}

		struct SimulationFixture
		{
			/// `distortionFrames` frames of distortion markers (0: that kind was not produced).
			explicit SimulationFixture(int distortionFrames = kCalibrationSimulationPanelTestFrames)
			{
				Access::projData(algorithm) = frames(1.0f);
				Access::projDataNoDistortion(algorithm) = frames(0.5f);
				Access::noDistortion(algorithm) = markers(0, kCalibrationSimulationPanelTestFrames);
				Access::distortion(algorithm) = markers(1, distortionFrames);
				Access::initial(algorithm) = markers(2, kCalibrationSimulationPanelTestFrames);
				panel = std::make_unique<ConeBeamCalibrationSimulationAlgorithmController>(&algorithm);
				panel->setMainWindow(&window);
				panel->init();
			}
			~SimulationFixture() { panel.reset(); }

			SharedImageSet* distorted() { return algorithm.projData(); }
			SharedImageSet* undistorted() { return algorithm.projDataNoDistortion(); }
			const GlPoint& point(size_t k) const { return *dynamic_cast<GlPoint*>(panel->markers()[k]->object()); }

			MainWindowBase window;
			ConeBeamCalibrationSimulationAlgorithm algorithm;
			std::unique_ptr<ConeBeamCalibrationSimulationAlgorithmController> panel;
		};

		/// Checks the markers of frame f: count per kind, order, colour, style.
		void expectMarkersOfFrame(const SimulationFixture& s, int f, bool withDistortion)
		{
			const std::vector<int> kinds = withDistortion ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 2};
			const Eigen::Vector3f colours[3] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
			ASSERT_EQ(s.panel->markers().size(), kinds.size() * kMarkers);
			size_t k = 0;
			for (int kind : kinds)
				for (int m = 0; m < kMarkers; ++m, ++k)
				{
					const GlPoint& p = s.point(k);
					EXPECT_LT((p.points().front() - Eigen::Vector3d(marker(kind, f, m).x(), marker(kind, f, m).y(), 0)).norm(), 1e-12)
						<< "frame " << f << " kind " << kind << " marker " << m;
					EXPECT_EQ(p.color().head<3>(), colours[kind]);
					EXPECT_FLOAT_EQ(p.color()[3], 0.5f);
					EXPECT_TRUE(p.showAsCrossHair());
					EXPECT_FALSE(p.labelVisible());
					EXPECT_EQ(p.labelText(), "-1");
					EXPECT_FALSE(p.editable());
					EXPECT_EQ(p.lineWidth(), 2.0);
					EXPECT_TRUE(s.panel->markerView()->glView()->hasObject(s.panel->markers()[k].get()));
				}
		}
	}

	TEST(CalibrationSimulationPanel, TwelveMarkersGiveThirtySixCrossHairsAndTheViewShowsBothSets)
	{
		SimulationFixture s;
		ImageView2D* view = s.panel->markerView();
		ASSERT_NE(view, nullptr);
		const auto extra = s.window.display()->extraViews();
		EXPECT_NE(std::find(extra.begin(), extra.end(), view), extra.end());
		EXPECT_FALSE(view->isHidden());
		EXPECT_TRUE(view->showsData(s.distorted()));
		EXPECT_TRUE(view->showsData(s.undistorted()));
		EXPECT_EQ(view->visibleData().size(), 2u);
		expectMarkersOfFrame(s, 0, true);
		EXPECT_EQ(view->glView()->objects().size(), 36u);

		s.panel.reset();
		const auto left = s.window.display()->extraViews();
		EXPECT_EQ(std::find(left.begin(), left.end(), view), left.end()) << "the marker view leaves the display";
	}

	TEST(CalibrationSimulationPanel, WithoutDistortionMarkersTwentyFour)
	{
		SimulationFixture s(0);
		expectMarkersOfFrame(s, 0, false);
		// Distortion markers for frame 0 only: frame 2 draws the other two kinds and reads nothing past the list.
		SimulationFixture partial(1);
		expectMarkersOfFrame(partial, 0, true);
		partial.distorted()->setFocus(2);
		expectMarkersOfFrame(partial, 2, false);
	}

	// Browsing the distorted set moves the undistorted one along and redraws, reusing the annotations.
	TEST(CalibrationSimulationPanel, FocusChangeMovesTheUndistortedSetAndRedraws)
	{
		SimulationFixture s;
		std::vector<const InteractiveObject*> before;
		for (const auto& m : s.panel->markers())
			before.push_back(m.get());
		s.distorted()->setFocus(2);
		EXPECT_EQ(s.undistorted()->focus(), 2);
		expectMarkersOfFrame(s, 2, true);
		for (size_t k = 0; k < before.size(); ++k)
			EXPECT_EQ(s.panel->markers()[k].get(), before[k]) << "annotations are reused";
		s.distorted()->setFocus(1);
		EXPECT_EQ(s.undistorted()->focus(), 1);
		expectMarkersOfFrame(s, 1, true);

		// A new simulation result (fewer markers): the next output change redraws from it and drops the rest.
		Access::distortion(s.algorithm).clear();
		s.panel->onAlgorithmOutputChanged();
		expectMarkersOfFrame(s, 1, false);
		EXPECT_EQ(s.panel->markerView()->glView()->objects().size(), 24u);
		s.distorted()->setFocus(0);
		expectMarkersOfFrame(s, 0, false);
	}

	TEST(CalibrationSimulationPanel, GeometrySettingsAreNotInTheGenericPanel)
	{
		SimulationFixture s;
		EXPECT_EQ(s.panel->groupOf("Geometry"), nullptr);
		EXPECT_EQ(s.panel->editorOf("Geometry/sourceDetDistance"), nullptr);
		EXPECT_NE(s.panel->editorOf("phantomNoiseStd"), nullptr);
		EXPECT_NE(s.panel->groupOf("Projections"), nullptr);
		EXPECT_NE(s.panel->editorOf("Projections/numberOfFrames"), nullptr);
		EXPECT_NE(s.panel->groupOf("Distortion"), nullptr);
	}

	namespace
	{
		class GeometryProbePanel : public QWidget, public AlgorithmController
		{
		public:
			explicit GeometryProbePanel(Algorithm* a)
				: AlgorithmController(a, "Geometry probe")
			{
			}
			~GeometryProbePanel() override { ++destroyed; }
			QWidget* widget() override { return this; }
			void init() override { ++inits; }
			int inits = 0;
			static inline int destroyed = 0;
		};

		class GeometryProbeFactory : public AlgorithmControllerFactory
		{
		public:
			AlgorithmController* createController(Algorithm* a) const override
			{
				return dynamic_cast<ConeBeamGeometryAlgorithm*>(a) ? new GeometryProbePanel(a) : nullptr;
			}
		};
	}

	// The geometry's own panel comes from the controller registry, joins the controller area expanded, and
	// leaves with the simulation panel.
	TEST(CalibrationSimulationPanel, EmbedsTheGeometryPanelTheRegistryGives)
	{
		// Only the probe's factory is asked (others, the plug-in's among them, step aside for the test).
		std::vector<std::unique_ptr<AlgorithmControllerFactory>> others;
		for (AlgorithmControllerFactory* other : FactoryRegistry::get().algorithmControllerFactories())
			others.push_back(FactoryRegistry::get().removeAlgorithmControllerFactory(other));
		auto factory = std::make_unique<GeometryProbeFactory>();
		const AlgorithmControllerFactory* registered = factory.get();
		FactoryRegistry::get().addAlgorithmControllerFactory(std::move(factory));
		{
			// Without any factory that knows the geometry algorithm, nothing is embedded.
			auto aside = FactoryRegistry::get().removeAlgorithmControllerFactory(registered);
			SimulationFixture none;
			EXPECT_EQ(none.panel->geometryController(), nullptr);
			FactoryRegistry::get().addAlgorithmControllerFactory(std::move(aside));
		}
		GeometryProbePanel::destroyed = 0;
		{
			SimulationFixture s;
			auto* geometry = dynamic_cast<GeometryProbePanel*>(s.panel->geometryController());
			ASSERT_NE(geometry, nullptr);
			EXPECT_EQ(geometry->algorithm(), &s.algorithm.coneBeamGeomAlg());
			EXPECT_EQ(geometry->inits, 1);
			const auto controllers = s.window.controllers();
			EXPECT_NE(std::find(controllers.begin(), controllers.end(), geometry), controllers.end());
			ASSERT_NE(geometry->getDecorator(), nullptr);
			EXPECT_TRUE(geometry->getDecorator()->isExpanded());
			s.panel.reset();
			EXPECT_EQ(GeometryProbePanel::destroyed, 1);
			EXPECT_TRUE(s.window.controllers().empty());
		}
		FactoryRegistry::get().removeAlgorithmControllerFactory(registered);
		for (auto& other : others)
			FactoryRegistry::get().addAlgorithmControllerFactory(std::move(other));
	}

	// Picture of the marker view: both simulated sets with the cross-hairs of frame 0.
	TEST(CalibrationSimulationPanel, ScreenshotOfTheMarkerView)
	{
		if (!GL::hasCurrentContext())
			GTEST_SKIP() << "no GL context";
		SimulationFixture s;
		ImageView2D* view = s.panel->markerView();
		view->resize(256, 256);
		const QImage picture = view->renderImage();
		ASSERT_FALSE(picture.isNull());
		// The view shows the 64 mm frame in 256 pixels: world (x, y) at pixel (128 + 4x, 128 + 4y). Each
		// cross-hair is the markers' colour blended at half over the frame.
		auto near = [&](const Eigen::Vector2d& w, auto test) {
			const int px = int(std::lround(127.5 + 4 * w.x())), py = int(std::lround(127.5 + 4 * w.y()));
			for (int dy = -3; dy <= 3; ++dy)
				for (int dx = -3; dx <= 3; ++dx)
					if (test(picture.pixel(px + dx, py + dy)))
						return true;
			return false;
		};
		int red = 0, blue = 0, green = 0;
		for (int m = 0; m < kMarkers; ++m)
		{
			red += near(marker(0, 0, m), [](QRgb p) { return qRed(p) > qGreen(p) + 40 && qRed(p) > qBlue(p) + 40; });
			blue += near(marker(1, 0, m), [](QRgb p) { return qBlue(p) > qRed(p) + 40 && qBlue(p) > qGreen(p) + 40; });
			green += near(marker(2, 0, m), [](QRgb p) { return qGreen(p) > qRed(p) + 40 && qGreen(p) > qBlue(p) + 40; });
		}
		EXPECT_EQ(red, kMarkers);
		EXPECT_EQ(blue, kMarkers);
		EXPECT_EQ(green, kMarkers);
		QDir().mkpath(QString::fromStdString(kCalibrationSimulationPanelTestScreens));
		EXPECT_TRUE(picture.save(QString::fromStdString(kCalibrationSimulationPanelTestScreens + "/calibration-simulation-markers.png")));
	}

	// A real simulation through the panel's Compute (the generated 24-marker helix, two 128² frames, with
	// camera distortion): the markers of the focused frame are the algorithm's, red then blue; computing
	// again draws the new results.
	TEST(CalibrationSimulationPanel, ComputeSimulatesAndDrawsTheMarkersOfTheFocusedFrame)
	{
		if (!GL::hasCurrentContext())
			GTEST_SKIP() << "no GL context";
		// The projector's shaders are the plug-in's.
		PluginTest::ensurePlugin();
		MainWindowBase window;
		ConeBeamCalibrationSimulationAlgorithm algorithm;
		CalibrationSimulationTest::configureRun(algorithm, 128, 2, true, false);
		ConeBeamCalibrationSimulationAlgorithmController panel(&algorithm);
		panel.setMainWindow(&window);
		panel.init();
		EXPECT_TRUE(panel.markers().empty()) << "nothing before the first simulation";
		QTest::mouseClick(panel.computeButton(), Qt::LeftButton);
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		// The host took the simulated sets into the data model; the panel shows them from there.
		EXPECT_EQ(algorithm.projData(), nullptr);
		SharedImageSet* distorted = panel.distortedSet();
		SharedImageSet* undistorted = panel.undistortedSet();
		ASSERT_NE(distorted, nullptr);
		ASSERT_NE(undistorted, nullptr);
		EXPECT_TRUE(panel.markerView()->showsData(distorted));
		EXPECT_TRUE(panel.markerView()->showsData(undistorted));
		auto expectFrame = [&](int f) {
			const auto& plain = algorithm.markerProjectionNoDistortion()[size_t(f)];
			const auto& distorted = algorithm.markerProjectionDistortion()[size_t(f)];
			ASSERT_EQ(plain.size(), 24u);
			ASSERT_EQ(panel.markers().size(), plain.size() + distorted.size());
			for (size_t k = 0; k < panel.markers().size(); ++k)
			{
				const auto* p = dynamic_cast<const GlPoint*>(panel.markers()[k]->object());
				const Eigen::Vector2d expected = k < plain.size() ? plain[k] : distorted[k - plain.size()];
				EXPECT_LT((p->points().front().head<2>() - expected).norm(), 1e-12) << "frame " << f << " marker " << k;
				EXPECT_EQ(p->color().head<3>(), k < plain.size() ? Eigen::Vector3f(1, 0, 0) : Eigen::Vector3f(0, 0, 1));
			}
		};
		const int focus = distorted->focus();
		ASSERT_TRUE(focus == 0 || focus == 1);
		EXPECT_EQ(undistorted->focus(), focus);
		expectFrame(focus);
		distorted->setFocus(1 - focus);
		EXPECT_EQ(undistorted->focus(), 1 - focus);
		expectFrame(1 - focus);
		QTest::mouseClick(panel.computeButton(), Qt::LeftButton);
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		ASSERT_NE(panel.distortedSet(), distorted) << "the new simulation's sets";
		EXPECT_TRUE(panel.markerView()->showsData(panel.distortedSet()));
		expectFrame(panel.distortedSet()->focus());

		// Deleting the shown sets from the data model empties the view and its markers.
		window.dataModel()->remove(panel.distortedSet());
		EXPECT_EQ(panel.distortedSet(), nullptr);
		EXPECT_TRUE(panel.markers().empty());
		EXPECT_TRUE(panel.markerView()->glView()->objects().empty());
	}

	// The simulation runs on a worker thread: the window's event loop keeps turning (a timer on the GUI
	// thread ticks again and again while the work goes on), and Cancel pressed in the middle ends the run as
	// cancelled with nothing added to the data list.
	TEST(CalibrationSimulationPanel, ComputeKeepsTheWindowLiveAndCancelEndsIt)
	{
		if (!GL::hasCurrentContext())
			GTEST_SKIP() << "no GL context";
		PluginTest::ensurePlugin();
		MainWindowBase window;
		ConeBeamCalibrationSimulationAlgorithm algorithm;
		CalibrationSimulationTest::configureRun(algorithm, 128, 2, true, false);
		auto owned = std::make_unique<ConeBeamCalibrationSimulationAlgorithmController>(&algorithm);
		ConeBeamCalibrationSimulationAlgorithmController* panel = owned.get();
		panel->setMainWindow(&window);
		panel->init();
		window.addController(std::move(owned));
		window.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
		QTest::qWait(50);
		// The simulation of two small frames is quick: the work holds on its last announcement until Cancel
		// has been pressed (at most 3 s), standing in for a long scan.
		SignalReceiver holder;
		algorithm.signalOutputChanged.connect(&holder, [&window]() {
			const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
			while (!window.progress()->wasCanceled() && std::chrono::steady_clock::now() < until)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
		});
		const int rows = window.dataModel()->size();

		GuiTest::RunWatch watch(window, 150);
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		watch.stop();
		EXPECT_TRUE(watch.cancelPressed()) << "the run ended before Cancel could be pressed";
		// What the code controls, not the machine's speed: the work is off the GUI thread while its loop turns,
		// several times before the Cancel; a run on the GUI thread would freeze it for the whole hold.
		EXPECT_GE(watch.ticksWithWorkOffTheGuiThread(), 1) << "the work was not on a worker thread";
		EXPECT_GE(watch.ticksWithWorkOffTheGuiThread(), GuiTest::RunWatch::kTicksBeforeCancel)
			<< "the GUI thread's timer stood still while the work went on (longest pause " << watch.longestGapMs() << " ms)";
		// The run's outcome is the window's (the panel runs the simulation in a body of its own).
		EXPECT_TRUE(window.statusBar()->currentMessage().contains("was cancelled")) << window.statusBar()->currentMessage().toStdString();
		EXPECT_EQ(window.dataModel()->size(), rows) << "a cancelled run added output";
		window.removeController(panel);
	}

	// With the plug-in's controller factory registered, the embedded panel is the legacy geometry editor of
	// the simulation's geometry algorithm.
	TEST(CalibrationSimulationPanel, WithThePluginTheGeometryEditorIsEmbedded)
	{
		PluginTest::ensurePlugin();
		SimulationFixture s;
		auto* editor = dynamic_cast<ConeBeamGeometryController*>(s.panel->geometryController());
		ASSERT_NE(editor, nullptr);
		EXPECT_EQ(editor->algorithm(), &s.algorithm.coneBeamGeomAlg());
		const auto controllers = s.window.controllers();
		EXPECT_NE(std::find(controllers.begin(), controllers.end(), editor), controllers.end());
		s.panel.reset();
		EXPECT_TRUE(s.window.controllers().empty()) << "the editor leaves with the simulation panel";
	}
}
