// User interaction in views on Qt's off-screen platform: real QTest mouse and key events and QWheelEvents
// reach the manipulators of interactive objects and the view's interactions; positions are checked against
// hand-computed unprojections of the views' known cameras.

#include "host/gl/GlBox.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/BoxAnnotationManipulator.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/Interaction3D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/MeshManipulator.h"
#include "host/gui/PointBasedAnnotationManipulator.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>
#include <numbers>

using namespace Ostrelan;

namespace
{
	/// Records every notification it hears.
	class RecordingListener : public ManipulatorListener
	{
	public:
		struct Heard
		{
			int code;
			int index;
			Eigen::Vector3d position;
			int mode;
		};
		std::vector<Heard> heard;
		void onManipulatorEvent(Manipulator* m, void* data) override
		{
			const auto* e = static_cast<const ManipulatorEvent*>(data);
			heard.push_back({e->code, e->index, e->position, m->interactionMode()});
		}
	};

	/// A 100×80 slice view of the plane z = 0 at 1 pixel per millimetre: the world point of widget pixel
	/// (x, y) is (x + 0.5 − 50, 40 − (80 − y − 0.5), 0) = (x − 49.5, y − 39.5, 0) (slice y runs down).
	std::unique_ptr<InteractiveView> sliceView(const Eigen::Matrix4d& pose = Eigen::Matrix4d::Identity())
	{
		auto glView = std::make_unique<GlSliceView>();
		glView->slice().slice().pose = pose;
		glView->slice().slice().sizes = Eigen::Vector2d(50, 40);
		auto view = std::make_unique<InteractiveView>(std::move(glView));
		view->resize(100, 80);
		view->show();
		EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
		return view;
	}

	Eigen::Vector3d worldOf(int x, int y) { return {x - 49.5, y - 39.5, 0.0}; }
}

TEST(Interaction, PointIsPlacedDraggedAndDeletedWithRealEvents)
{
	auto view = sliceView();
	auto* point = new GlPoint();
	auto interactive = std::make_unique<Interactive<GlPoint, PointBasedAnnotationManipulator>>(
		point, std::make_unique<PointBasedAnnotationManipulator>(point), true);
	auto* manipulator = interactive->manipulator();
	ASSERT_NE(manipulator, nullptr);
	view->glView()->addObject(interactive.get());
	RecordingListener a, b;
	manipulator->addListener(&a);
	manipulator->addListener(&b);
	manipulator->addListener(&a); // a second registration changes nothing
	int placedSignals = 0;
	Eigen::Vector3d placedAt = Eigen::Vector3d::Constant(NAN);
	SignalReceiver receiver;
	manipulator->signalPointPlaced.connect(&receiver, [&](int, Eigen::Vector3d p) {
		++placedSignals;
		placedAt = p;
	});
	manipulator->interactionMask = (1 << 25) - 1;
	manipulator->setInteractionMode(1, false);

	QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(30, 20));
	ASSERT_EQ(point->points().size(), 1u);
	EXPECT_LT((point->points()[0] - worldOf(30, 20)).norm(), 1e-9) << point->points()[0].transpose();
	EXPECT_LT((placedAt - worldOf(30, 20)).norm(), 1e-9);
	EXPECT_EQ(placedSignals, 1);
	ASSERT_EQ(a.heard.size(), 1u);
	ASSERT_EQ(b.heard.size(), 1u);
	EXPECT_EQ(a.heard[0].code, 0);
	EXPECT_EQ(manipulator->interactionMode(), 0) << "one point placed: the point is editable";

	// Drag by (7, 5) pixels: the point moves by the unprojected offset (7, 5, 0) mm.
	a.heard.clear();
	QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(30, 20));
	QTest::mouseMove(view.get(), QPoint(37, 25));
	QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(37, 25));
	EXPECT_LT((point->points()[0] - (worldOf(30, 20) + Eigen::Vector3d(7, 5, 0))).norm(), 1e-9);
	ASSERT_GE(a.heard.size(), 3u);
	EXPECT_EQ(a.heard.front().code, 2);
	EXPECT_EQ(a.heard[1].code, 0);
	EXPECT_EQ(a.heard.back().code, 3);
	EXPECT_EQ(placedSignals, 1) << "dragging places nothing";

	// A press away from the point is not taken and leaves it.
	const Eigen::Vector3d before = point->points()[0];
	QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(80, 70));
	EXPECT_EQ(point->points()[0], before);

	// Select it, then Delete: "deleted" is code 0 in interaction mode 2.
	QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(37, 25));
	a.heard.clear();
	QTest::keyClick(view.get(), Qt::Key_Delete);
	ASSERT_EQ(a.heard.size(), 1u);
	EXPECT_EQ(a.heard[0].code, 0);
	EXPECT_EQ(a.heard[0].mode, 2);
	// Off: further presses are not taken.
	a.heard.clear();
	QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(37, 25));
	EXPECT_TRUE(a.heard.empty());
	view->glView()->removeObject(interactive.get());
}

TEST(Interaction, DestroyedListenersAndObjectsAreLeftAlone)
{
	auto view = sliceView();
	auto* point = new GlPoint();
	// The interactive object does not own the point; the point is deleted under it.
	auto interactive = std::make_unique<Interactive<GlPoint, PointBasedAnnotationManipulator>>(
		point, std::make_unique<PointBasedAnnotationManipulator>(point), false);
	auto* manipulator = interactive->manipulator();
	view->glView()->addObject(interactive.get());
	RecordingListener kept;
	{
		RecordingListener gone;
		manipulator->addListener(&gone);
		manipulator->addListener(&kept);
		EXPECT_EQ(manipulator->listenerCount(), 2);
	}
	EXPECT_EQ(manipulator->listenerCount(), 1);
	manipulator->setInteractionMode(1, false);
	QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
	EXPECT_EQ(kept.heard.size(), 1u); // the destroyed listener was not called (ASan would see it)

	delete point;
	EXPECT_EQ(interactive->object(), nullptr);
	EXPECT_EQ(manipulator->object(), nullptr);
	kept.heard.clear();
	manipulator->setInteractionMode(1, false);
	QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
	QTest::keyClick(view.get(), Qt::Key_Delete);
	EXPECT_TRUE(kept.heard.empty());
	if (GL::hasCurrentContext())
	{
		EXPECT_FALSE(view->renderImage().isNull()); // draws without the object
	}
	view->glView()->removeObject(interactive.get());

	// A manipulator destroyed before its listener: the listener's destructor has nothing to do.
	RecordingListener later;
	{
		GlPoint p2;
		PointBasedAnnotationManipulator m2(&p2);
		m2.addListener(&later);
	}
}

TEST(Interaction, BoxCentreDragMovesTheBoxOnceAMoveAndAxesFollowTheView)
{
	auto view = sliceView();
	auto* box = new GlBox(Eigen::Vector3d::Zero(), Eigen::Vector3d(20, 20, 20));
	auto interactive = std::make_unique<Interactive<GlBox, BoxAnnotationManipulator>>(
		box, std::make_unique<BoxAnnotationManipulator>(box), true);
	auto* manipulator = interactive->manipulator();
	manipulator->setAdjustToViewAxis(false);
	view->glView()->addObject(interactive.get());
	int changes = 0;
	SignalReceiver receiver;
	box->signalChanged.connect(&receiver, [&]() { ++changes; });
	// Pixel (49, 39) is half a millimetre from the centre: the centre handle.
	QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(49, 39));
	EXPECT_EQ(manipulator->draggedHandle(), 0);
	QTest::mouseMove(view.get(), QPoint(59, 33));
	EXPECT_EQ(changes, 1);
	EXPECT_LT((box->centre() - Eigen::Vector3d(10, -6, 0)).norm(), 1e-9) << box->centre().transpose();
	QTest::mouseMove(view.get(), QPoint(52, 45));
	EXPECT_EQ(changes, 2);
	EXPECT_LT((box->centre() - Eigen::Vector3d(3, 6, 0)).norm(), 1e-9);
	QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(52, 45));
	EXPECT_EQ(box->size(), Eigen::Vector3d(20, 20, 20));

	// The +x face handle at x = 3 + 10 (widget 62.5 → pixel 62): dragging it 5 pixels right widens the box by
	// 5 mm and moves the centre by half of that.
	QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(62, 45));
	EXPECT_EQ(manipulator->draggedHandle(), 1);
	QTest::mouseMove(view.get(), QPoint(67, 45));
	QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(67, 45));
	EXPECT_NEAR(box->size().x(), 25.0, 1e-9);
	EXPECT_NEAR(box->centre().x(), 5.5, 1e-9);
	view->glView()->removeObject(interactive.get());

	// A slice turned by 30° about z: with adjustment the box takes the view's axes when a drag starts.
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(std::numbers::pi / 6, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 3>(0, 0) = turn;
	auto turned = sliceView(pose);
	auto* box2 = new GlBox(Eigen::Vector3d::Zero(), Eigen::Vector3d(20, 20, 20));
	Interactive<GlBox, BoxAnnotationManipulator> interactive2(box2, std::make_unique<BoxAnnotationManipulator>(box2), true);
	interactive2.manipulator()->setAdjustToViewAxis(true);
	turned->glView()->addObject(&interactive2);
	QTest::mousePress(turned.get(), Qt::LeftButton, Qt::NoModifier, QPoint(49, 39));
	QTest::mouseRelease(turned.get(), Qt::LeftButton, Qt::NoModifier, QPoint(49, 39));
	EXPECT_LT((box2->axes() - turn).norm(), 1e-12) << box2->axes();
	turned->glView()->removeObject(&interactive2);

	// Without adjustment the default orientation (columns normalised) is the box's.
	interactive2.manipulator()->setAdjustToViewAxis(false);
	interactive2.manipulator()->setDefaultOrientation(turn * 2.5);
	EXPECT_LT((box2->axes() - turn).norm(), 1e-12);
}

TEST(Interaction, MeshManipulatorTranslatesRotatesOrDoesNothingByMode)
{
	const Mesh mesh({{-5, -5, 0}, {5, -5, 0}, {0, 5, 0}}, {{0, 1, 2}});
	for (int mode : {0, 1, 2})
	{
		SCOPED_TRACE(mode);
		auto view = sliceView();
		GlMesh glMesh(&mesh);
		glMesh.setDrawIn2D(true);
		Interactive<GlMesh, MeshManipulator> interactive(&glMesh, std::make_unique<MeshManipulator>(&glMesh, mode), false);
		view->glView()->addObject(&interactive);
		RecordingListener listener;
		interactive.manipulator()->addListener(&listener);
		// Centre of the bounds (0, 0, 0) at pixel (49.5, 39.5); drag by (10, 0) pixels.
		QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 40));
		QTest::mouseMove(view.get(), QPoint(60, 40));
		QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 40));
		const Eigen::Matrix4d m = glMesh.matrix();
		if (mode == 0)
		{
			Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
			expected(0, 3) = 10.0;
			EXPECT_LT((m - expected).norm(), 1e-9) << m;
		}
		else if (mode == 1)
		{
			// A drag to the right turns about the screen's up axis, which is world −y in this view (slice y
			// runs down): 0.5° per pixel, about the centre (0, 0, 0).
			const Eigen::Matrix3d r = Eigen::AngleAxisd(5.0 * std::numbers::pi / 180.0, -Eigen::Vector3d::UnitY()).toRotationMatrix();
			EXPECT_LT((m.block<3, 3>(0, 0) - r).norm(), 1e-9) << m;
			EXPECT_LT(m.col(3).head<3>().norm(), 1e-9);
		}
		else
		{
			EXPECT_EQ(m, Eigen::Matrix4d::Identity());
			EXPECT_TRUE(listener.heard.empty());
		}
		view->glView()->removeObject(&interactive);
	}
}

TEST(Interaction, Interaction3DTurnsZoomsAndResetsTheCamera)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	auto glView = std::make_unique<GlVolumeView>();
	GlVolumeView* volumeView = glView.get();
	GlBox box(Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(20, 30, 40));
	volumeView->addObject(&box);
	volumeView->lookAt(box.bounds());
	InteractiveView view(std::move(glView));
	view.resize(64, 64);
	view.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
	auto interaction = std::make_unique<Interaction3D>(&view);
	Interaction3D* i3d = interaction.get();
	i3d->setSensitivity(0.4, 0.1, 1.0);
	view.setInteractions({});
	view.addInteraction(std::move(interaction), -1);
	ASSERT_EQ(view.interactions().size(), 1u);

	const Eigen::Matrix4d m0 = volumeView->matrix();
	const QImage first = view.renderImage().copy();
	// A drag of 10 pixels to the right turns the camera by −4° about its own y axis, about the box centre.
	QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
	QTest::mouseMove(&view, QPoint(40, 30));
	QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(40, 30));
	const Eigen::Vector3d c(10, 0, 0);
	const Eigen::Matrix3d r = Eigen::AngleAxisd(-4.0 * std::numbers::pi / 180.0, m0.block<3, 1>(0, 1)).toRotationMatrix();
	Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
	turn.block<3, 3>(0, 0) = r;
	turn.block<3, 1>(0, 3) = c - r * c;
	EXPECT_LT((volumeView->matrix() - turn * m0).norm(), 1e-9);
	// The box turned against the camera: its corner moved on the screen.
	const QImage turned = view.renderImage().copy();
	EXPECT_NE(turned, first);

	// One wheel notch (15°): the camera comes towards the centre by the factor 0.9.
	const Eigen::Matrix4d beforeWheel = volumeView->matrix();
	QWheelEvent wheel(QPointF(32, 32), view.mapToGlobal(QPointF(32, 32)), QPoint(), QPoint(0, 120), Qt::NoButton,
		Qt::NoModifier, Qt::NoScrollPhase, false);
	QCoreApplication::sendEvent(&view, &wheel);
	const Eigen::Vector3d expectedPosition = c + (beforeWheel.block<3, 1>(0, 3) - c) * 0.9;
	const Eigen::Matrix4d afterWheel = volumeView->matrix();
	const Eigen::Vector3d position = afterWheel.col(3).head<3>();
	EXPECT_LT((position - expectedPosition).norm(), 1e-9);
	const Eigen::Matrix3d rotationBefore = beforeWheel.topLeftCorner<3, 3>(), rotationAfter = afterWheel.topLeftCorner<3, 3>();
	EXPECT_EQ(rotationAfter, rotationBefore);

	// Reset gives back the first matrix and the first picture, pixel for pixel.
	i3d->reset(true);
	EXPECT_EQ(volumeView->matrix(), m0);
	EXPECT_EQ(view.renderImage(), first);

	// A right click without a drag opens the context menu with "Reset view".
	QTest::mouseClick(&view, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
	const auto menus = view.findChildren<QMenu*>();
	ASSERT_EQ(menus.size(), 1);
	ASSERT_EQ(menus[0]->actions().size(), 1);
	EXPECT_EQ(menus[0]->actions()[0]->text(), "Reset view");
	menus[0]->close();

	// setRotation then setTranslation: the view matrix is [R | t] exactly.
	const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	const Eigen::Vector3d t(1.5, -2.25, 300);
	i3d->setRotation(R);
	i3d->setTranslation(t);
	Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
	expected.block<3, 3>(0, 0) = R;
	expected.block<3, 1>(0, 3) = t;
	EXPECT_EQ(volumeView->matrix(), expected);
	volumeView->removeObject(&box);
}

TEST(Interaction, AnnotationModelListsOwnsAndDropsWithTheData)
{
	AnnotationModel model;
	auto data = std::make_unique<SharedImageSet>();
	auto other = std::make_unique<SharedImageSet>();
	GlObject* a = model.add(data.get(), std::make_unique<GlPoint>());
	auto hidden = std::make_unique<GlBox>();
	hidden->setVisible(false);
	GlObject* b = model.add(data.get(), std::move(hidden));
	EXPECT_EQ(model.add(nullptr, std::make_unique<GlPoint>()), nullptr);
	model.add(other.get(), std::make_unique<GlPoint>());
	EXPECT_EQ(model.getAnnotations(data.get(), true), (std::vector<GlObject*>{a, b}));
	EXPECT_EQ(model.getAnnotations(data.get(), false), (std::vector<GlObject*>{a}));
	EXPECT_EQ(model.dataOf(b), data.get());

	EXPECT_NE(dynamic_cast<PointBasedAnnotationManipulator*>(AnnotationModel::createDefaultManipulator(a).get()), nullptr);
	EXPECT_NE(dynamic_cast<BoxAnnotationManipulator*>(AnnotationModel::createDefaultManipulator(b).get()), nullptr);
	const Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
	GlMesh glMesh(&mesh);
	EXPECT_NE(dynamic_cast<MeshManipulator*>(AnnotationModel::createDefaultManipulator(&glMesh).get()), nullptr);
	GlVolumeView notAnObject;
	(void)notAnObject;

	int removed = 0;
	SignalReceiver receiver;
	model.signalAboutToBeRemoved.connect(&receiver, [&](GlObject*) { ++removed; });
	EXPECT_TRUE(model.remove(a));
	EXPECT_FALSE(model.remove(a));
	data.reset();
	EXPECT_EQ(removed, 2);
	EXPECT_EQ(model.size(), 1);
}

TEST(Interaction, MainWindowThreeDViewTurnsZoomsAndResets)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	MainWindowBase window;
	window.resize(800, 600);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	auto volume = std::make_unique<SharedImageSet>();
	auto image = TypedImage<float>::create(16, 12, 8);
	for (size_t i = 0; i < image->size(); ++i)
		static_cast<float*>(image->data())[i] = float(i % 5);
	volume->add(std::unique_ptr<MemImage>(std::move(image)));
	volume->setName("volume");
	SharedImageSet* set = volume.get();
	window.dataModel()->add(std::move(volume));
	window.selectData({set});
	window.display()->showMPRViews();
	QApplication::processEvents();
	GUI::View* view = window.display()->viewGroup(0)->view(3);
	ASSERT_NE(view, nullptr);
	ASSERT_GT(view->width(), 40);
	Interaction3D* i3d = nullptr;
	for (Interaction* i : view->interactions())
		if ((i3d = dynamic_cast<Interaction3D*>(i)))
			break;
	ASSERT_NE(i3d, nullptr) << "the 3-D view of a view group turns with the mouse";
	auto* volumeView = static_cast<GlVolumeView*>(view->glView());
	const Eigen::Vector3d centre = volumeView->sceneBounds().center();
	const Eigen::Matrix4d m0 = volumeView->matrix();
	const QImage first = view->renderImage().copy();
	const double degreesPerPixel = i3d->sensitivity()[0];

	const QPoint start(view->width() / 2, view->height() / 2);
	QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, start);
	QTest::mouseMove(view, start + QPoint(12, 0));
	QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, start + QPoint(12, 0));
	// The box turned by 12 pixels × sensitivity about the camera's up axis through the scene centre.
	const Eigen::Matrix3d r = Eigen::AngleAxisd(-12 * degreesPerPixel * std::numbers::pi / 180.0, m0.block<3, 1>(0, 1)).toRotationMatrix();
	Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
	turn.block<3, 3>(0, 0) = r;
	turn.block<3, 1>(0, 3) = centre - r * centre;
	EXPECT_LT((volumeView->matrix() - turn * m0).norm(), 1e-9);
	EXPECT_NE(view->renderImage(), first);

	const Eigen::Matrix4d beforeWheel = volumeView->matrix();
	QWheelEvent wheel(QPointF(start), view->mapToGlobal(QPointF(start)), QPoint(), QPoint(0, -120), Qt::NoButton,
		Qt::NoModifier, Qt::NoScrollPhase, false);
	QCoreApplication::sendEvent(view, &wheel);
	const Eigen::Vector3d expected = centre + (beforeWheel.col(3).head<3>() - centre) / 0.9;
	const Eigen::Vector3d position = volumeView->matrix().col(3).head<3>();
	EXPECT_LT((position - expected).norm(), 1e-9) << "a notch back moves the camera away";

	i3d->reset(true);
	EXPECT_EQ(volumeView->matrix(), m0);
	EXPECT_EQ(view->renderImage(), first);
}

TEST(Interaction, MainWindowPlacesAPointAnnotationAndDeleteRemovesIt)
{
	MainWindowBase window;
	window.resize(800, 600);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	EXPECT_EQ(window.addPointAnnotation(), nullptr) << "nothing selected";
	auto volume = std::make_unique<SharedImageSet>();
	volume->add(std::unique_ptr<MemImage>(TypedImage<float>::create(16, 12, 8)));
	volume->setName("volume");
	SharedImageSet* set = volume.get();
	window.dataModel()->add(std::move(volume));
	window.selectData({set});
	window.display()->showMPRViews();
	QApplication::processEvents();
	GlObject* annotation = window.addPointAnnotation();
	ASSERT_NE(annotation, nullptr);
	EXPECT_EQ(window.annotationModel()->getAnnotations(set, true), (std::vector<GlObject*>{annotation}));
	GUI::View* axial = window.display()->viewGroup(0)->view(0);
	ASSERT_TRUE(axial->glView()->hasObject(annotation));
	const QPoint click(axial->width() / 2 + 5, axial->height() / 2 - 3);
	QTest::mouseClick(axial, Qt::LeftButton, Qt::NoModifier, click);
	auto* point = dynamic_cast<InteractiveObject*>(annotation)->object();
	const auto& points = static_cast<GlPoint*>(point)->points();
	ASSERT_EQ(points.size(), 1u);
	// The placed point projects back onto the clicked pixel's centre in that view.
	axial->glView()->updateViewState();
	const Eigen::Vector3d w = axial->glView()->viewState().project(points[0]);
	const double r = axial->devicePixelRatioF();
	EXPECT_NEAR(w.x(), (click.x() + 0.5) * r, 1e-6);
	EXPECT_NEAR(w.y(), axial->height() * r - (click.y() + 0.5) * r, 1e-6);
	// Delete: the annotation leaves the model and the views.
	QTest::keyClick(axial, Qt::Key_Delete);
	QApplication::processEvents();
	EXPECT_TRUE(window.annotationModel()->getAnnotations(set, true).empty());
	EXPECT_FALSE(axial->glView()->hasObject(annotation));
}

namespace
{
	/// Where a world point lies in the view's window (device pixels, origin bottom left).
	Eigen::Vector2d projected(GUI::View* view, const Eigen::Vector3d& world)
	{
		view->glView()->updateViewState();
		return view->glView()->viewState().project(world).head<2>();
	}

	enum class Dot
	{
		Unselected, ///< the annotation's yellow
		Any         ///< yellow, or white for the selected point
	};

	/// Whether the view's picture on screen holds a point's dot within two pixels of where the world point
	/// projects (the dot is five pixels wide, nine for the selected point).
	bool showsDotAt(GUI::View* view, const Eigen::Vector3d& world, Dot dot)
	{
		const Eigen::Vector2d w = projected(view, world);
		const QImage shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
		const double r = view->devicePixelRatioF();
		const int x = int(std::floor(w.x() / r)), y = int(std::floor((view->height() * r - w.y()) / r));
		for (int dy = -2; dy <= 2; ++dy)
			for (int dx = -2; dx <= 2; ++dx)
			{
				if (!shot.valid(x + dx, y + dy))
					continue;
				const QColor c = shot.pixelColor(x + dx, y + dy);
				if (c.red() > 200 && c.green() > 200 && (c.blue() < 80 || (dot == Dot::Any && c.blue() > 200)))
					return true;
			}
		return false;
	}

	/// Whether every view shows the point at `now` and none shows one at `before` where that lies apart from it
	/// on the screen (a move along a view's depth does not show in that view).
	bool everyViewShowsItMoved(const std::vector<GUI::View*>& views, const Eigen::Vector3d& now, const Eigen::Vector3d& before)
	{
		return std::all_of(views.begin(), views.end(), [&](GUI::View* v) {
			const bool apart = (projected(v, now) - projected(v, before)).norm() > 8.0 * v->devicePixelRatioF();
			return showsDotAt(v, now, Dot::Any) && (!apart || !showsDotAt(v, before, Dot::Any));
		});
	}
}

// A point placed, then dragged, in one slice view shows where it is in every view of the group. Before, only
// the view clicked in was painted again: the other three kept the marker at the volume's centre that stands
// for the point until it is placed, a point nobody placed.
TEST(Interaction, APlacedPointShowsWhereItIsInEveryView)
{
	MainWindowBase window;
	window.resize(1200, 900);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	auto volume = std::make_unique<SharedImageSet>();
	volume->add(std::unique_ptr<MemImage>(TypedImage<float>::create(16, 12, 8)));
	SharedImageSet* set = volume.get();
	window.dataModel()->add(std::move(volume));
	window.selectData({set});
	window.display()->showMPRViews();
	QApplication::processEvents();
	auto* annotation = dynamic_cast<InteractiveObject*>(window.addPointAnnotation());
	ASSERT_NE(annotation, nullptr);
	const auto& points = static_cast<GlPoint*>(annotation->object())->points();
	ASSERT_EQ(points.size(), 1u);
	const Eigen::Vector3d marker = points[0];
	const std::vector<GUI::View*> views = window.display()->viewGroup(0)->views();
	ASSERT_EQ(views.size(), 4u);
	ASSERT_TRUE(QTest::qWaitFor([&] { return std::all_of(views.begin(), views.end(), [&](GUI::View* v) { return showsDotAt(v, marker, Dot::Unselected); }); },
							   10000))
		<< "the marker to be replaced shows in all four views";

	GUI::View* axial = views[0];
	// Off the centre by about a sixth of the volume's width each way: inside the volume, so that every view
	// shows the point.
	const int step = axial->width() / 6;
	const QPoint at = QPoint(axial->width() / 2, axial->height() / 2) - QPoint(step, step);
	QTest::mouseClick(axial, Qt::LeftButton, Qt::NoModifier, at);
	ASSERT_EQ(points.size(), 1u);
	const Eigen::Vector3d placed = points[0];
	for (GUI::View* v : views)
		ASSERT_GT((projected(v, placed) - projected(v, marker)).norm(), 8.0 * v->devicePixelRatioF())
			<< "the placed point lies apart from the marker in every view";
	EXPECT_TRUE(QTest::qWaitFor([&] { return everyViewShowsItMoved(views, placed, marker); }, 10000))
		<< "placed: the marker is gone from every view";

	// Dragged in the axial view: the other views follow.
	const QPoint to = at + QPoint(2 * step, 2 * step);
	QTest::mousePress(axial, Qt::LeftButton, Qt::NoModifier, at);
	QTest::mouseMove(axial, to);
	QTest::mouseRelease(axial, Qt::LeftButton, Qt::NoModifier, to);
	const Eigen::Vector3d dragged = points[0];
	ASSERT_GT((dragged - placed).norm(), 1.0);
	EXPECT_TRUE(QTest::qWaitFor([&] { return everyViewShowsItMoved(views, dragged, placed); }, 10000))
		<< "dragged: every view shows the point where it is now";
}
