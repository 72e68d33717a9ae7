// The cone-beam simulation panel opened through the main window on a small phantom: presets and the frame
// box, motion presets and the jitter mode, the pixel-type table, the air intensity, the embedded geometry
// editor and its stored matrices, the offset point, reference projections, a volume removed under the
// panel, and a run whose picture (trajectory in the 3-D view, a simulated frame in the 2-D view) is kept
// for a look by eye.

#include "tests/ct/gui/simulation/PanelTestSupport.h"
#include "tests/common/XvfbServer.h"
#include "tests/common/FileText.h"
#include "tests/ct/gui/PictureColours.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/gui/ConeBeamGeometryController.h"
#include "ct/gui/ConeBeamGeometryVisualisation.h"
#include "ct/gui/ConeBeamSimulationController.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "ct/simulation/SheppLogan.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PointBasedAnnotationManipulator.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/gui/PhantomInWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <unistd.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::PanelTest;

namespace
{
	/// A 32³ head phantom of 128 mm in a main window, with the simulation opened on it from the catalogue.
	class SimulationPanel : public testing::Test
	{
	protected:
		void SetUp() override
		{
			PluginTest::ensurePlugin();
			window = std::make_unique<MainWindowBase>();
			window->resize(900, 700);
			volume = GuiTest::addSelectedPhantom(*window, 32, "phantom");
			ASSERT_NE(volume, nullptr);
			AlgorithmController* opened = window->openAlgorithm("CT.ConeBeamSimulation");
			ASSERT_NE(opened, nullptr) << window->lastError().toStdString();
			panel = dynamic_cast<ConeBeamSimulationController*>(opened);
			ASSERT_NE(panel, nullptr) << "the factory's row gives the simulation its own panel";
			simulation = panel->simulation();
		}
		void TearDown() override { window.reset(); }

		template <class T>
		T* w(const char* name) const
		{
			return child<T>(panel, name);
		}

		/// How often the object is in the views of the first view group.
		int inViewGroup(const GlObject* object) const
		{
			int n = 0;
			for (GUI::View* view : window->display()->viewGroup(0)->views())
				n += int(std::count(view->glView()->objects().begin(), view->glView()->objects().end(), object));
			return n;
		}

		std::unique_ptr<MainWindowBase> window;
		SharedImageSet* volume = nullptr;
		ConeBeamSimulationController* panel = nullptr;
		ConeBeamSimulation* simulation = nullptr;
	};
}

// The form, the embedded editor in the main window, the drawing in the 3-D view; the presets that give
// one or two shots fix the frame count.
TEST_F(SimulationPanel, PresetsEditorAndVisualisation)
{
	EXPECT_EQ(panel->objectName(), "ConeBeamSimulationController");
	EXPECT_EQ(panel->windowTitle(), "Cone-beam Simulation");
	EXPECT_EQ(w<QComboBox>("comboBoxSimMotion")->itemText(5), "Device Jitter ");
	EXPECT_EQ(w<QComboBox>("comboBoxSimGeom")->itemText(3), "Single X-Ray shot");
	EXPECT_FALSE(w<QGroupBox>("groupBoxMotionParams")->isVisibleTo(panel));
	EXPECT_FALSE(w<QCheckBox>("checkBoxPlot")->isVisibleTo(panel));
	EXPECT_TRUE(w<QPushButton>("pushButtonCompute")->isVisibleTo(panel));
	EXPECT_EQ(w<QDoubleSpinBox>("spinBoxI0")->decimals(), 4);
	// The frame count's field follows its setting (0 and up, no upper end), as the command line does.
	EXPECT_EQ(w<QSpinBox>("spinBoxFrames")->minimum(), 0);
	EXPECT_EQ(w<QSpinBox>("spinBoxFrames")->maximum(), std::numeric_limits<int>::max());
	EXPECT_EQ(w<QDoubleSpinBox>("doubleSpinBoxOfsZ")->decimals(), 1);
	EXPECT_EQ(simulation->p_width.value(), 512) << "the panel's values were written at init";
	EXPECT_EQ(simulation->p_frames.value(), 400);

	ConeBeamGeometryController* editor = panel->geometryEditor();
	ASSERT_NE(editor, nullptr);
	EXPECT_EQ(editor->geometry(), &simulation->geometry());
	EXPECT_EQ(simulation->geometryAlg()->factoryInfo().name, "Cone-beam Geometry");
	const auto controllers = window->controllers();
	EXPECT_NE(std::find(controllers.begin(), controllers.end(), editor), controllers.end());
	ConeBeamGeometryVisualisation* vis = panel->visualisation();
	ASSERT_NE(vis, nullptr);
	EXPECT_EQ(vis->renderMode(), ConeBeamDisplayOptions::Off);
	GlView* view3D = window->display()->view3D(0)->glView();
	EXPECT_TRUE(view3D->hasObject(vis));
	w<QCheckBox>("checkBoxShowGeometry")->click();
	EXPECT_EQ(vis->renderMode(), ConeBeamDisplayOptions::Trajectory);
	w<QCheckBox>("checkBoxShowGeometry")->click();
	EXPECT_EQ(vis->renderMode(), ConeBeamDisplayOptions::Off);

	auto* frames = w<QSpinBox>("spinBoxFrames");
	auto* geometry = w<QComboBox>("comboBoxSimGeom");
	for (int preset : {3, 0, 4, 1, 5, 2, 6, 7})
	{
		SCOPED_TRACE(preset);
		geometry->setCurrentIndex(preset);
		EXPECT_EQ(int(simulation->p_geometryPreset.value()), preset);
		EXPECT_EQ(frames->isEnabled(), preset < 3 || preset > 5);
	}
	geometry->setCurrentIndex(3);
	EXPECT_EQ(frames->value(), 1) << "the single shot's frame count is shown";
	// The editor shows what the preset made of the geometry.
	EXPECT_EQ(child<QDoubleSpinBox>(editor, "doubleSpinBoxGeomSD")->value(), 1200.0);
}

// Jitter mode for the two jitter presets only; preset 0 never stores motion settings; air intensity 0
// shows as 1; the pixel-type table both ways.
TEST_F(SimulationPanel, MotionPresetsAirIntensityAndPixelTypes)
{
	auto* motion = w<QComboBox>("comboBoxSimMotion");
	auto* par = w<QSpinBox>("spinBoxPar");
	EXPECT_EQ(simulation->motion(), nullptr) << "preset 0 at init stores nothing";
	par->setValue(2);
	EXPECT_EQ(simulation->motion(), nullptr) << "nor does an edit under preset 0";
	for (int preset : {1, 5, 2, 7, 6, 3, 4})
	{
		SCOPED_TRACE(preset);
		motion->setCurrentIndex(preset);
		ASSERT_NE(simulation->motion(), nullptr);
		bool jitter = !(preset == 5 || preset == 7);
		simulation->motion()->param("jitterMode", jitter);
		EXPECT_EQ(jitter, preset == 5 || preset == 7);
	}
	motion->setCurrentIndex(0);
	int storedPar = -1;
	simulation->motion()->param("par", storedPar);
	par->setValue(storedPar == 5 ? 6 : 5);
	int afterwards = -1;
	simulation->motion()->param("par", afterwards);
	EXPECT_EQ(afterwards, storedPar) << "preset 0: the change is not stored";
	w<QCheckBox>("checkBoxMotionParams")->click();
	EXPECT_TRUE(w<QGroupBox>("groupBoxMotionParams")->isVisibleTo(panel));
	EXPECT_FALSE(w<QGroupBox>("groupBoxMotionParams")->isEnabled()) << "nothing to edit for preset 0";
	motion->setCurrentIndex(6);
	EXPECT_TRUE(w<QGroupBox>("groupBoxMotionParams")->isEnabled());

	simulation->p_i0 = 0.0;
	panel->updateGUI();
	EXPECT_DOUBLE_EQ(w<QDoubleSpinBox>("spinBoxI0")->value(), 1.0);

	const std::vector<std::pair<int, PixelType>> table = {{0, PixelType::Float}, {1, PixelType::HFloat}, {2, PixelType::Int},
		{3, PixelType::UInt}, {4, PixelType::Short}, {5, PixelType::UShort}, {6, PixelType::Byte}, {7, PixelType::UByte}};
	auto* types = w<QComboBox>("comboBoxDataType");
	for (const auto& [index, type] : table)
	{
		types->setCurrentIndex(index);
		EXPECT_EQ(int(simulation->p_dataType.value()), int(type)) << index;
	}
	for (const auto& [index, type] : table)
	{
		simulation->p_dataType = type;
		panel->updateGUI();
		EXPECT_EQ(types->currentIndex(), index) << int(type);
	}
	EXPECT_EQ(int(PixelType::Float), 5126);
	EXPECT_EQ(int(PixelType::UByte), 5121);
	simulation->p_dataType = PixelType::Double;
	panel->updateGUI();
	EXPECT_EQ(types->currentIndex(), 0) << "a code outside the table shows the first entry";
}

// "Use Matrices" in the embedded editor puts the simulation on its stored matrices; unticking it goes back
// to preset 0.
TEST_F(SimulationPanel, StoredMatricesFromTheEditor)
{
	ConeBeamGeometryController* editor = panel->geometryEditor();
	ASSERT_NE(editor, nullptr);
	ConeBeamGeometry& g = simulation->geometry();
	g.m_projMatrices.assign(7, g.matrix(0, 7));
	g.m_modelViewMatrices.assign(7, Eigen::Matrix4d::Identity());
	editor->updateGUI();
	auto* use = child<QCheckBox>(editor, "checkBoxUseMatrices");
	ASSERT_TRUE(use->isEnabled());
	use->click();
	EXPECT_EQ(simulation->p_geometryPreset.value(), ConeBeamSimulation::GeometryPreset::None);
	EXPECT_EQ(simulation->p_motionPreset.value(), ConeBeamSimulation::MotionPreset::None);
	EXPECT_EQ(simulation->p_frames.value(), 7);
	EXPECT_EQ(w<QSpinBox>("spinBoxFrames")->value(), 7);
	EXPECT_FALSE(w<QSpinBox>("spinBoxFrames")->isEnabled());
	EXPECT_FALSE(w<QComboBox>("comboBoxSimGeom")->isEnabled());
	EXPECT_FALSE(w<QComboBox>("comboBoxSimMotion")->isEnabled());
	use->click();
	EXPECT_EQ(simulation->p_geometryPreset.value(), ConeBeamSimulation::GeometryPreset::HalfScan);
	EXPECT_EQ(simulation->p_motionPreset.value(), ConeBeamSimulation::MotionPreset::NoMotion);
	EXPECT_TRUE(w<QSpinBox>("spinBoxFrames")->isEnabled());
}

// The offset point: shown for parameters above 3 with an offset, moved by the user into the offset boxes
// (silently) and the motion, never twice in the views.
TEST_F(SimulationPanel, OffsetPoint)
{
	w<QComboBox>("comboBoxSimMotion")->setCurrentIndex(1);
	w<QSpinBox>("spinBoxPar")->setValue(4);
	w<QDoubleSpinBox>("doubleSpinBoxOfsZ")->setValue(0.5);
	w<QSpinBox>("spinBoxFrames")->setValue(360);
	ASSERT_NE(panel->offsetPoint(), nullptr);
	// The preset may have stored offsets of its own in the other two boxes; the point is where the boxes say.
	const Eigen::Vector3d shown(w<QDoubleSpinBox>("doubleSpinBoxOfsX")->value(), w<QDoubleSpinBox>("doubleSpinBoxOfsY")->value(),
		w<QDoubleSpinBox>("doubleSpinBoxOfsZ")->value());
	EXPECT_EQ(shown.z(), 0.5);
	EXPECT_EQ(panel->offsetPoint()->object()->points().front(), shown);
	EXPECT_EQ(inViewGroup(panel->offsetPoint()), 4);
	for (int i = 0; i < 3; ++i)
		panel->updateGUI();
	EXPECT_EQ(inViewGroup(panel->offsetPoint()), 4) << "one point, in each of the group's four views";
	w<QSpinBox>("spinBoxPar")->setValue(3);
	w<QSpinBox>("spinBoxFrames")->setValue(300);
	EXPECT_EQ(panel->offsetPoint(), nullptr);

	// The user places the point: the boxes follow without their slots, the motion follows once.
	w<QSpinBox>("spinBoxPar")->setValue(5);
	w<QCheckBox>("checkBoxMotionParams")->click();
	w<QPushButton>("pushButtonOffset")->click();
	ConeBeamSimulationController::OffsetPoint* point = panel->offsetPoint();
	ASSERT_NE(point, nullptr);
	auto* manipulator = dynamic_cast<PointBasedAnnotationManipulator*>(point->manipulator());
	ASSERT_NE(manipulator, nullptr);
	EXPECT_EQ(manipulator->interactionMode(), 1);
	EXPECT_EQ(inViewGroup(point), 4);
	QSignalSpy boxX(w<QDoubleSpinBox>("doubleSpinBoxOfsX"), &QDoubleSpinBox::valueChanged);
	QSignalSpy boxZ(w<QDoubleSpinBox>("doubleSpinBoxOfsZ"), &QDoubleSpinBox::valueChanged);
	point->object()->setPoint(Eigen::Vector3d(12.5, -3.0, 7.25));
	ManipulatorEvent moved;
	moved.code = 0;
	panel->onManipulatorEvent(manipulator, &moved);
	EXPECT_DOUBLE_EQ(w<QDoubleSpinBox>("doubleSpinBoxOfsX")->value(), 12.5);
	EXPECT_DOUBLE_EQ(w<QDoubleSpinBox>("doubleSpinBoxOfsY")->value(), -3.0);
	EXPECT_DOUBLE_EQ(w<QDoubleSpinBox>("doubleSpinBoxOfsZ")->value(), 7.3) << "one decimal";
	EXPECT_EQ(boxX.count(), 0);
	EXPECT_EQ(boxZ.count(), 0);
	Eigen::Vector3d ofs = Eigen::Vector3d::Zero();
	ASSERT_NE(simulation->motion(), nullptr);
	simulation->motion()->param("ofs", ofs);
	EXPECT_TRUE(ofs.isApprox(Eigen::Vector3d(12.5, -3.0, 7.3)));
	// Other events (a drag starting) change nothing.
	moved.code = 2;
	point->object()->setPoint(Eigen::Vector3d(1, 1, 1));
	panel->onManipulatorEvent(manipulator, &moved);
	EXPECT_DOUBLE_EQ(w<QDoubleSpinBox>("doubleSpinBoxOfsX")->value(), 12.5);
}

// With reference projections the geometry comes from them: no geometry or motion choices, no editor, no
// drawing; removing the reference set makes the simulation forget it.
TEST_F(SimulationPanel, ReferenceProjectionsHideTheGeometry)
{
	auto owned = legacySet(3);
	SharedImageSet* reference = owned.get();
	window->dataModel()->add(std::move(owned), "reference");
	window->selectData({volume, reference});
	const size_t before = window->controllers().size();
	auto* opened = dynamic_cast<ConeBeamSimulationController*>(window->openAlgorithm("CT.ConeBeamSimulation"));
	ASSERT_NE(opened, nullptr) << window->lastError().toStdString();
	EXPECT_EQ(opened->geometryEditor(), nullptr);
	EXPECT_EQ(opened->visualisation(), nullptr);
	EXPECT_EQ(window->controllers().size(), before + 1) << "no editor panel";
	for (const char* name : {"labelGeom", "labelMotion", "comboBoxSimGeom", "comboBoxSimMotion", "checkBoxShowGeometry", "checkBoxMotionParams"})
		EXPECT_FALSE(child<QWidget>(opened, name)->isVisibleTo(opened)) << name;
	EXPECT_TRUE(child<QWidget>(opened, "comboBoxProjection")->isVisibleTo(opened));
	EXPECT_EQ(opened->simulation()->referenceProj(), reference);
}

// The volume removed from the data model: the simulation goes, and with it first its drawing and editor.
TEST_F(SimulationPanel, RemovedVolumeTakesDrawingAndEditorAlong)
{
	GlView* view3D = window->display()->view3D(0)->glView();
	const ConeBeamGeometryVisualisation* vis = panel->visualisation();
	ASSERT_TRUE(view3D->hasObject(vis));
	ASSERT_EQ(window->controllers().size(), 2u);
	w<QCheckBox>("checkBoxShowGeometry")->click();
	window->dataModel()->remove(volume);
	EXPECT_FALSE(view3D->hasObject(vis));
	EXPECT_TRUE(window->controllers().empty());
	EXPECT_TRUE(window->openAlgorithms().empty());
	if (GL::hasCurrentContext())
	{
		EXPECT_FALSE(window->display()->view3D(0)->renderImage().isNull() && window->display()->view3D(0)->width() > 0);
	}
}

// A full scan of the phantom run with Compute: the projections join the data model; the picture of the
// trajectory in the 3-D view beside a simulated frame in the 2-D view is kept.
TEST_F(SimulationPanel, ComputeAddsProjectionsAndThePictureShowsThem)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	w<QComboBox>("comboBoxSimGeom")->setCurrentIndex(1);
	w<QSpinBox>("spinBoxWidth")->setValue(48);
	w<QSpinBox>("spinBoxHeight")->setValue(48);
	w<QSpinBox>("spinBoxFrames")->setValue(24);
	w<QCheckBox>("checkBoxShowGeometry")->click();
	ASSERT_EQ(window->dataModel()->size(), 1);
	QTest::mouseClick(w<QPushButton>("pushButtonCompute"), Qt::LeftButton);
	ASSERT_EQ(simulation->status(), 0);
	ASSERT_EQ(window->dataModel()->size(), 2);
	auto* projections = dynamic_cast<SharedImageSet*>(window->dataModel()->dataAt(1));
	ASSERT_NE(projections, nullptr);
	EXPECT_EQ(projections->size(), 24);
	EXPECT_EQ(projections->get(0)->dimensions(), Eigen::Vector3i(48, 48, 1));
	EXPECT_EQ(projections->modality(), Data::XRay);
	ASSERT_EQ(window->history().size(), 1u);
	EXPECT_EQ(window->history().back().id, "CT.ConeBeamSimulation");

	// The photon counts fall below the air value where the phantom is, in the middle of a frame.
	projections->setFocus(6);
	const auto* frame = static_cast<const TypedImage<float>*>(projections->get(6)->mem());
	ASSERT_NE(frame, nullptr);
	const float centre = frame->pointer()[24 * 48 + 24];
	const float corner = frame->pointer()[0];
	EXPECT_LT(centre, corner);

	// The pictures: the 3-D view looking at the whole trajectory, the 2-D view showing the frame.
	GUI::View* view3D = window->display()->view3D(0);
	auto* volumeView = dynamic_cast<GlVolumeView*>(view3D->glView());
	ASSERT_NE(volumeView, nullptr);
	volumeView->lookAt(panel->visualisation()->bounds(), Eigen::Vector3d(-0.6, -1.0, -0.9));
	view3D->resize(256, 256);
	const QImage trajectory = view3D->renderImage();
	ASSERT_FALSE(trajectory.isNull());
	EXPECT_GT(panel->visualisation()->lastDraw().lineVertices.size(), 24u * 8u);
	window->display()->showData(projections);
	window->display()->show2DView();
	ImageView2D* view2D = window->display()->view2D(0);
	ASSERT_NE(view2D, nullptr);
	view2D->resize(256, 256);
	const QImage simulated = view2D->renderImage();
	ASSERT_FALSE(simulated.isNull());
	int litTrajectory = 0;
	for (int y = 0; y < trajectory.height(); ++y)
		for (int x = 0; x < trajectory.width(); ++x)
			litTrajectory += qGray(trajectory.pixel(x, y)) > 40;
	EXPECT_GT(litTrajectory, 200) << "lines of the trajectory are drawn";
	QImage both(trajectory.width() + simulated.width(), std::max(trajectory.height(), simulated.height()), QImage::Format_RGB32);
	both.fill(Qt::black);
	{
		QPainter painter(&both);
		painter.drawImage(0, 0, trajectory);
		painter.drawImage(trajectory.width(), 0, simulated);
	}
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	EXPECT_TRUE(both.save(QString::fromStdString(dir + "/cone-beam-simulation.png")));
}

// ostrelan-gui on a private X server, the phantom file given and the simulation opened from the command
// line: the panel, its editor and the views come up without an error.
TEST_F(SimulationPanel, OstrelanGuiOpensTheSimulationFromTheCommandLine)
{
	const std::string bin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
	if (!std::filesystem::exists(bin + "/ostrelan-gui"))
		GTEST_SKIP() << "build the target ostrelan-gui";
	if (!TestSupport::XvfbServer::available())
		GTEST_SKIP() << TestSupport::XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	const std::string folder = testing::TempDir() + "/simulation-gui-" + std::to_string(::getpid());
	std::filesystem::remove_all(folder);
	std::filesystem::create_directories(folder);
	ASSERT_TRUE(window->saveFile(QString::fromStdString(folder + "/phantom.ost"), {volume})) << window->lastError().toStdString();
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	const std::string shot = dir + "/ostrelan-gui-simulation.png";
	std::filesystem::remove(shot);
	TestSupport::XvfbServer server;
	ASSERT_FALSE(server.display().empty()) << server.error();
	EXPECT_EQ(server.run(bin + "/ostrelan-gui -platform xcb " + folder + "/phantom.ost --open CT.ConeBeamSimulation --screenshot " +
				  shot + " >" + folder + "/open.log 2>&1"),
		0);
	const std::string text = Ostrelan::TestSupport::readFile(folder + "/open.log");
	EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
	const QImage picture(QString::fromStdString(shot));
	ASSERT_FALSE(picture.isNull()) << text;
	const std::set<QRgb> colours = GuiTest::coloursOf(picture, 2);
	EXPECT_GT(colours.size(), 20u);
	std::filesystem::remove_all(folder);
}
