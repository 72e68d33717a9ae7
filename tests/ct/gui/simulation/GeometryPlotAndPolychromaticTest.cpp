// The geometry plot panel (its nine curves against an analytic circular run, relative plots, the focus and
// motion-model marks, frames without geometry, the wheel passing its numbers and its edits of the scan's
// geometry in the log) and the spectral simulation panel (its sub-panels from the host registry, the
// geometry drawing that follows "visualizeGeometry", what it does when the registry has no panel or another
// kind of panel).

#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/gui/simulation/PanelTestSupport.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/GeometryAlgorithm.h"
#include "ct/data/MotionModelGenerator.h"
#include "ct/data/SnapshotGenerator.h"
#include "ct/data/SourceDataComponent.h"
#include "ct/gui/ConeBeamGeometryVisualisation.h"
#include "ct/gui/GeometryAlgorithmController.h"
#include "ct/gui/PolychromaticSimulationController.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "ct/simulation/spectral/SpectralXRaySimulation.h"
#include "host/gl/GlRenderTarget.h"
#include "host/gl/GlView.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotLegend.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"
#include "host/gui/View.h"
#include "host/lib/AlgorithmControllerFactory.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Pose.h"
#include "tests/ct/PluginTestUtils.h"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTreeView>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <filesystem>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::PanelTest;

namespace
{
	/// Curves (in drawing order) and marks of the last plot, split by style.
	struct PlotContent
	{
		std::vector<const PlotData*> curves, focus, keys;
	};

	void expectPoints(const std::vector<Eigen::Vector2d>& actual, const std::vector<Eigen::Vector2d>& expected)
	{
		ASSERT_EQ(actual.size(), expected.size());
		for (size_t i = 0; i < actual.size(); ++i)
			EXPECT_TRUE(actual[i].isApprox(expected[i], 1e-9) || (actual[i] - expected[i]).norm() < 1e-9)
				<< i << ": " << actual[i].transpose() << " vs " << expected[i].transpose();
	}

	PlotContent content(const GlPlotView& plot)
	{
		PlotContent c;
		for (const PlotData& d : plot.plotData())
			(d.style == "wn*" ? c.focus : d.style == "yn*" ? c.keys : c.curves).push_back(&d);
		return c;
	}

	/// A set whose frames carry written geometry components: detector pose Rz(angle j) with translation
	/// (j, 2j, −j), source at (0.5 j, 0, 1000 + j). Frames listed in `bare` get no components.
	std::unique_ptr<SharedImageSet> analyticSet(const std::vector<double>& angles, const std::vector<int>& bare = {})
	{
		auto set = ScanFixture::makeImages(int(angles.size()), 4, 4, 1);
		CT::Utils::makeConeBeamData(*set);
		for (int j = 0; j < int(angles.size()); ++j)
		{
			if (std::find(bare.begin(), bare.end(), j) != bare.end())
				continue;
			DetectorDataComponent::getOrCreate(*set, j)->p_matrixWorldToDetector =
				Pose::eulerToMat(Eigen::Vector3d(j, 2.0 * j, -j), Eigen::Vector3d(0, 0, angles[size_t(j)]));
			SourceDataComponent::getOrCreate(*set, j)->p_locationSourceInDetectorSpace = Eigen::Vector3d(0.5 * j, 0, 1000 + j);
		}
		return set;
	}

	/// A generic panel that notes, when it goes, whether a given object is still in a given view.
	struct DepartureWitness
	{
		const GlView* view = nullptr;
		const GlObject* object = nullptr;
		int departures = 0;
		int objectStillShown = 0;
	};
	DepartureWitness g_witness;

	class WitnessPanel : public DefaultAlgorithmController
	{
	public:
		explicit WitnessPanel(Algorithm* algorithm)
			: DefaultAlgorithmController(algorithm, "", true, true)
		{
		}
		~WitnessPanel() override
		{
			++g_witness.departures;
			if (g_witness.view && g_witness.object && g_witness.view->hasObject(g_witness.object))
				++g_witness.objectStillShown;
		}
	};

	/// Answers for the simulation's two sub-algorithms as a test asks: the expected panels, no panel, or a
	/// generic panel where the plot panel belongs.
	class SubPanelFactory : public AlgorithmControllerFactory
	{
	public:
		enum Mode
		{
			Expected,
			None,
			GenericGeometry
		};
		explicit SubPanelFactory(Mode mode)
			: m_mode(mode)
		{
		}
		AlgorithmController* createController(Algorithm* algorithm) const override
		{
			if (m_mode == None)
				return nullptr;
			if (auto* geometry = dynamic_cast<GeometryAlgorithm*>(algorithm); geometry && m_mode == Expected)
				return new GeometryAlgorithmController(geometry);
			if (dynamic_cast<ProjectionMatrixIoAlgorithm*>(algorithm) && m_mode == Expected)
				return new WitnessPanel(algorithm);
			if (dynamic_cast<GeometryAlgorithm*>(algorithm) || dynamic_cast<ProjectionMatrixIoAlgorithm*>(algorithm))
				return new DefaultAlgorithmController(algorithm, "", true, true);
			return nullptr;
		}

	private:
		Mode m_mode;
	};

	/// Puts a factory in front of the registry's own for the test's scope.
	class RegisteredFactory
	{
	public:
		explicit RegisteredFactory(SubPanelFactory::Mode mode)
		{
			auto factory = std::make_unique<SubPanelFactory>(mode);
			m_factory = factory.get();
			m_taken = FactoryRegistry::get().algorithmControllerFactories();
			for (AlgorithmControllerFactory* f : m_taken)
				m_owned.push_back(FactoryRegistry::get().removeAlgorithmControllerFactory(f));
			FactoryRegistry::get().addAlgorithmControllerFactory(std::move(factory));
		}
		~RegisteredFactory()
		{
			FactoryRegistry::get().removeAlgorithmControllerFactory(m_factory);
			for (auto& f : m_owned)
				FactoryRegistry::get().addAlgorithmControllerFactory(std::move(f));
		}

	private:
		SubPanelFactory* m_factory = nullptr;
		std::vector<AlgorithmControllerFactory*> m_taken;
		std::vector<std::unique_ptr<AlgorithmControllerFactory>> m_owned;
	};
}

// The nine curves against the analytic poses; the plot follows "plotGeometry" and the focus.
TEST(GeometryAlgorithmController, NineCurvesOfAnAnalyticRunFollowFocusAndSwitch)
{
	const std::vector<double> angles = {-150, -90, -30, 30, 90, 150};
	auto set = analyticSet(angles);
	GeometryAlgorithm algorithm(*set);
	GeometryAlgorithmController panel(&algorithm);
	panel.init();
	ASSERT_NE(panel.plotView(), nullptr);
	GlPlotView& plot = *panel.plotView()->view();
	EXPECT_FALSE(panel.plotView()->isVisibleTo(&panel));
	EXPECT_TRUE(plot.plotData().empty());

	algorithm.p_plotGeometry = true;
	PlotContent c = content(plot);
	ASSERT_EQ(c.curves.size(), 9u);
	ASSERT_EQ(c.focus.size(), 9u);
	EXPECT_TRUE(c.keys.empty()) << "no motion model selected";
	const char* styles[9] = {"r-", "y-", "w-", "m-", "b-", "g-", "r.", "y.", "m."};
	for (int j = 0; j < 6; ++j)
	{
		// The oracle: what the frame was built from.
		const double expected[9] = {double(j), 2.0 * j, -double(j), 0, 0, angles[size_t(j)], 0.5 * j, 0, 1000.0 + j};
		for (int k = 0; k < 9; ++k)
		{
			ASSERT_EQ(c.curves[size_t(k)]->points.size(), 6u);
			EXPECT_EQ(c.curves[size_t(k)]->style, styles[k]);
			EXPECT_DOUBLE_EQ(c.curves[size_t(k)]->points[size_t(j)].x(), j);
			EXPECT_NEAR(c.curves[size_t(k)]->points[size_t(j)].y(), expected[k], 1e-9) << "curve " << k << " frame " << j;
		}
	}
	auto* legend = panel.plotView()->legend();
	ASSERT_NE(legend, nullptr);
	EXPECT_EQ(legend->title(), "Geometry parameters");
	ASSERT_EQ(legend->entries().size(), 9u);
	EXPECT_EQ(legend->entries()[0].first, "Translation X");
	EXPECT_EQ(legend->entries()[5].first, "Rotation Z");
	EXPECT_EQ(legend->entries()[8].first, "Source Z");
	expectPoints(c.focus[5]->points, {{0.0, -150.0}});

	// The focus moves only the marks.
	std::vector<std::vector<Eigen::Vector2d>> before;
	for (const PlotData* d : c.curves)
		before.push_back(d->points);
	set->setFocus(3);
	c = content(plot);
	ASSERT_EQ(c.curves.size(), 9u);
	for (size_t k = 0; k < 9; ++k)
		EXPECT_EQ(c.curves[k]->points, before[k]);
	ASSERT_EQ(c.focus.size(), 9u);
	expectPoints(c.focus[5]->points, {{3.0, 30.0}});
	expectPoints(c.focus[0]->points, {{3.0, 3.0}});

	// A focus beyond the frames marks nothing (instead of reading past the curves).
	set->setFocus(17);
	c = content(plot);
	EXPECT_EQ(c.curves.size(), 9u);
	EXPECT_TRUE(c.focus.empty());

	algorithm.p_plotGeometry = false;
	EXPECT_TRUE(plot.plotData().empty());
	EXPECT_FALSE(panel.plotView()->isVisibleTo(&panel));
	EXPECT_FALSE(legend->visible());
}

// Millimetres and degrees each have a value axis: translations and the source (and their focus marks) are
// read on the left axis titled in mm, rotations on the right one titled in degrees, each axis spanning its
// own curves; the right axis's labels and title stand between the curves and the legend, no text over another.
TEST(GeometryAlgorithmController, MillimetresAndDegreesAreReadOnAxesOfTheirOwn)
{
	const std::vector<double> angles = {-150, -90, -30, 30, 90, 150};
	auto set = analyticSet(angles);
	set->setFocus(2);
	GeometryAlgorithm algorithm(*set);
	algorithm.p_plotGeometry = true;
	GeometryAlgorithmController panel(&algorithm);
	panel.init();
	ASSERT_NE(panel.plotView(), nullptr);
	GlPlotView& plot = *panel.plotView()->view();
	EXPECT_EQ(plot.label(1), "mm");
	EXPECT_EQ(plot.label(2), "degrees");
	const PlotContent c = content(plot);
	ASSERT_EQ(c.curves.size(), 9u);
	ASSERT_EQ(c.focus.size(), 9u);
	const auto legend = panel.plotView()->legend()->entries();
	ASSERT_EQ(legend.size(), 9u);
	for (size_t k = 0; k < 9; ++k)
	{
		const int expected = legend[k].first.rfind("Rotation", 0) == 0 ? 1 : 0;
		EXPECT_EQ(c.curves[k]->valueAxis, expected) << legend[k].first;
		EXPECT_EQ(c.focus[k]->valueAxis, expected) << legend[k].first << "'s focus mark";
	}
	ASSERT_TRUE(plot.hasRightAxis());
	// Each axis spans its own curves: rotations −150 … 150 degrees, lengths −5 … 1005 mm.
	EXPECT_NEAR(plot.rightRange()[0], -150.0, 1e-9);
	EXPECT_NEAR(plot.rightRange()[1], 150.0, 1e-9);
	EXPECT_NEAR(plot.ranges()[2], -5.0, 1e-9);
	EXPECT_NEAR(plot.ranges()[3], 1005.0, 1e-9);

	const QSize size(900, 200);
	const Eigen::Vector4d area = plot.plotRect(size.width(), size.height());
	// Rotation Z from the bottom of the curves' area to its top; the same degrees on the left axis would
	// lie elsewhere.
	EXPECT_NEAR(plot.toWidget({0.0, -150.0}, size.width(), size.height(), 1).y(), area[3], 1e-6);
	EXPECT_NEAR(plot.toWidget({5.0, 150.0}, size.width(), size.height(), 1).y(), area[1], 1e-6);
	const QRect box = panel.plotView()->legend()->box(QRect(QPoint(0, 0), size));
	EXPECT_LT(area[2], box.left());

	QImage canvas(size, QImage::Format_RGB32);
	canvas.fill(Qt::black);
	QPainter painter(&canvas);
	plot.paintAxes(painter, canvas.rect());
	painter.end();
	const std::vector<QRectF>& texts = plot.lastTextRects();
	int rightOfTheCurves = 0;
	for (size_t i = 0; i < texts.size(); ++i)
	{
		EXPECT_TRUE(QRectF(canvas.rect()).contains(texts[i])) << "text " << i;
		for (size_t j = i + 1; j < texts.size(); ++j)
			EXPECT_FALSE(texts[i].intersects(texts[j])) << "texts " << i << " and " << j;
		if (texts[i].left() > area[2])
		{
			++rightOfTheCurves;
			EXPECT_LT(texts[i].right(), box.left()) << "text " << i << " under the legend";
		}
	}
	EXPECT_GE(rightOfTheCurves, 4) << "the right axis's tick labels and title";

	if (!GL::hasCurrentContext())
		return;
	PlotView& view = *panel.plotView();
	view.resize(size);
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	EXPECT_TRUE(view.grab().save(QString::fromStdString(dir + "/geometry-plot-axes.png")));
}

// Frames without geometry components (a set still in the legacy mode for them) are left out.
TEST(GeometryAlgorithmController, FramesWithoutGeometryAreLeftOut)
{
	auto set = analyticSet({10, 20, 30, 40}, {1, 3});
	GeometryAlgorithm algorithm(*set);
	algorithm.p_plotGeometry = true;
	GeometryAlgorithmController panel(&algorithm);
	panel.init();
	set->setFocus(1);
	PlotContent c = content(*panel.plotView()->view());
	ASSERT_EQ(c.curves.size(), 9u);
	expectPoints(c.curves[5]->points, {{0.0, 10.0}, {2.0, 30.0}});
	EXPECT_TRUE(c.focus.empty()) << "the focused frame has no values";
}

// Relative to the selected generator every curve is zero; a motion model marks its key points.
TEST(GeometryAlgorithmController, RelativePlotIsZeroAndMotionKeyPointsAreMarked)
{
	ScanFixture::CircularScan scan;
	scan.frames = 11;
	scan.width = scan.height = 8;
	scan.pixel = 6.0;
	auto set = scan.makeProjections();
	ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
	const std::string snapshot = metadata.addGenerator(std::make_unique<SnapshotGenerator>(*set), true);
	ASSERT_FALSE(snapshot.empty());
	GeometryAlgorithm algorithm(*set);
	algorithm.p_plotGeometry = true;
	GeometryAlgorithmController panel(&algorithm);
	panel.init();
	GlPlotView& plot = *panel.plotView()->view();
	EXPECT_GT(std::abs(content(plot).curves[2]->points[3].y()), 1.0) << "absolute values first";
	algorithm.p_plotRelativeTo = snapshot;
	PlotContent c = content(plot);
	ASSERT_EQ(c.curves.size(), 9u);
	for (const PlotData* d : c.curves)
	{
		ASSERT_EQ(d->points.size(), 11u);
		for (const Eigen::Vector2d& p : d->points)
			EXPECT_NEAR(p.y(), 0.0, 1e-9) << d->style;
	}
	// A key that names no generator: absolute values again.
	algorithm.p_plotRelativeTo = std::string("NoSuchGenerator-7");
	EXPECT_GT(std::abs(content(plot).curves[2]->points[3].y()), 1.0);
	algorithm.p_plotRelativeTo = std::nullopt;

	auto motion = std::make_unique<MotionModelGenerator>(*set);
	motion->p_motionModel->p_numControlPoints = 3;
	const MotionModel& model = motion->p_motionModel.value();
	ASSERT_EQ(model.matrices().size(), 11u);
	ASSERT_EQ(model.points().size(), 3u);
	EXPECT_DOUBLE_EQ(model.points()[1].location, 0.5);
	ASSERT_FALSE(metadata.addGenerator(std::move(motion), true).empty());
	algorithm.p_plotGeometry = false;
	algorithm.p_plotGeometry = true;
	c = content(plot);
	ASSERT_EQ(c.keys.size(), 9u);
	for (size_t k = 0; k < 9; ++k)
	{
		ASSERT_EQ(c.keys[k]->points.size(), 3u);
		for (int i = 0; i < 3; ++i)
		{
			const double x = c.keys[k]->points[size_t(i)].x();
			EXPECT_DOUBLE_EQ(x, 5.0 * i);
			EXPECT_DOUBLE_EQ(c.keys[k]->points[size_t(i)].y(), c.curves[k]->points[size_t(x)].y());
		}
	}
}

// Without "matrixIOAlg" the panel says so and makes nothing else; with both sub-algorithms both panels
// join the main window collapsed and the geometry is drawn in Outline mode until "visualizeGeometry" goes
// off; closing takes the drawing out of the 3-D view first.
TEST(SpectralXRaySimulationController, SubPanelsVisualisationAndMissingParts)
{
	PluginTest::ensurePlugin();
	MainWindowBase window;
	const std::string category = "CT.SpectralXRaySimulation.Controller";
	GlView* view3D = window.display()->view3D(0)->glView();
	{
		SpectralXRaySimulation simulation(nullptr, {});
		simulation.p_matrixIOAlg.setValue(nullptr);
		LogCapture log;
		RegisteredFactory factory(SubPanelFactory::Expected);
		SpectralXRaySimulationController panel(&simulation);
		panel.setMainWindow(&window);
		panel.init();
		EXPECT_EQ(log.count(4, category, "Matrix IO algorithm was not created. Abort creating matrix IO controller."), 1);
		EXPECT_EQ(panel.matrixIoController(), nullptr);
		EXPECT_EQ(panel.geometryController(), nullptr);
		EXPECT_EQ(panel.visualisation(), nullptr);
		EXPECT_TRUE(window.controllers().empty());
	}
	{
		SpectralXRaySimulation simulation(nullptr, {});
		simulation.p_geometryAlg.setValue(nullptr);
		LogCapture log;
		RegisteredFactory factory(SubPanelFactory::Expected);
		SpectralXRaySimulationController panel(&simulation);
		panel.setMainWindow(&window);
		panel.init();
		EXPECT_EQ(log.count(4, category, "Geometry algorithm was not created. Abort creating geometry controller."), 1);
		ASSERT_NE(panel.matrixIoController(), nullptr);
		ASSERT_EQ(window.controllers().size(), 1u);
		ASSERT_NE(panel.matrixIoController()->getDecorator(), nullptr);
		EXPECT_FALSE(panel.matrixIoController()->getDecorator()->isExpanded());
		EXPECT_EQ(panel.visualisation(), nullptr);
	}
	EXPECT_TRUE(window.controllers().empty()) << "the sub-panels leave with the panel";

	SpectralXRaySimulation simulation(nullptr, {});
	simulation.p_frames = 6;
	RegisteredFactory factory(SubPanelFactory::Expected);
	auto panel = std::make_unique<SpectralXRaySimulationController>(&simulation);
	panel->setMainWindow(&window);
	panel->init();
	ASSERT_NE(panel->geometryPlotController(), nullptr);
	ASSERT_NE(panel->matrixIoController(), nullptr);
	EXPECT_EQ(window.controllers().size(), 2u);
	EXPECT_FALSE(panel->geometryController()->getDecorator()->isExpanded());
	ConeBeamGeometryVisualisation* vis = panel->visualisation();
	ASSERT_NE(vis, nullptr);
	EXPECT_EQ(std::count(view3D->objects().begin(), view3D->objects().end(), vis), 1);
	EXPECT_EQ(vis->renderMode(), ConeBeamDisplayOptions::Outline);
	if (GL::hasCurrentContext())
	{
		GlRenderTarget target;
		target.render(*view3D, 32, 32, Eigen::Vector4f(0, 0, 0, 1));
		EXPECT_EQ(vis->lastDraw().mode, 1);
		EXPECT_GT(vis->lastDraw().sourcePoints, 0);
	}
	// Another parameter leaves the drawing alone; "visualizeGeometry" off switches it off.
	ASSERT_TRUE(panel->writeParameter("frames", "5"));
	EXPECT_EQ(vis->renderMode(), ConeBeamDisplayOptions::Outline);
	ASSERT_TRUE(panel->writeParameter("visualizeGeometry", "false"));
	EXPECT_EQ(vis->renderMode(), ConeBeamDisplayOptions::Off);
	if (GL::hasCurrentContext())
	{
		GlRenderTarget target;
		target.render(*view3D, 32, 32, Eigen::Vector4f(0, 0, 0, 1));
		EXPECT_EQ(vis->lastDraw().sourcePoints, 0);
		EXPECT_TRUE(vis->lastDraw().lineVertices.empty());
	}
	g_witness = DepartureWitness{view3D, vis, 0, 0};
	panel.reset();
	EXPECT_EQ(g_witness.departures, 1);
	EXPECT_EQ(g_witness.objectStillShown, 0) << "the drawing leaves the view before the sub-panels go";
	g_witness = DepartureWitness{};
	EXPECT_EQ(std::count(view3D->objects().begin(), view3D->objects().end(), vis), 0);
	EXPECT_TRUE(window.controllers().empty());
}

// A registry without panels for the sub-algorithms, or with a generic panel where the plot panel belongs:
// the panel says so and shows what it got.
TEST(SpectralXRaySimulationController, RegistryWithoutOrWithOtherPanels)
{
	PluginTest::ensurePlugin();
	MainWindowBase window;
	const std::string category = "CT.SpectralXRaySimulation.Controller";
	SpectralXRaySimulation simulation(nullptr, {});
	simulation.p_frames = 4;
	{
		RegisteredFactory factory(SubPanelFactory::None);
		LogCapture log;
		SpectralXRaySimulationController panel(&simulation);
		panel.setMainWindow(&window);
		panel.init();
		EXPECT_EQ(log.count(4, category, "No matrix IO controller was made for the simulation's matrix IO algorithm."), 1);
		EXPECT_EQ(log.count(4, category, "No geometry controller was made for the simulation's geometry algorithm."), 1);
		EXPECT_EQ(panel.matrixIoController(), nullptr);
		EXPECT_EQ(panel.geometryController(), nullptr);
		EXPECT_NE(panel.visualisation(), nullptr) << "the drawing does not need the sub-panels";
		EXPECT_TRUE(window.controllers().empty());
	}
	{
		RegisteredFactory factory(SubPanelFactory::GenericGeometry);
		LogCapture log;
		SpectralXRaySimulationController panel(&simulation);
		panel.setMainWindow(&window);
		panel.init();
		EXPECT_EQ(log.count(3, category, "The geometry controller is not a geometry plot panel; it is shown as made."), 1);
		EXPECT_NE(panel.geometryController(), nullptr);
		EXPECT_EQ(panel.geometryPlotController(), nullptr);
		EXPECT_EQ(window.controllers().size(), 2u);
	}
	EXPECT_TRUE(window.controllers().empty());
}

// In the main window, as a person meets it: on legacy projections the plot switch is greyed and the panel
// says why in words shown below it; after "Switch to modern geometry" the switch works, and the plot it
// turns on gets room in the display and draws its curves (a grab holds pixels other than the background).
// The geometry panel has nothing to compute, so it offers no Compute that could only report a failure.
TEST(GeometryPlotInTheWindow, DrawsItsCurvesAfterTheSwitchToModernGeometry)
{
	PluginTest::ensurePlugin();
	MainWindowBase window;
	window.resize(1000, 800);
	window.createAlgorithmMenus();
	std::unique_ptr<SharedImageSet> set = legacySet(12);
	SharedImageSet* projections = set.get();
	window.dataModel()->add(std::move(set), "projections");
	window.selectData({projections});
	auto* panel = dynamic_cast<GeometryAlgorithmController*>(window.openAlgorithm("CT.ConeBeamGeometryAlgorithm"));
	ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	EXPECT_EQ(panel->computeButton(), nullptr);

	ASSERT_NE(panel->editorOf("plotGeometry"), nullptr);
	EXPECT_FALSE(panel->editorOf("plotGeometry")->isEnabled());
	auto* why = panel->findChild<QLabel*>("plotUnavailable");
	EXPECT_NE(why, nullptr) << "a greyed switch says why in words a person sees";
	if (why)
	{
		EXPECT_TRUE(why->isVisible());
		EXPECT_TRUE(why->text().contains("Switch to modern geometry")) << why->text().toStdString();
	}

	ASSERT_EQ(panel->onAction("switchToModernGeometry"), Algorithm::Success) << window.statusBar()->currentMessage().toStdString();
	QCoreApplication::processEvents();
	auto* plotSwitch = qobject_cast<QCheckBox*>(panel->editorOf("plotGeometry"));
	ASSERT_NE(plotSwitch, nullptr);
	ASSERT_TRUE(plotSwitch->isEnabled());
	EXPECT_TRUE(!why || !why->isVisible());
	plotSwitch->click();
	QCoreApplication::processEvents();
	auto* algorithm = dynamic_cast<GeometryAlgorithm*>(panel->algorithm());
	ASSERT_TRUE(algorithm->p_plotGeometry.value());
	PlotView* plot = panel->plotView();
	ASSERT_NE(plot, nullptr);
	ASSERT_TRUE(plot->isVisible());
	EXPECT_GE(plot->height(), 100) << "the plot has room to be read";
	EXPECT_EQ(content(*plot->view()).curves.size(), 9u);

	if (!GL::hasCurrentContext())
		return;
	const QImage picture = plot->grab().toImage();
	const QRgb background = plot->backgroundColor().rgb();
	int drawn = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			drawn += (picture.pixel(x, y) & 0xffffff) != (background & 0xffffff);
	EXPECT_GT(drawn, 500) << "of " << picture.width() << " x " << picture.height();
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	EXPECT_TRUE(window.grab().save(QString::fromStdString(dir + "/geometry-plot.png")));
}

// The wheel over the geometry panel scrolls it past the scan's numbers: one notch over sourceDetDistance once
// rewrote the scan's geometry at once, with no undo. Clicked into, the field takes the wheel, and the log
// says that the data's geometry changed, with the value it had before; a setting of the plot is not logged.
TEST(GeometryPlotInTheWindow, TheWheelPassesTheScansNumbersAndAnEditOfTheGeometryIsLogged)
{
	PluginTest::ensurePlugin();
	MainWindowBase window;
	// Low, so that the panel is longer than its dock.
	window.resize(1000, 420);
	window.createAlgorithmMenus();
	std::unique_ptr<SharedImageSet> set = legacySet(12);
	SharedImageSet* projections = set.get();
	window.dataModel()->add(std::move(set), "projections");
	window.selectData({projections});
	auto* panel = dynamic_cast<GeometryAlgorithmController*>(window.openAlgorithm("CT.ConeBeamGeometryAlgorithm"));
	ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	ASSERT_EQ(panel->onAction("switchToModernGeometry"), Algorithm::Success) << window.statusBar()->currentMessage().toStdString();
	QTest::qWait(50);
	auto* field = qobject_cast<QDoubleSpinBox*>(panel->editorOf("sourceDetDistance"));
	ASSERT_NE(field, nullptr);
	const auto sourceDetDistance = [&]() {
		Properties settings;
		panel->algorithm()->configuration(&settings);
		double value = 0.0;
		settings.param("sourceDetDistance", value);
		return value;
	};
	ASSERT_EQ(sourceDetDistance(), 1200.0);
	const auto turn = [](QWidget* widget, int notches) {
		const QPoint at = widget->rect().center();
		QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
						  Qt::NoScrollPhase, false);
		QApplication::sendEvent(widget, &event);
	};
	auto* scroll = window.findChild<QScrollArea*>("controllerArea");
	ASSERT_NE(scroll, nullptr);
	QScrollBar* bar = scroll->verticalScrollBar();
	const auto scrollToField = [&]() {
		bar->setValue(field->mapTo(scroll->widget(), QPoint(0, 0)).y() - 20);
		return bar->value();
	};
	// Once the panels' area is laid out with the rebuilt panel.
	ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > field->mapTo(scroll->widget(), QPoint(0, 0)).y(); }, 5000))
		<< "the panel is not longer than its dock: " << scroll->widget()->height() << " px in " << scroll->viewport()->height() << " px";
	const int scrolled = scrollToField();
	window.dataView()->setFocus();
	turn(field, -1);
	EXPECT_EQ(sourceDetDistance(), 1200.0) << "one notch past the field rewrote the scan's geometry";
	EXPECT_GT(bar->value(), scrolled) << "the panel did not scroll";

	scrollToField();
	QTest::mouseClick(field, Qt::LeftButton);
	ASSERT_TRUE(field->hasFocus());
	turn(field, -1);
	const double after = sourceDetDistance();
	EXPECT_LT(after, 1200.0);
	QTest::qWait(20);
	const QString logged = window.logView()->toPlainText();
	EXPECT_TRUE(logged.contains(QString("changed the geometry of \"projections\": sourceDetDistance from 1200 to %1").arg(after)))
		<< logged.toStdString();

	auto* plotSwitch = qobject_cast<QCheckBox*>(panel->editorOf("plotGeometry"));
	ASSERT_NE(plotSwitch, nullptr);
	plotSwitch->click();
	QTest::qWait(20);
	EXPECT_FALSE(window.logView()->toPlainText().contains("plotGeometry")) << "the plot's switch is not the data's geometry";
}
