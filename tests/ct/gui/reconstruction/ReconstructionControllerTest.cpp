// The reconstruction panel, the reconstruction decorator panel and the auto-focus panel in a main window
// (offscreen, GL on llvmpipe): default problem and solver, the volume handed to the data model after the
// first run, the yellow and white boxes that set the grids (dragged with real mouse events in the 3-D
// view), the cost curve fed by the solver's logging handler, and what closing the panels leaves behind.

#include "ct/gui/AlgorithmReconstructionDecoratorController.h"
#include "ct/gui/AutoFocusMotionCompensationAlgorithmController.h"
#include "ct/gui/DecoratorSearchController.h"
#include "ct/gui/GlProjectiveObject.h"
#include "ct/gui/ReconstructionAlgorithmController.h"
#include "ct/reconstruction/decorators/autofocus/AutoFocusMotionCompensationAlgorithm.h"
#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"
#include "ct/reconstruction/decorators/metal/MetalArtifactReduction.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "ct/reconstruction/handlers/LoggingHandler.h"
#include "ct/reconstruction/solvers/IterativeOSSolver.h"
#include "ct/reconstruction/solvers/Solver.h"
#include "ct/simulation/ConeBeamSimulation.h"

// After the plug-in headers: one of them names the host's Utils inside the CT namespace.
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/gui/OneTrial.h"
#include "tests/ct/gui/PluginSuite.h"
#include "tests/ct/reconstruction/decorators/beamhardening/BeamHardeningTestUtils.h"

#include "ct/Legacy/ConeBeamFramePars.h"
#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"

#include "host/core/Log.h"
#include "host/gl/GlBox.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/BoxAnnotationManipulator.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayOptionsDock.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QStatusBar>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	const std::string kReconstructionControllerTestScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";

	/// The plug-in loaded once; per test a main window holding a small circular scan of a ball (6 frames of
	/// 24² pixels, modern geometry), selected.
	class ReconstructionPanel : public PluginTest::PluginSuite
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(pluginError.empty()) << pluginError;
			window = std::make_unique<MainWindowBase>();
			window->resize(900, 700);
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
			ScanFixture::CircularScan scan;
			scan.frames = 6;
			scan.width = scan.height = 24;
			const ScanFixture::Ellipsoid ball;
			auto set = scan.makeProjections(PixelType::Float, false, [&](int frame, size_t k) {
				const int u = int(k % size_t(scan.width)), v = int(k / size_t(scan.width));
				return 0.01 * ball.chord(scan.source(frame), scan.pixelPoint(frame, u, v));
			});
			projections = set.get();
			window->dataModel()->add(std::move(set), "scan");
			window->selectData({projections});
		}
		void TearDown() override { window.reset(); }

		ReconstructionAlgorithmController* openReconstruction()
		{
			auto* panel = dynamic_cast<ReconstructionAlgorithmController*>(window->openAlgorithm("CT.Reconstruction"));
			EXPECT_NE(panel, nullptr) << window->lastError().toStdString();
			return panel;
		}

		/// A grid of n³ voxels of the spacing centred at c.
		static ImageDescriptorWorld cube(int n, double spacing, const Eigen::Vector3d& c = Eigen::Vector3d::Zero())
		{
			ImageDescriptor d(PixelType::Float, n, n, n, 1);
			d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
			Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
			toWorld.block<3, 1>(0, 3) = c;
			return ImageDescriptorWorld(d, toWorld);
		}

		static LoggingHandler* loggingHandler(ReconstructionAlgorithm& algorithm)
		{
			if (!algorithm.solver())
				return nullptr;
			for (const auto& h : algorithm.solver()->eventHandlers())
				if (auto* logging = dynamic_cast<LoggingHandler*>(h.get()))
					return logging;
			return nullptr;
		}

		static bool inView(GUI::View* view, const GlObject* object)
		{
			const auto& objects = view->glView()->objects();
			return std::find(objects.begin(), objects.end(), object) != objects.end();
		}

		static int yellowPixels(const QImage& image)
		{
			int n = 0;
			for (int y = 0; y < image.height(); ++y)
				for (int x = 0; x < image.width(); ++x)
				{
					const QRgb c = image.pixel(x, y);
					n += qRed(c) > 180 && qGreen(c) > 180 && qBlue(c) < 90;
				}
			return n;
		}

		/// Whether any view of the first view group holds the object.
		bool inViewGroup(const GlObject* object) const
		{
			for (GUI::View* view : window->display()->viewGroup(0)->views())
			{
				const auto& objects = view->glView()->objects();
				if (std::find(objects.begin(), objects.end(), object) != objects.end())
					return true;
			}
			return false;
		}

		std::unique_ptr<MainWindowBase> window;
		SharedImageSet* projections = nullptr;
	};
}

// A new algorithm gets "LeastSquaresProblem" and "FDK"; one chosen before keeps its choice. Opening makes
// no volume; the first run hands it to the data model, the second adds a row of its own, closing the
// panel leaves them there and takes the boxes out of the display.
TEST_F(ReconstructionPanel, DefaultsHandOverAfterTheFirstRunAndClosingCleansTheDisplay)
{
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	ReconstructionAlgorithm* algorithm = panel->reconstructionAlgorithm();
	EXPECT_EQ(algorithm->p_problem.value(), "LeastSquaresProblem");
	EXPECT_EQ(algorithm->p_solver.value(), "FDK");
	EXPECT_EQ(window->dataModel()->size(), 1) << "opening the panel adds no data";
	EXPECT_EQ(panel->handedOverVolume(), nullptr);
	ASSERT_NE(panel->volumeBox(), nullptr);
	ASSERT_NE(panel->regionOfInterestBox(), nullptr);
	EXPECT_TRUE(inViewGroup(panel->volumeBox()));
	EXPECT_TRUE(inViewGroup(panel->regionOfInterestBox()));
	EXPECT_EQ(window->display()->layoutMode(), 2);
	// The volume box drawn into the projections of the first 2-D view: yellow pixels over the frame.
	ImageView2D* view2D = window->display()->view2D(0);
	ASSERT_NE(panel->projectedVolumeBox(), nullptr);
	EXPECT_EQ(&panel->projectedVolumeBox()->object(), panel->volumeBox()->object());
	EXPECT_TRUE(inView(view2D, panel->projectedVolumeBox()));
	algorithm->setVolumeDescriptor(cube(8, 1.5), false);
	window->display()->show2DView();
	QTest::qWait(50);
	const QImage projected = view2D->renderImage();
	EXPECT_GT(yellowPixels(projected), 10);
	std::filesystem::create_directories(kReconstructionControllerTestScreens);
	projected.save(QString::fromStdString(kReconstructionControllerTestScreens + "/reconstruction-projected-box.png"));
	panel->volumeBox()->object()->setVisible(false);
	EXPECT_EQ(yellowPixels(view2D->renderImage()), 0);
	panel->volumeBox()->object()->setVisible(true);
	window->display()->showMPRViews();
	// FDK does not iterate: no cost plot takes room from the views.
	ASSERT_NE(panel->costPlot(), nullptr);
	EXPECT_TRUE(window->display()->plotWidgets().empty());
	// Yellow volume box; the white one hidden while the region of interest is off.
	EXPECT_EQ(panel->volumeBox()->object()->wireframeColor(), Eigen::Vector4f(1, 1, 0, 1));
	EXPECT_EQ(panel->regionOfInterestBox()->object()->wireframeColor(), Eigen::Vector4f(1, 1, 1, 1));
	EXPECT_TRUE(panel->volumeBox()->object()->visible());
	EXPECT_FALSE(panel->regionOfInterestBox()->object()->visible());
	// The check box follows the generic parameters.
	ASSERT_NE(panel->showBoxesCheckBox(), nullptr);
	EXPECT_TRUE(panel->showBoxesCheckBox()->isChecked());
	EXPECT_EQ(panel->layout()->indexOf(panel->showBoxesCheckBox()), panel->layout()->count() - 1);

	algorithm->setVolumeDescriptor(cube(16, 1.5), false);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	ASSERT_EQ(window->dataModel()->size(), 2);
	Data* volume = window->dataModel()->dataAt(1);
	EXPECT_EQ(panel->handedOverVolume(), volume);
	EXPECT_NE(algorithm->reconstruction(), volume) << "the algorithm let go of the volume it handed over";
	EXPECT_TRUE(window->history().empty() || window->history().back().id == "CT.Reconstruction");
	auto* set = dynamic_cast<SharedImageSet*>(volume);
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(set->get(0)->dimensions(), Eigen::Vector3i(16, 16, 16));

	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success);
	EXPECT_EQ(window->dataModel()->size(), 3);
	EXPECT_NE(algorithm->reconstruction(), volume);

	const GlObject* box = panel->volumeBox();
	const GlObject* white = panel->regionOfInterestBox();
	EXPECT_TRUE(window->closeAlgorithm(algorithm));
	EXPECT_EQ(window->dataModel()->size(), 3);
	EXPECT_EQ(window->dataModel()->dataAt(1), volume);
	EXPECT_FALSE(inViewGroup(box));
	EXPECT_FALSE(inViewGroup(white));
	EXPECT_TRUE(window->display()->view2D(0)->glView()->objects().empty());
	EXPECT_TRUE(window->display()->plotWidgets().empty());
}

namespace
{
	/// The voxel values of the set's first image, read back from its CPU copy.
	std::vector<double> voxels(Data* data)
	{
		std::vector<double> values;
		auto* set = dynamic_cast<SharedImageSet*>(data);
		const MemImage* mem = set && !set->empty() ? set->mem(0) : nullptr;
		if (!mem)
			return values;
		for (size_t i = 0; i < mem->size(); ++i)
			values.push_back(mem->valueDouble(i));
		return values;
	}
}

// A finished result is never changed by a later run: each successful Compute adds a row of its own, named
// apart, selected alone (the Display dock edits it) and windowed onto its values; a run cancelled by the
// user (Cancel clicked as soon as the run shows) adds nothing, leaves every earlier volume as it was, and
// is reported as cancelled, as information.
TEST_F(ReconstructionPanel, EachRunAddsItsOwnVolumeAndACancelledRunChangesNothing)
{
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	ReconstructionAlgorithm* algorithm = panel->reconstructionAlgorithm();
	algorithm->setVolumeDescriptor(cube(16, 1.5), false);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	ASSERT_EQ(window->dataModel()->size(), 2);
	Data* first = window->dataModel()->dataAt(1);
	const std::vector<double> firstValues = voxels(first);
	ASSERT_EQ(firstValues.size(), 16u * 16u * 16u);
	EXPECT_EQ(window->dataModel()->nameOf(first), "Reconstruction");

	// A second run on another grid: a new row; the first keeps its grid and values.
	algorithm->setVolumeDescriptor(cube(12, 2.0), false);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	ASSERT_EQ(window->dataModel()->size(), 3) << "the second run wrote into the first result";
	Data* second = window->dataModel()->dataAt(2);
	EXPECT_EQ(window->dataModel()->nameOf(second), "Reconstruction 2");
	EXPECT_EQ(voxels(first), firstValues) << "the first result was changed by the second run";
	EXPECT_EQ(voxels(second).size(), 12u * 12u * 12u);
	EXPECT_EQ(window->selectedData(), std::vector<Data*>{second}) << "only the new result is selected";
	EXPECT_EQ(window->displayOptions()->data(), second);

	// Windowed onto its own values on first show: the window spans the middle of the voxel values
	// (their 1st to 99th percentile), not the level 0 / window 1 the solver started from.
	std::vector<double> sorted = voxels(second);
	std::sort(sorted.begin(), sorted.end());
	const double low = sorted[size_t(0.01 * double(sorted.size() - 1) + 0.5)];
	const double high = sorted[size_t(0.99 * double(sorted.size() - 1) + 0.5)];
	ASSERT_GT(high, low);
	auto* options = LazyInstantiatedDataComponent<DisplayOptions2d>::find(*static_cast<SharedImageSet*>(second));
	ASSERT_NE(options, nullptr);
	EXPECT_NEAR(options->window(), high - low, 1e-6 * (high - low));
	EXPECT_NEAR(options->level(), (low + high) / 2.0, 1e-6 * (high - low));

	// A cancelled run on a third grid: nothing added, nothing earlier changed, "cancelled" as information.
	const std::vector<double> secondValues = voxels(second);
	algorithm->setVolumeDescriptor(cube(10, 2.4), false);
	const int logLines = window->logView()->document()->blockCount();
	QTimer::singleShot(0, window.get(), [this]() {
		if (window->runningAlgorithm())
			QTest::mouseClick(window->progress()->cancelButton(), Qt::LeftButton);
	});
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_EQ(algorithm->status(), Algorithm::Cancelled);
	EXPECT_EQ(window->dataModel()->size(), 3) << "a cancelled run added a row";
	EXPECT_EQ(voxels(first), firstValues);
	EXPECT_EQ(voxels(second), secondValues) << "the cancelled run changed the last result";
	EXPECT_EQ(dynamic_cast<SharedImageSet*>(second)->get(0)->dimensions(), Eigen::Vector3i(12, 12, 12));
	const QString status = window->statusBar()->currentMessage();
	EXPECT_TRUE(status.contains("was cancelled")) << status.toStdString();
	QTest::qWait(20); // log lines reach the view through the event loop
	const QString log = window->logView()->toPlainText().section('\n', logLines - 1);
	EXPECT_TRUE(log.contains("[info] GUI.MainWindow: Compute of CT Reconstruction was cancelled")) << log.toStdString();
	EXPECT_FALSE(log.contains("[error]")) << log.toStdString();

	// The next run after the cancel succeeds into a row of its own again.
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	ASSERT_EQ(window->dataModel()->size(), 4);
	EXPECT_EQ(window->dataModel()->nameOf(window->dataModel()->dataAt(3)), "Reconstruction 3");
	EXPECT_EQ(voxels(second), secondValues);
}

// An algorithm configured before keeps its problem and solver, with the solver's settings.
TEST_F(ReconstructionPanel, APreconfiguredAlgorithmKeepsItsChoice)
{
	ReconstructionAlgorithm algorithm(*projections);
	algorithm.p_problem = std::string("LeastSquaresProblem");
	algorithm.p_solver = std::string("SART");
	auto* sart = dynamic_cast<IterativeOSSolver*>(algorithm.solver());
	ASSERT_NE(sart, nullptr);
	sart->subsetSize = 3;
	ReconstructionAlgorithmController panel(&algorithm);
	panel.init();
	EXPECT_EQ(algorithm.p_solver.value(), "SART");
	EXPECT_EQ(algorithm.solver(), sart);
	EXPECT_EQ(sart->subsetSize.value(), 3);
}

// The user deletes the handed-over volume: the algorithm stays open and lets go of it; the next run makes a
// new volume and hands it over again.
TEST_F(ReconstructionPanel, ADeletedVolumeIsNeverWrittenAndTheNextRunHandsOverANewOne)
{
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	ReconstructionAlgorithm* algorithm = panel->reconstructionAlgorithm();
	algorithm->setVolumeDescriptor(cube(8, 3.0), false);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(window->dataModel()->size(), 2);
	Data* first = window->dataModel()->dataAt(1);
	ASSERT_TRUE(window->dataModel()->remove(first));
	EXPECT_EQ(window->findController("CT.Reconstruction"), panel) << "the algorithm and its panel stay";
	EXPECT_EQ(panel->handedOverVolume(), nullptr);
	EXPECT_EQ(window->dataModel()->size(), 1);

	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	ASSERT_EQ(window->dataModel()->size(), 2);
	Data* second = window->dataModel()->dataAt(1);
	EXPECT_EQ(panel->handedOverVolume(), second);
	EXPECT_NE(algorithm->reconstruction(), second);
	EXPECT_EQ(algorithm->p_solver.value(), "FDK");
}

// Dragging the yellow box's centre with the mouse in the 3-D view moves the volume grid; resizing sets the
// spacing to size / voxels with the voxel counts kept. A refresh from the algorithm writes nothing back.
// The projections show in the 3-D view (their trajectory) before the panel opens; the slice views, which
// show nothing, are still framed on the volume box the user is to drag, and the 3-D view keeps its framing.
TEST_F(ReconstructionPanel, EmptySliceViewsAreFramedOnTheVolumeBox)
{
	ViewGroup* group = window->display()->viewGroup(0);
	ASSERT_NE(group, nullptr);
	ASSERT_NE(group->view(3), nullptr);
	const std::vector<Data*> shown = group->view(3)->visibleData();
	EXPECT_NE(std::find(shown.begin(), shown.end(), projections), shown.end());
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	const Geometry::AlignedBox bounds = panel->volumeBox()->object()->bounds();
	const Eigen::Vector3d extent = bounds.extent() * 1.1;
	for (int i = 0; i < 3; ++i)
	{
		auto* slice = dynamic_cast<GlSliceView*>(group->view(i)->glView());
		ASSERT_NE(slice, nullptr);
		EXPECT_LT((slice->matrix().block<3, 1>(0, 3) - bounds.center()).norm(), 1e-9) << "view " << i;
		const Eigen::Matrix3d axes = slice->matrix().block<3, 3>(0, 0);
		const Eigen::Vector2d expected(std::abs(axes.col(0).dot(extent)) / 2.0, std::abs(axes.col(1).dot(extent)) / 2.0);
		EXPECT_LT((slice->slice().slice().sizes - expected).norm(), 1e-9) << "view " << i;
	}
}

// A grid made larger (or much smaller) than the empty slice views frame is framed again; after a run the
// new volume alone is selected, and with the projections selected beside it the 3-D view frames their
// trajectory with the volume, not the volume's box alone.
TEST_F(ReconstructionPanel, SliceViewsFollowAResizedGridAndTheRunKeepsTheTrajectoryInView)
{
	ViewGroup* group = window->display()->viewGroup(0);
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	ReconstructionAlgorithm* algorithm = panel->reconstructionAlgorithm();
	auto* axial = dynamic_cast<GlSliceView*>(group->view(0)->glView());
	ASSERT_NE(axial, nullptr);
	for (const ImageDescriptorWorld& grid : {cube(16, 8.0), cube(8, 0.5, Eigen::Vector3d(3, -2, 1)), cube(12, 1.5)})
	{
		algorithm->setVolumeDescriptor(grid, true);
		const Geometry::AlignedBox bounds = panel->volumeBox()->object()->bounds();
		const Eigen::Vector3d extent = bounds.extent() * 1.1;
		EXPECT_LT((axial->matrix().block<3, 1>(0, 3) - bounds.center()).norm(), 1e-9);
		EXPECT_NEAR(axial->slice().slice().sizes.x(), extent.x() / 2.0, 1e-9);
		EXPECT_NEAR(axial->slice().slice().sizes.y(), extent.y() / 2.0, 1e-9);
	}

	auto* view3D = dynamic_cast<GlVolumeView*>(group->view(3)->glView());
	ASSERT_NE(view3D, nullptr);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	EXPECT_EQ(group->view(3)->visibleData(), std::vector<Data*>{panel->handedOverVolume()});
	window->selectData({projections, panel->handedOverVolume()});
	const std::vector<Data*> shown = group->view(3)->visibleData();
	ASSERT_NE(std::find(shown.begin(), shown.end(), projections), shown.end()) << "the trajectory is shown";
	ASSERT_EQ(shown.size(), 2u);
	// The camera frames the whole scene (trajectory and volume), which is larger than the volume's box.
	const Geometry::AlignedBox scene = view3D->sceneBounds();
	const Geometry::AlignedBox volumeBox = GUI::View::worldBounds(*dynamic_cast<SharedImageSet*>(panel->handedOverVolume()));
	EXPECT_GT(scene.extent().norm(), 2.0 * volumeBox.extent().norm());
	GlVolumeView expected;
	expected.lookAt(scene);
	EXPECT_TRUE(view3D->matrix().isApprox(expected.matrix(), 1e-9)) << view3D->matrix() << "\n" << expected.matrix();
}

namespace
{
	/// The bounding rectangle of a picture's yellow pixels (the volume box's lines); empty without any.
	QRect yellowBounds(const QImage& picture)
	{
		QRect bounds;
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
				if (const QRgb c = picture.pixel(x, y); qRed(c) > 180 && qGreen(c) > 180 && qBlue(c) < 90)
					bounds |= QRect(x, y, 1, 1);
		return bounds;
	}

	/// Whether the slice view draws the whole box framed as empty views frame it: inside the picture, filling
	/// it the way the picture is narrower but for the margin of a tenth of the box (a picture framed on a
	/// volume of the box's size has its lines on the picture's edges).
	::testing::AssertionResult framesTheBox(GUI::View& view)
	{
		const QImage picture = view.grab().toImage();
		const QRect box = yellowBounds(picture);
		const double fill = std::max(double(box.width()) / picture.width(), double(box.height()) / picture.height());
		if (!box.isEmpty() && box.left() > 0 && box.top() > 0 && box.right() < picture.width() - 1 &&
			box.bottom() < picture.height() - 1 && fill > 0.8 && fill < 0.96)
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure() << view.objectName().toStdString() << ": box " << box.x() << "," << box.y() << " "
											 << box.width() << "x" << box.height() << " in " << picture.width() << "x"
											 << picture.height();
	}
}

// The grid set to 128 voxels a side through the panel's fields from the 512³ default, one field after
// the other and digit by digit as a person types: each of the three empty slice views frames the new
// box alike, a square (the grid is a cube) that fills the view but for the margin. (The views narrowed
// on one side only kept the framing of the earlier grid, and drew the box a fifth of its size there.)
TEST_F(ReconstructionPanel, EverySliceViewFramesTheNewGridsBox)
{
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	ViewGroup* group = window->display()->viewGroup(0);
	for (const char* key : {"VolumeDescriptor/height", "VolumeDescriptor/slices", "VolumeDescriptor/width"})
		for (const char* typed : {"1", "12", "128"})
			ASSERT_TRUE(panel->writeParameter(key, typed)) << key << " " << typed << ": " << panel->lastMessage().toStdString();
	QTest::qWait(20);
	ASSERT_EQ(panel->reconstructionAlgorithm()->volumeDescriptor().dimensions(), Eigen::Vector3i(128, 128, 128));
	std::filesystem::create_directories(kReconstructionControllerTestScreens);
	window->grab().save(QString::fromStdString(kReconstructionControllerTestScreens + "/reconstruction-grid-128.png"));
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_TRUE(framesTheBox(*group->view(i)));
		const QRect box = yellowBounds(group->view(i)->grab().toImage());
		EXPECT_NEAR(box.width(), box.height(), 3) << "view " << i;
	}
}

// After a run its volume alone is shown; with nothing selected the views show what views without data
// show while the panel is open: the panel's box framed whole in every slice view, not the last volume's
// framing with the box on the views' edges. With the panel closed they show nothing at all.
TEST_F(ReconstructionPanel, WithNothingSelectedTheViewsShowWhatViewsWithoutDataShow)
{
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	ReconstructionAlgorithm* algorithm = panel->reconstructionAlgorithm();
	ViewGroup* group = window->display()->viewGroup(0);
	algorithm->setVolumeDescriptor(cube(16, 1.5), false);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	Data* volume = panel->handedOverVolume();
	ASSERT_NE(volume, nullptr);
	ASSERT_EQ(window->selectedData(), std::vector<Data*>{volume});
	// Everything the run left to the event loop is done; the views are looked at at once, as the window
	// paints them after the click that empties the selection.
	QTest::qWait(100);
	window->selectData({});
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(group->view(i)->visibleData().empty()) << "view " << i;
	EXPECT_EQ(group->view(3)->boxOf(volume), nullptr) << "the 3-D view keeps the volume's box";
	for (int i = 0; i < 3; ++i)
		EXPECT_TRUE(framesTheBox(*group->view(i)));

	ASSERT_TRUE(window->closeAlgorithm(algorithm));
	window->selectData({volume});
	window->selectData({});
	QTest::qWait(20);
	for (int i = 0; i < 4; ++i)
	{
		const QImage picture = group->view(i)->renderImage();
		int lit = 0;
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
				lit += qGray(picture.pixel(x, y)) > 20;
		EXPECT_EQ(lit, 0) << "view " << i << " draws something with nothing selected and no panel";
	}
}

// File › Save's dialog in front of the window changes nothing the views draw: with the run's volume shown
// (and the panel's box), each view drawn anew while the modal dialog is open equals its picture from
// before the dialog opened.
TEST_F(ReconstructionPanel, TheViewsDrawTheSameWhileTheSaveDialogIsOpen)
{
	window->createAlgorithmMenus();
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	panel->reconstructionAlgorithm()->setVolumeDescriptor(cube(16, 1.5), false);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(panel->reconstructionAlgorithm()->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	QTest::qWait(100);
	const std::vector<GUI::View*> views = window->display()->viewGroup(0)->views();
	std::vector<QImage> before, during;
	for (GUI::View* view : views)
		before.push_back(view->grab().toImage());
	QString dialogClass;
	QTimer::singleShot(200, window.get(), [&]() {
		QWidget* dialog = QApplication::activeModalWidget();
		dialogClass = dialog ? dialog->metaObject()->className() : "";
		// Drawn anew under the dialog, as after any change; then painted as the window paints them.
		for (GUI::View* view : views)
			view->requestUpdate();
		QTest::qWait(50);
		for (GUI::View* view : views)
			during.push_back(view->grab().toImage());
		if (dialog)
			dialog->close();
	});
	QAction* save = nullptr;
	for (QAction* action : window->findChildren<QAction*>())
		if (action->shortcut() == QKeySequence(QKeySequence::Save))
			save = action;
	ASSERT_NE(save, nullptr) << "no File › Save";
	save->trigger();
	EXPECT_EQ(dialogClass, "QFileDialog");
	ASSERT_EQ(during.size(), before.size());
	for (size_t i = 0; i < views.size(); ++i)
	{
		EXPECT_EQ(during[i].size(), before[i].size()) << views[i]->objectName().toStdString();
		EXPECT_TRUE(during[i] == before[i]) << views[i]->objectName().toStdString() << " is drawn otherwise behind the dialog";
	}
}

// The solver's yes/no settings (written beside the algorithm's own, without a type of their own in the
// tree) are check boxes, not 0/1 number boxes; every setting's label keeps its key and carries the
// description as tooltip.
TEST_F(ReconstructionPanel, FormsShowYesNoAsCheckBoxesWithTooltipsInAWideEnoughDock)
{
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	for (const char* key : {"cropFan", "forcePositivity", "normalize"})
	{
		QWidget* editor = panel->editorOf(key);
		ASSERT_NE(editor, nullptr) << key;
		EXPECT_STREQ(editor->metaObject()->className(), "QCheckBox") << key;
		auto* label = panel->findChild<QLabel*>(QString("label:") + key);
		ASSERT_NE(label, nullptr) << key;
		EXPECT_EQ(label->text(), QString(key));
		EXPECT_TRUE(label->toolTip().startsWith(QString(key) + ": yes/no")) << label->toolTip().toStdString();
	}
	// A click on the check box writes the solver's setting.
	auto* crop = qobject_cast<QCheckBox*>(panel->editorOf("cropFan"));
	ASSERT_NE(crop, nullptr);
	const bool before = panel->reconstructionAlgorithm()->solver()->cropFan.value();
	crop->click();
	EXPECT_NE(panel->reconstructionAlgorithm()->solver()->cropFan.value(), before);
}

TEST_F(ReconstructionPanel, DraggingTheYellowBoxSetsTheVolumeDescriptor)
{
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	ReconstructionAlgorithm* algorithm = panel->reconstructionAlgorithm();
	algorithm->setVolumeDescriptor(cube(20, 2.0), false);
	GlBox* box = panel->volumeBox()->object();
	EXPECT_LT((box->centre()).norm(), 1e-12);
	EXPECT_LT((box->size() - Eigen::Vector3d::Constant(40.0)).norm(), 1e-9);

	GUI::View* view3D = window->display()->viewGroup(0)->view(3);
	ASSERT_NE(view3D, nullptr);
	ASSERT_GT(view3D->width(), 20);
	static_cast<GlVolumeView*>(view3D->glView())->lookAt(box->bounds());
	view3D->renderImage();
	GlView* gl = view3D->glView();
	gl->updateViewState();
	const double ratio = view3D->devicePixelRatioF();
	const auto toWidget = [&](const Eigen::Vector3d& world) {
		const Eigen::Vector3d w = gl->viewState().project(world);
		return QPoint(int(std::floor(w.x() / ratio)), int(std::floor(view3D->height() - w.y() / ratio)));
	};
	const QPoint press = toWidget(box->centre());
	QTest::mousePress(view3D, Qt::LeftButton, Qt::NoModifier, press);
	ASSERT_EQ(panel->volumeBox()->manipulator()->draggedHandle(), 0);
	QTest::mouseMove(view3D, press + QPoint(12, -7));
	QTest::mouseRelease(view3D, Qt::LeftButton, Qt::NoModifier, press + QPoint(12, -7));
	ASSERT_GT(box->centre().norm(), 1.0) << "the drag moved the box";

	ImageDescriptorWorld grid = algorithm->volumeDescriptor();
	EXPECT_LT((grid.matrixToWorld().block<3, 1>(0, 3) - box->centre()).norm(), 1e-12);
		EXPECT_TRUE((grid.matrixToWorld().block<3, 3>(0, 0).isIdentity(1e-12)));
	EXPECT_EQ(grid.dimensions(), Eigen::Vector3i(20, 20, 20));
	EXPECT_LT((grid.spacing - box->size() / 20.0).norm(), 1e-12);

	// The +x face dragged outwards along the projected x axis: the box grows along x only; the spacing
	// follows, the voxel counts stay.
	const Eigen::Vector3d face = box->centre() + box->axes().col(0) * box->size().x() / 2.0;
	const QPoint from = toWidget(face);
	const QPoint along = toWidget(face + box->axes().col(0) * 10.0) - from;
	const double length = std::hypot(double(along.x()), double(along.y()));
	ASSERT_GT(length, 2.0);
	const QPoint to = from + QPoint(int(std::lround(along.x() * 12.0 / length)), int(std::lround(along.y() * 12.0 / length)));
	const Eigen::Vector3d sizeBefore = box->size();
	QTest::mousePress(view3D, Qt::LeftButton, Qt::NoModifier, from);
	ASSERT_EQ(panel->volumeBox()->manipulator()->draggedHandle(), 1);
	QTest::mouseMove(view3D, to);
	QTest::mouseRelease(view3D, Qt::LeftButton, Qt::NoModifier, to);
	EXPECT_GT(box->size().x(), sizeBefore.x() + 1.0);
	EXPECT_NEAR(box->size().y(), sizeBefore.y(), 1e-9);
	EXPECT_NEAR(box->size().z(), sizeBefore.z(), 1e-9);
	grid = algorithm->volumeDescriptor();
	EXPECT_EQ(grid.dimensions(), Eigen::Vector3i(20, 20, 20));
	EXPECT_LT((grid.spacing - box->size() / 20.0).norm(), 1e-12);
	EXPECT_LT((grid.matrixToWorld().block<3, 1>(0, 3) - box->centre()).norm(), 1e-12);

	// A refresh from the algorithm (its region-of-interest signal) writes nothing back.
	int changes = 0;
	SignalReceiver receiver;
	algorithm->signalParametersChanged.connect(&receiver, [&] { ++changes; });
	algorithm->signalVolumeChanged.emitSignal();
	EXPECT_EQ(changes, 0);
	// Switching the region of interest refreshes both boxes; the grids stay exactly as they were.
	const ImageDescriptorWorld volume = algorithm->volumeDescriptor(), outer = algorithm->outerRegionVolumeDescriptor();
	algorithm->p_regionOfInterestEnabled = true;
	algorithm->p_regionOfInterestEnabled = false;
	EXPECT_EQ(algorithm->volumeDescriptor().matrixToWorld(), volume.matrixToWorld());
	EXPECT_EQ(algorithm->volumeDescriptor().spacing, volume.spacing);
	EXPECT_EQ(algorithm->outerRegionVolumeDescriptor().matrixToWorld(), outer.matrixToWorld());
	EXPECT_EQ(algorithm->outerRegionVolumeDescriptor().spacing, outer.spacing);
}

// With an initial volume the yellow box's edits are ignored; the white box acts unless the initial set holds
// two images.
TEST_F(ReconstructionPanel, InitialVolumesFixTheGridsTheyGive)
{
	for (int images : {1, 2})
	{
		SCOPED_TRACE(images);
		auto initial = ScanFixture::makeImages(images, 8, 8, 8);
		for (int i = 0; i < images; ++i)
			initial->get(i)->setSpacing(Eigen::Vector3d::Constant(2.0), true);
		initial->setModality(Data::CT);
		ReconstructionAlgorithm algorithm(*projections, initial.get());
		ReconstructionAlgorithmController panel(&algorithm);
		panel.init();
		const ImageDescriptorWorld volume = algorithm.volumeDescriptor();
		const ImageDescriptorWorld outer = algorithm.outerRegionVolumeDescriptor();
		panel.volumeBox()->object()->setCentre(Eigen::Vector3d(5, 6, 7));
		EXPECT_TRUE(algorithm.volumeDescriptor().isApprox(volume));
		panel.regionOfInterestBox()->object()->setCentre(Eigen::Vector3d(-5, 6, 7));
		const Eigen::Vector3d centre = algorithm.outerRegionVolumeDescriptor().matrixToWorld().block<3, 1>(0, 3);
		if (images == 1)
			EXPECT_LT((centre - Eigen::Vector3d(-5, 6, 7)).norm(), 1e-12);
		else
			EXPECT_TRUE(algorithm.outerRegionVolumeDescriptor().isApprox(outer));
	}
}

// Region of interest on/off × "Show bounding boxes" on/off: which boxes show. Switching the region of
// interest off hides the white box at once.
TEST_F(ReconstructionPanel, BoxVisibilityFollowsTheRegionOfInterestAndTheCheckBox)
{
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	ReconstructionAlgorithm* algorithm = panel->reconstructionAlgorithm();
	struct Case
	{
		bool roi, show, yellow, white;
	};
	for (const Case c : {Case{false, true, true, false}, Case{true, true, true, true}, Case{true, false, false, false},
			 Case{false, false, false, false}, Case{true, true, true, true}, Case{false, true, true, false}})
	{
		SCOPED_TRACE(std::to_string(c.roi) + " " + std::to_string(c.show));
		algorithm->p_regionOfInterestEnabled = c.roi;
		if (panel->showBoxesCheckBox()->isChecked() != c.show)
			QTest::mouseClick(panel->showBoxesCheckBox(), Qt::LeftButton);
		EXPECT_EQ(panel->showBoxes(), c.show);
		EXPECT_EQ(panel->volumeBox()->object()->visible(), c.yellow);
		EXPECT_EQ(panel->regionOfInterestBox()->object()->visible(), c.white);
	}
}

// The cost curve: with logging on, SART with 2 iterations of 3 subsets adds start + 6 subsets + 2
// iterations + end = 10 values; with logging off or no solver nothing; another solver starts a second curve.
TEST_F(ReconstructionPanel, TheCostPlotGrowsWithTheLoggingHandlersValues)
{
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	ReconstructionAlgorithm* algorithm = panel->reconstructionAlgorithm();
	algorithm->setVolumeDescriptor(cube(8, 3.0), false);
	GlPlotView* plot = panel->costPlot()->view();

	// FDK without logging: nothing.
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success);
	EXPECT_TRUE(plot->plotData().empty());

	algorithm->p_solver = std::string("SART");
	auto* sart = dynamic_cast<IterativeOSSolver*>(algorithm->solver());
	ASSERT_NE(sart, nullptr);
	sart->maxIterations = 2;
	sart->subsetSize = 2;
	LoggingHandler* logging = loggingHandler(*algorithm);
	ASSERT_NE(logging, nullptr);
	logging->enableLogging = true;
	// The handler's values as it logs them (the solver is made anew once the run has handed its volume over).
	SignalReceiver receiver;
	std::vector<double> logged;
	logging->valueLogged.connect(&receiver, [&logged, logging] { logged = logging->loggedData(); });
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	ASSERT_EQ(plot->plotData().size(), 1u);
	EXPECT_EQ(plot->plotData()[0].points.size(), 10u);
	EXPECT_EQ(plot->plotData()[0].style, "r-");
	ASSERT_EQ(logged.size(), plot->plotData()[0].points.size());
	for (size_t i = 0; i < plot->plotData()[0].points.size(); ++i)
	{
		EXPECT_EQ(plot->plotData()[0].points[i].x(), double(i));
		EXPECT_EQ(plot->plotData()[0].points[i].y(), logged[i]);
	}

	// Logging off (on the solver made anew after the run): the curve stays.
	logging = loggingHandler(*algorithm);
	ASSERT_NE(logging, nullptr);
	logging->enableLogging = false;
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_EQ(plot->plotData()[0].points.size(), 10u);

	// No solver: nothing, and no run.
	algorithm->p_solver = std::string("none");
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_EQ(plot->plotData().size(), 1u);

	// Another solver (the old handler is gone with its solver): a second curve.
	algorithm->p_solver = std::string("SQS");
	ASSERT_NE(algorithm->solver(), nullptr);
	auto* sqs = dynamic_cast<IterativeSolver*>(algorithm->solver());
	ASSERT_NE(sqs, nullptr);
	sqs->maxIterations = 1;
	LoggingHandler* second = loggingHandler(*algorithm);
	ASSERT_NE(second, nullptr);
	second->enableLogging = true;
	std::vector<double> secondLogged;
	second->valueLogged.connect(&receiver, [&secondLogged, second] { secondLogged = second->loggedData(); });
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	ASSERT_EQ(plot->plotData().size(), 2u);
	EXPECT_NE(plot->plotData()[0].id, plot->plotData()[1].id);
	EXPECT_EQ(plot->plotData()[0].points.size(), 10u);
	EXPECT_EQ(plot->plotData()[1].points.size(), secondLogged.size());
}

// The cost plot is in the display's centre exactly while an iterative solver is chosen: it goes when the
// user switches to FDK (or to no solver) and comes back with MLEM, CG, SART or SQS; the slice views take
// the room it leaves. Closing the panel with the plot shown takes it out.
TEST_F(ReconstructionPanel, TheCostPlotIsInTheCentreOnlyWhileAnIterativeSolverIsChosen)
{
	ReconstructionAlgorithmController* panel = openReconstruction();
	ASSERT_NE(panel, nullptr);
	ReconstructionAlgorithm* algorithm = panel->reconstructionAlgorithm();
	DisplayWidgetMulti* display = window->display();
	const auto shown = [&] {
		const auto plots = display->plotWidgets();
		return std::find(plots.begin(), plots.end(), panel->costPlot()) != plots.end();
	};
	QTest::qWait(50);
	ASSERT_EQ(algorithm->p_solver.value(), "FDK");
	EXPECT_TRUE(display->plotWidgets().empty());
	EXPECT_FALSE(panel->costPlot()->isVisible());
	const int viewsAlone = display->viewGroup(0)->view(0)->height();

	const struct
	{
		const char* solver;
		bool plot;
	} cases[] = {{"SART", true}, {"FDK", false}, {"MLEM", true}, {"none", false}, {"CG", true}, {"SQS", true}, {"FDK", false}};
	for (const auto& c : cases)
	{
		algorithm->p_solver = std::string(c.solver);
		QTest::qWait(50);
		EXPECT_EQ(shown(), c.plot) << c.solver;
		EXPECT_EQ(panel->costPlot()->isVisible(), c.plot) << c.solver;
		EXPECT_EQ(display->plotWidgets().size(), c.plot ? 1u : 0u) << c.solver << ": one plot, never a second";
		if (c.plot)
			EXPECT_LT(display->viewGroup(0)->view(0)->height(), viewsAlone) << c.solver << ": the plot takes its row";
		else
			EXPECT_EQ(display->viewGroup(0)->view(0)->height(), viewsAlone) << c.solver << ": the views get the room back";
	}

	// FDK run: still no plot afterwards.
	algorithm->setVolumeDescriptor(cube(8, 3.0), false);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	EXPECT_TRUE(display->plotWidgets().empty());

	algorithm->p_solver = std::string("SQS");
	ASSERT_TRUE(shown());
	EXPECT_TRUE(window->closeAlgorithm(algorithm));
	EXPECT_TRUE(display->plotWidgets().empty());
}

// The metal artefact reduction shows two panels, the embedded one outside the history, whose cost plot
// follows its solver; closing the decorator takes the embedded panel, its boxes and its plot away.
TEST_F(ReconstructionPanel, TheDecoratorPanelEmbedsTheReconstructionPanel)
{
	auto* panel = dynamic_cast<AlgorithmReconstructionDecoratorController*>(window->openAlgorithm("CT.MetalArtifactReduction"));
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	ReconstructionAlgorithmController* inner = panel->reconstructionPanel();
	ASSERT_NE(inner, nullptr);
	EXPECT_EQ(window->controllers().size(), 2u);
	EXPECT_FALSE(inner->addAlgorithmToHistory());
	ASSERT_NE(inner->getDecorator(), nullptr);
	EXPECT_FALSE(inner->getDecorator()->isExpanded());
	auto* decorator = dynamic_cast<MetalArtifactReduction*>(panel->algorithm());
	ASSERT_NE(decorator, nullptr);
	EXPECT_EQ(inner->reconstructionAlgorithm(), decorator->getReconAlgorithm());
	EXPECT_EQ(inner->reconstructionAlgorithm()->p_problem.value(), "LeastSquaresProblem");
	EXPECT_EQ(inner->reconstructionAlgorithm()->p_solver.value(), "FDK");
	EXPECT_TRUE(window->display()->plotWidgets().empty()) << "no cost plot for FDK";
	inner->reconstructionAlgorithm()->p_solver = std::string("SART");
	EXPECT_EQ(window->display()->plotWidgets().size(), 1u);
	inner->reconstructionAlgorithm()->p_solver = std::string("FDK");
	EXPECT_TRUE(window->display()->plotWidgets().empty());
	const GlObject* box = inner->volumeBox();

	// A run of the embedded reconstruction hands its volume over and stays out of the history.
	inner->reconstructionAlgorithm()->setVolumeDescriptor(cube(8, 3.0), false);
	const size_t history = window->history().size();
	QTest::mouseClick(inner->computeButton(), Qt::LeftButton);
	EXPECT_EQ(inner->reconstructionAlgorithm()->status(), Algorithm::Success);
	EXPECT_EQ(window->history().size(), history);
	EXPECT_EQ(window->dataModel()->size(), 2);

	EXPECT_TRUE(window->closeAlgorithm(decorator));
	EXPECT_TRUE(window->controllers().empty());
	EXPECT_FALSE(inViewGroup(box));
	EXPECT_TRUE(window->display()->plotWidgets().empty());
	EXPECT_EQ(window->dataModel()->size(), 2) << "the embedded volume stays in the data model";
}

// A metal artefact reduction's run: its own volume is the row selected afterwards (not the embedded
// reconstruction's, handed over first), and each of its rows is named for what it holds, none numbered
// as if it came from a second run.
TEST_F(ReconstructionPanel, MetalArtifactReductionSelectsItsVolumeAndNamesItsRows)
{
	auto* panel = dynamic_cast<AlgorithmReconstructionDecoratorController*>(window->openAlgorithm("CT.MetalArtifactReduction"));
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	auto* mar = dynamic_cast<MetalArtifactReduction*>(panel->algorithm());
	ASSERT_NE(mar, nullptr);
	ASSERT_NE(panel->reconstructionPanel(), nullptr);
	panel->reconstructionPanel()->reconstructionAlgorithm()->setVolumeDescriptor(cube(8, 3.0), false);
	mar->p_metalThreshold = 0.5;
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(mar->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	std::vector<std::string> names;
	Data* volume = nullptr;
	for (Data* d : window->dataModel()->all())
	{
		names.push_back(window->dataModel()->nameOf(d));
		if (names.back() == "Metal Artifact Reduction volume")
			volume = d;
	}
	EXPECT_EQ(names, (std::vector<std::string>{"scan", "Metal Artifact Reduction - Reconstruction", "Metal Artifact Reduction volume",
						 "Metal Artifact Reduction projections"}));
	ASSERT_NE(volume, nullptr);
	EXPECT_EQ(window->selectedData(), std::vector<Data*>{volume});
}

namespace
{
	using GuiTest::OneTrial;

	/// A legacy-geometry scan of a ball (4 frames of 16 × 12), simulated through the plug-in.
	std::unique_ptr<SharedImageSet> legacyScan()
	{
		auto volume = ScanFixture::makePhantom(16, 3.0, ScanFixture::Ellipsoid{}, 1.0);
		volume->setModality(Data::CT);
		ConeBeamSimulation sim(*volume->get(0), nullptr);
		sim.p_geometryPreset = ConeBeamSimulation::GeometryPreset::FullScan;
		sim.geometry().m_pars[ConeBeamGeometry::DetSizeX] = 150.0;
		sim.geometry().m_pars[ConeBeamGeometry::DetSizeY] = 112.5;
		sim.p_width = 16;
		sim.p_height = 12;
		sim.p_frames = 4;
		sim.p_projType = ConeBeamSimulation::Projection::LogConverted;
		sim.compute();
		EXPECT_EQ(sim.status(), Algorithm::Success);
		return sim.takeOutput().extractFirstImage();
	}

	/// Adds a legacy scan to the window, selects it and opens the auto-focus panel on it; `legacy` is the
	/// scan (null when it could not be made), the panel null when the window refused it.
	AutoFocusMotionCompensationAlgorithmController* openAutoFocusOnLegacyScan(MainWindowBase& window, SharedImageSet*& legacy)
	{
		auto scan = legacyScan();
		legacy = scan.get();
		if (!scan)
			return nullptr;
		window.dataModel()->add(std::move(scan), "legacy");
		window.selectData({legacy});
		return dynamic_cast<AutoFocusMotionCompensationAlgorithmController*>(window.openAlgorithm("CT.AutoFocusMotionCompensationAlgorithm"));
	}

	/// A search the unoptimised build runs in seconds: a 16³ grid, two control points at fixed places.
	void useSmallSearch(AutoFocusMotionCompensationAlgorithm& algorithm)
	{
		ReconstructionAlgorithm& inner = *algorithm.getReconAlgorithm();
		ImageDescriptorWorld grid = inner.volumeDescriptor();
		grid.setDimensions(Eigen::Vector3i::Constant(16), true);
		inner.setVolumeDescriptor(grid, true);
		algorithm.p_numControlPoints = 2;
		algorithm.p_optimizeControlPointPosition = false;
	}

	/// The auto-focus panel on a legacy scan with the small search; null (with the failure recorded) when
	/// the scan, the panel or its algorithm is missing.
	AutoFocusMotionCompensationAlgorithm* openSmallAutoFocus(MainWindowBase& window, AutoFocusMotionCompensationAlgorithmController*& panel)
	{
		SharedImageSet* legacy = nullptr;
		panel = openAutoFocusOnLegacyScan(window, legacy);
		EXPECT_NE(legacy, nullptr);
		EXPECT_NE(panel, nullptr) << window.lastError().toStdString();
		auto* algorithm = panel ? dynamic_cast<AutoFocusMotionCompensationAlgorithm*>(panel->algorithm()) : nullptr;
		if (algorithm)
			useSmallSearch(*algorithm);
		return algorithm;
	}
}

// "Compute" and "Reset trajectory" follow the generic parameters in that order; a run writes the motion it
// found into the geometry and records nothing; "Reset trajectory" leaves every frame without motion. A
// failed run shows in the status bar and the log.
TEST_F(ReconstructionPanel, AutoFocusRunsAndResetsTheTrajectory)
{
	SharedImageSet* legacy = nullptr;
	auto* panel = openAutoFocusOnLegacyScan(*window, legacy);
	ASSERT_NE(legacy, nullptr);
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	ASSERT_NE(panel->reconstructionPanel(), nullptr);
	EXPECT_EQ(window->controllers().size(), 2u);
	QPushButton* compute = panel->runButton();
	QPushButton* reset = panel->resetButton();
	ASSERT_NE(compute, nullptr);
	ASSERT_NE(reset, nullptr);
	EXPECT_EQ(compute->text(), "Compute");
	EXPECT_EQ(reset->text(), "Reset trajectory");
	// One button per action: no second Compute from the generic panel.
	std::map<QString, int> buttons;
	for (QPushButton* button : panel->findChildren<QPushButton*>())
		++buttons[button->text()];
	for (const auto& [text, count] : buttons)
		EXPECT_EQ(count, 1) << text.toStdString();
	EXPECT_EQ(panel->computeButton(), nullptr);
	const int at = panel->layout()->indexOf(compute);
	EXPECT_GE(at, 0);
	EXPECT_EQ(panel->layout()->indexOf(reset), at + 1);
	EXPECT_EQ(panel->layout()->count(), at + 2);

	auto* algorithm = dynamic_cast<AutoFocusMotionCompensationAlgorithm*>(panel->algorithm());
	ASSERT_NE(algorithm, nullptr);
	useSmallSearch(*algorithm);
	auto trial = std::make_shared<OneTrial>(12);
	trial->setMinimize(false);
	trial->point.assign(12, 0.0);
	trial->point[6] = 1.5;
	algorithm->setOptimizer(trial);
	const size_t history = window->history().size();
	const int data = window->dataModel()->size();
	QTest::mouseClick(compute, Qt::LeftButton);
	ASSERT_EQ(algorithm->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	ConeBeamFramePars& frames = ConeBeamMetadata::get(*legacy).geometry().m_framePars;
	EXPECT_FALSE(frames.isoMat(3).isIdentity(1e-6)) << frames.isoMat(3);
	EXPECT_EQ(window->history().size(), history);
	// The embedded reconstruction's volume joined the data model; the run itself handed nothing over.
	EXPECT_LE(window->dataModel()->size(), data + 1);

	QTest::mouseClick(reset, Qt::LeftButton);
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(frames.isoMat(i).isIdentity(1e-12)) << i << "\n" << frames.isoMat(i);
	EXPECT_TRUE(window->closeAlgorithm(algorithm));

	// On modern-geometry projections the search refuses to run: said in the status bar and the log.
	window->selectData({projections});
	auto* refused = dynamic_cast<AutoFocusMotionCompensationAlgorithmController*>(
		window->openAlgorithm("CT.AutoFocusMotionCompensationAlgorithm"));
	ASSERT_NE(refused, nullptr) << window->lastError().toStdString();
	int errors = 0;
	const int sink = Log::addSink([&](const Log::Record& record) { errors += record.level >= Log::ERROR; });
	QTest::mouseClick(refused->runButton(), Qt::LeftButton);
	Log::removeSink(sink);
	EXPECT_NE(refused->algorithm()->status(), Algorithm::Success);
	EXPECT_TRUE(window->statusBar()->currentMessage().contains("did not succeed")) << window->statusBar()->currentMessage().toStdString();
	EXPECT_GE(errors, 1);
}

// The auto-focus search with its own optimiser counts evaluations without a known end: its outer bar is a
// busy one, and it still says what runs and how far it got. Cancelled once that bar has been seen.
TEST_F(ReconstructionPanel, AutoFocusOuterBarSaysWhatRunsWhileItsLengthIsUnknown)
{
	AutoFocusMotionCompensationAlgorithmController* panel = nullptr;
	AutoFocusMotionCompensationAlgorithm* algorithm = openSmallAutoFocus(*window, panel);
	ASSERT_NE(algorithm, nullptr);
	ASSERT_NE(algorithm->optimizer(), nullptr);
	ASSERT_EQ(algorithm->optimizer()->maxEvaluations(), 0) << "the default search has no known length";

	GuiProgress& progress = *window->progress();
	int busyLooks = 0;
	std::vector<QString> busyTexts;
	bool cancelled = false;
	QTimer watch;
	watch.setInterval(10);
	QObject::connect(&watch, &QTimer::timeout, [&]() {
		if (!window->runningAlgorithm() || cancelled)
			return;
		progress.showRecorded();
		const std::vector<QProgressBar*> bars = progress.bars();
		if (bars.empty() || bars.front()->maximum() != 0)
			return;
		busyTexts.push_back(bars.front()->text());
		if (++busyLooks == 3)
		{
			std::filesystem::create_directories(kReconstructionControllerTestScreens);
			progress.grab().toImage().save(QString::fromStdString(kReconstructionControllerTestScreens + "/autofocus-outer-bar.png"));
			cancelled = true;
			QTest::mouseClick(progress.cancelButton(), Qt::LeftButton);
		}
	});
	watch.start();
	QTest::mouseClick(panel->runButton(), Qt::LeftButton);
	watch.stop();
	ASSERT_TRUE(cancelled) << "the outer bar was never seen busy during the run";
	EXPECT_EQ(algorithm->status(), Algorithm::Cancelled);
	for (const QString& text : busyTexts)
		EXPECT_TRUE(text.startsWith("Computing motion compensation...")) << "the outer bar shows \"" << text.toStdString() << "\"";
	window->closeAlgorithm(algorithm);
}

namespace
{
	/// A search whose Cancel comes while its first evaluation reconstructs: it asks the run's progress to stop,
	/// as the Cancel button does, and then evaluates one point.
	class CancelledDuringTrial : public Optimizer
	{
	public:
		using Optimizer::Optimizer;
		double execute(double* x) override
		{
			if (progress())
				progress()->cancel();
			std::vector<double> point(size_t(dimension()), 0.0);
			const double value = evaluateCost(point.data());
			std::copy(point.begin(), point.end(), x);
			return value;
		}
	};
}

// Cancel during the auto-focus search reads as a cancel: the status bar says so, and nothing in the log
// says the reconstruction the Cancel stopped failed.
TEST_F(ReconstructionPanel, AutoFocusCancelIsNoFailedReconstruction)
{
	AutoFocusMotionCompensationAlgorithmController* panel = nullptr;
	AutoFocusMotionCompensationAlgorithm* algorithm = openSmallAutoFocus(*window, panel);
	ASSERT_NE(algorithm, nullptr);
	algorithm->setOptimizer(std::make_shared<CancelledDuringTrial>(12));
	LogRecorder log;
	QTest::mouseClick(panel->runButton(), Qt::LeftButton);
	EXPECT_EQ(algorithm->status(), Algorithm::Cancelled);
	EXPECT_FALSE(log.contains("Failed to compute CT reconstruction"));
	for (const Log::Record& record : log.records())
		EXPECT_LT(record.level, Log::WARNING) << record.category << ": " << record.text;
	EXPECT_TRUE(window->statusBar()->currentMessage().contains("was cancelled")) << window->statusBar()->currentMessage().toStdString();
	window->closeAlgorithm(algorithm);
}

// A generic panel of the table whose flags are false, false (the phantom) still runs from its panel and its
// result joins the data model: in this host the flags hide no Compute and keep no output back.
TEST_F(ReconstructionPanel, AGenericPanelWithBothFlagsOffRunsAndHandsItsResultOver)
{
	window->selectData({});
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(window->openAlgorithm("CT.SheppLogan"));
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	EXPECT_FALSE(panel->showsButtons());
	EXPECT_FALSE(panel->unusedFlag());
	ASSERT_NE(panel->computeButton(), nullptr);
	ASSERT_TRUE(panel->writeParameter("dim", "8")) << panel->lastMessage().toStdString();
	const int before = window->dataModel()->size();
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(panel->algorithm()->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
	EXPECT_EQ(window->dataModel()->size(), before + 1);
}

namespace
{
	/// The button that runs a decorator panel's algorithm: the search's Compute, else the generic one.
	QPushButton* runButtonOf(AlgorithmReconstructionDecoratorController& panel)
	{
		if (auto* search = dynamic_cast<DecoratorSearchController*>(&panel))
			return search->runButton();
		return panel.computeButton();
	}

	/// The close button (✕) of the frame the window put the panel in; null without one.
	QToolButton* closeButtonOf(Controller& panel)
	{
		DefaultControllerDecorator* frame = panel.getDecorator();
		return frame ? frame->findChild<QToolButton*>("controllerClose") : nullptr;
	}

	/// Bent projections of a water cylinder (12 frames of 72 × 16) that the beam-hardening compensation
	/// runs on in seconds on the grid `kBentWaterGrid`; added to the window and selected alone.
	const ImageDescriptorWorld kBentWaterGrid = BeamHardeningTest::grid(48, 8);
	SharedImageSet* addBentWater(MainWindowBase& window)
	{
		const ScanFixture::Ellipsoid water = BeamHardeningTest::cylinder(20.0);
		auto set = BeamHardeningTest::projections(BeamHardeningTest::scan(12), [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
			const double p = 0.02 * water.chord(a, b);
			return p - 0.2 * p * p;
		});
		SharedImageSet* added = set.get();
		window.dataModel()->add(std::move(set), "water");
		window.selectData({added});
		return added;
	}

	/// A search that evaluates its start point and then waits for the run's Cancel (a minute at most), as a
	/// long search would.
	class UntilCancelled : public Optimizer
	{
	public:
		UntilCancelled(int n, const GuiProgress* progress)
			: Optimizer(n)
			, m_progress(progress)
		{
		}
		double execute(double* x) override
		{
			const double value = evaluateCost(x);
			evaluated = true;
			const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
			while (!m_progress->wasCanceled() && std::chrono::steady_clock::now() < until)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			return value;
		}
		std::atomic<bool> evaluated{false};

	private:
		const GuiProgress* m_progress;
	};
}

// The ✕ of a decorator's "- Reconstruction" sub-panel closes that sub-panel alone: the decorator's panel
// stays, and its Compute runs and ends as it would with the sub-panel, finished, refused or cancelled (no
// sub-panel hands a volume over then).
TEST_F(ReconstructionPanel, ClosingTheReconstructionSubPanelLeavesItsPanelWorking)
{
	struct Case
	{
		const char* what;
		const char* id;
		/// Adds the case's scan and selects it (the window's ball scan when null).
		std::function<void(MainWindowBase&)> scan;
		/// Sets the algorithm up; returns the search to cancel once it has evaluated, or null.
		std::function<UntilCancelled*(Algorithm&, MainWindowBase&)> setUp;
		int status;
	};
	const auto smallAutoFocus = [](Algorithm& a) {
		auto& autoFocus = dynamic_cast<AutoFocusMotionCompensationAlgorithm&>(a);
		ReconstructionAlgorithm& inner = *autoFocus.getReconAlgorithm();
		ImageDescriptorWorld grid = inner.volumeDescriptor();
		grid.setDimensions(Eigen::Vector3i::Constant(16), true);
		inner.setVolumeDescriptor(grid, true);
		autoFocus.p_numControlPoints = 2;
		autoFocus.p_optimizeControlPointPosition = false;
	};
	const auto legacy = [](MainWindowBase& w) {
		auto scan = legacyScan();
		SharedImageSet* added = scan.get();
		w.dataModel()->add(std::move(scan), "legacy");
		w.selectData({added});
	};
	const auto water = [](MainWindowBase& w) { addBentWater(w); };
	const auto marGrid = [](Algorithm& a, double threshold) {
		auto& mar = dynamic_cast<MetalArtifactReduction&>(a);
		mar.getReconAlgorithm()->setVolumeDescriptor(cube(8, 3.0), false);
		mar.p_metalThreshold = threshold;
	};
	const Case cases[] = {
		{"metal artefacts, finished", "CT.MetalArtifactReduction", nullptr,
			[&](Algorithm& a, MainWindowBase&) -> UntilCancelled* {
				marGrid(a, 0.5);
				return nullptr;
			},
			Algorithm::Success},
		{"metal artefacts, refused (metalThreshold 0)", "CT.MetalArtifactReduction", nullptr,
			[&](Algorithm& a, MainWindowBase&) -> UntilCancelled* {
				marGrid(a, 0.0);
				return nullptr;
			},
			Algorithm::Error},
		{"beam hardening, finished", "CT.BeamHardeningCompensation", water,
			[](Algorithm& a, MainWindowBase&) -> UntilCancelled* {
				dynamic_cast<BeamHardeningCompensation&>(a).getReconAlgorithm()->setVolumeDescriptor(kBentWaterGrid, false);
				return nullptr;
			},
			Algorithm::Success},
		{"beam hardening, cancelled", "CT.BeamHardeningCompensation", water,
			[](Algorithm& a, MainWindowBase& w) -> UntilCancelled* {
				auto& bhc = dynamic_cast<BeamHardeningCompensation&>(a);
				bhc.getReconAlgorithm()->setVolumeDescriptor(kBentWaterGrid, false);
				auto search = std::make_shared<UntilCancelled>(4, w.progress());
				bhc.setOptimizer(search);
				return search.get();
			},
			Algorithm::Cancelled},
		{"auto-focus, finished", "CT.AutoFocusMotionCompensationAlgorithm", legacy,
			[&](Algorithm& a, MainWindowBase&) -> UntilCancelled* {
				smallAutoFocus(a);
				auto trial = std::make_shared<OneTrial>(12);
				trial->setMinimize(false);
				trial->point.assign(12, 0.0);
				dynamic_cast<AutoFocusMotionCompensationAlgorithm&>(a).setOptimizer(trial);
				return nullptr;
			},
			Algorithm::Success},
		{"auto-focus, cancelled", "CT.AutoFocusMotionCompensationAlgorithm", legacy,
			[&](Algorithm& a, MainWindowBase& w) -> UntilCancelled* {
				smallAutoFocus(a);
				auto search = std::make_shared<UntilCancelled>(12, w.progress());
				search->setMinimize(false);
				dynamic_cast<AutoFocusMotionCompensationAlgorithm&>(a).setOptimizer(search);
				return search.get();
			},
			Algorithm::Cancelled},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		window->selectData({projections});
		if (c.scan)
			c.scan(*window);
		auto* panel = dynamic_cast<AlgorithmReconstructionDecoratorController*>(window->openAlgorithm(c.id));
		ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
		Algorithm* algorithm = panel->algorithm();
		ReconstructionAlgorithmController* inner = panel->reconstructionPanel();
		ASSERT_NE(inner, nullptr);
		UntilCancelled* held = c.setUp(*algorithm, *window);
		QToolButton* close = closeButtonOf(*inner);
		ASSERT_NE(close, nullptr);
		// The new panels' frames are laid out by the event loop.
		ASSERT_TRUE(QTest::qWaitFor([&] { return close->isVisible() && !close->rect().isEmpty(); }));
		const size_t panels = window->controllers().size();
		QTest::mouseClick(close, Qt::LeftButton);
		// The window closes the panel on the next turn of the event loop.
		EXPECT_TRUE(QTest::qWaitFor([&] { return window->controllers().size() == panels - 1; }));
		EXPECT_EQ(panel->reconstructionPanel(), nullptr) << "the decorator's panel still refers to the closed sub-panel";
		const std::vector<Controller*> open = window->controllers();
		ASSERT_NE(std::find(open.begin(), open.end(), panel), open.end()) << "the decorator's panel went with its sub-panel";

		QTimer poll;
		poll.setInterval(10);
		QObject::connect(&poll, &QTimer::timeout, [&]() {
			if (held && held->evaluated && window->runningAlgorithm())
			{
				poll.stop();
				QTest::mouseClick(window->progress()->cancelButton(), Qt::LeftButton);
			}
		});
		poll.start();
		const int rows = window->dataModel()->size();
		QPushButton* compute = runButtonOf(*panel);
		ASSERT_NE(compute, nullptr);
		QTest::mouseClick(compute, Qt::LeftButton);
		poll.stop();
		EXPECT_EQ(algorithm->status(), c.status) << window->statusBar()->currentMessage().toStdString();
		for (int row = rows; row < window->dataModel()->size(); ++row)
		{
			const std::string name = window->dataModel()->nameOf(window->dataModel()->dataAt(row));
			EXPECT_EQ(name.find("- Reconstruction"), std::string::npos) << "a closed sub-panel's volume joined the list: " << name;
		}
		EXPECT_TRUE(window->closeAlgorithm(algorithm));
	}
}

// The "- Reconstruction" row a decorator's run adds is the reconstruction of the projections it was run on,
// as a plain FDK of them on the same grid makes it: also for the beam-hardening compensation, whose run goes
// on to reconstruct its model terms after that one.
TEST_F(ReconstructionPanel, TheDecoratorsReconstructionRowIsThePlainReconstructionOfItsProjections)
{
	struct Case
	{
		const char* id;
		const char* row;
		bool water;
		ImageDescriptorWorld grid;
		std::function<void(Algorithm&)> setUp;
	};
	const Case cases[] = {
		{"CT.BeamHardeningCompensation", "Beam Hardening Compensation - Reconstruction", true, kBentWaterGrid, [](Algorithm&) {}},
		{"CT.MetalArtifactReduction", "Metal Artifact Reduction - Reconstruction", false, cube(8, 3.0),
			[](Algorithm& a) { dynamic_cast<MetalArtifactReduction&>(a).p_metalThreshold = 0.5; }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.id);
		SharedImageSet* scan = projections;
		window->selectData({projections});
		if (c.water)
			scan = addBentWater(*window);
		const std::unique_ptr<SharedImageSet> reference = BeamHardeningTest::reconstruct(*scan, c.grid);
		ASSERT_NE(reference, nullptr);
		auto* panel = dynamic_cast<AlgorithmReconstructionDecoratorController*>(window->openAlgorithm(c.id));
		ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
		ASSERT_NE(panel->reconstructionPanel(), nullptr);
		panel->reconstructionPanel()->reconstructionAlgorithm()->setVolumeDescriptor(c.grid, false);
		c.setUp(*panel->algorithm());
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		ASSERT_EQ(panel->algorithm()->status(), Algorithm::Success) << window->statusBar()->currentMessage().toStdString();
		SharedImageSet* row = nullptr;
		for (Data* d : window->dataModel()->all())
			if (window->dataModel()->nameOf(d) == c.row)
				row = dynamic_cast<SharedImageSet*>(d);
		ASSERT_NE(row, nullptr) << "no row \"" << c.row << "\"";
		const MemImage* got = row->get(-1)->mem();
		const MemImage* want = reference->get(-1)->mem();
		ASSERT_EQ(got->size(), want->size());
		double largest = 0.0, worst = 0.0;
		for (size_t k = 0; k < want->size(); ++k)
		{
			largest = std::max(largest, std::abs(want->valueDouble(k)));
			worst = std::max(worst, std::abs(got->valueDouble(k) - want->valueDouble(k)));
		}
		EXPECT_GT(largest, 0.0);
		EXPECT_LE(worst, 1e-4 * largest) << "the row differs from a plain reconstruction by up to " << worst << " (its largest value "
										 << largest << ")";
		EXPECT_TRUE(window->closeAlgorithm(panel->algorithm()));
	}
}

// A run from a sub-panel's own Compute is named in the status line by the sub-panel's title, as a standalone
// reconstruction panel's run is by its title.
TEST_F(ReconstructionPanel, ASubPanelsRunIsNamedInTheStatusLineByItsTitle)
{
	for (const char* id : {"CT.Reconstruction", "CT.MetalArtifactReduction", "CT.BeamHardeningCompensation",
			 "CT.AutoFocusMotionCompensationAlgorithm"})
	{
		SCOPED_TRACE(id);
		window->selectData({projections});
		AlgorithmController* opened = window->openAlgorithm(id);
		ASSERT_NE(opened, nullptr) << window->lastError().toStdString();
		auto* panel = dynamic_cast<ReconstructionAlgorithmController*>(opened);
		if (auto* decorator = dynamic_cast<AlgorithmReconstructionDecoratorController*>(opened))
			panel = decorator->reconstructionPanel();
		ASSERT_NE(panel, nullptr);
		panel->reconstructionAlgorithm()->setVolumeDescriptor(cube(8, 3.0), false);
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		ASSERT_EQ(panel->reconstructionAlgorithm()->status(), Algorithm::Success);
		const QString line = window->statusBar()->currentMessage();
		EXPECT_TRUE(line.startsWith(QString::fromStdString("Compute of " + panel->title() + " finished"))) << line.toStdString();
		EXPECT_TRUE(window->closeAlgorithm(opened->algorithm()));
	}
}
