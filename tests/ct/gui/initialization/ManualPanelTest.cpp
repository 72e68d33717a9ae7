// The manual initialisation panel and its view interaction, driven with QTest events on the off-screen
// shot view; the rotation-centre pick and the host's segment–mesh intersection against plain references.

#include "tests/ct/gui/initialization/InitializationPanelSupport.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ProjectionUtils.h"
#include "ct/gui/registration/XRay2D3DRegistrationManualInitializationController.h"
#include "ct/registration/Gl2D3DRegistration.h"
#include "ct/gui/GlProjectiveObject.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPoint.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/MeshManipulator.h"
#include "host/lib/Mesh.h"
#include "host/lib/MeshProcessing.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QWheelEvent>

#include <random>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::InitializationPanelTest;
using ManualController = XRay2D3DRegistrationManualInitializationController;
using ViewInteractionT = ManualController::ManualInitializationViewInteraction;

namespace
{
	/// An axis-aligned box [lo, hi] as 12 triangles, each face split into n × n squares (2 triangles each).
	std::unique_ptr<Mesh> boxMesh(const Eigen::Vector3f& lo, const Eigen::Vector3f& hi, int n = 1)
	{
		std::vector<Eigen::Vector3f> v;
		std::vector<Eigen::Vector3i> f;
		for (int axis = 0; axis < 3; ++axis)
			for (int side = 0; side < 2; ++side)
			{
				const int u = (axis + 1) % 3, w = (axis + 2) % 3;
				const int base = int(v.size());
				for (int j = 0; j <= n; ++j)
					for (int i = 0; i <= n; ++i)
					{
						Eigen::Vector3f p;
						p[axis] = side ? hi[axis] : lo[axis];
						p[u] = lo[u] + (hi[u] - lo[u]) * float(i) / float(n);
						p[w] = lo[w] + (hi[w] - lo[w]) * float(j) / float(n);
						v.push_back(p);
					}
				for (int j = 0; j < n; ++j)
					for (int i = 0; i < n; ++i)
					{
						const int a = base + j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
						f.emplace_back(a, b, d);
						f.emplace_back(a, d, c);
					}
			}
		return std::make_unique<Mesh>(std::move(v), std::move(f));
	}

	/// Plain reference: the first hit of a segment with the triangles, by the plane of each triangle and
	/// an inside test with the signs of three edge cross products.
	std::optional<Eigen::Vector3d> firstHitReference(const Mesh& mesh, const Eigen::Vector3d& s, const Eigen::Vector3d& e)
	{
		std::optional<double> best;
		for (const Eigen::Vector3i& t : mesh.triangles())
		{
			const Eigen::Vector3d a = mesh.vertices()[size_t(t[0])].cast<double>(), b = mesh.vertices()[size_t(t[1])].cast<double>(),
								  c = mesh.vertices()[size_t(t[2])].cast<double>();
			const Eigen::Vector3d n = (b - a).cross(c - a);
			const double denom = n.dot(e - s);
			if (std::abs(denom) < 1e-12)
				continue;
			const double lambda = n.dot(a - s) / denom;
			if (lambda < 0.0 || lambda > 1.0)
				continue;
			const Eigen::Vector3d p = s + lambda * (e - s);
			const double d0 = n.dot((b - a).cross(p - a)), d1 = n.dot((c - b).cross(p - b)), d2 = n.dot((a - c).cross(p - c));
			if (d0 < -1e-9 || d1 < -1e-9 || d2 < -1e-9)
				continue;
			if (!best || lambda < *best)
				best = lambda;
		}
		if (!best)
			return std::nullopt;
		return s + *best * (e - s);
	}

	class ManualPanel : public Suite
	{
	protected:
		void SetUp() override
		{
			Suite::SetUp();
			if (HasFatalFailure())
				return;
			auto owned = std::make_unique<ViewInteractionT>(*view, *registration, *window, 0);
			interaction = owned.get();
			view->addInteraction(std::move(owned), 0);
		}
		std::unique_ptr<ManualController> makePanel()
		{
			return std::make_unique<ManualController>(geometry(), nullptr, *view, *group, *registration->initPointDirection(), *window);
		}
		ConeBeamGeometry& geometry() { return ConeBeamMetadata::get(registration->shotsWithGeom()).geometry(); }
		Eigen::Matrix4d model() { return geometry().modelMatrix(0, registration->numShots()); }
		void drag(Qt::MouseButton button, const QPoint& from, const std::vector<QPoint>& path)
		{
			QTest::mousePress(view, button, {}, from);
			for (const QPoint& p : path)
			{
				QMouseEvent move(QEvent::MouseMove, QPointF(p), view->mapToGlobal(QPointF(p)), Qt::NoButton, button, Qt::NoModifier);
				QApplication::sendEvent(view, &move);
			}
			QTest::mouseRelease(view, button, {}, path.empty() ? from : path.back());
		}
		void wheel(int angle)
		{
			const QPointF at(view->width() / 2.0, view->height() / 2.0);
			QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
			QApplication::sendEvent(view, &event);
		}
		/// Rotation angle (degrees, signed about `axis`) and fixed-point check of M0⁻¹ M'.
		static double angleAbout(const Eigen::Matrix4d& relative, const Eigen::Vector3d& axis)
		{
			const Eigen::AngleAxisd aa(Eigen::Matrix3d(relative.block<3, 3>(0, 0)));
			EXPECT_GT(std::abs(aa.axis().dot(axis.normalized())), 1.0 - 1e-9);
			return aa.angle() * 180.0 / std::numbers::pi * (aa.axis().dot(axis) > 0 ? 1.0 : -1.0);
		}
		ViewInteractionT* interaction = nullptr;
	};
}

// The interaction is inert until the space bar; the space bar toggles it and the centre point.
TEST_F(ManualPanel, SpaceTogglesTheInteractionAndTheCentrePoint)
{
	const Eigen::Matrix4d before = model();
	drag(Qt::LeftButton, QPoint(100, 100), {QPoint(110, 100)});
	EXPECT_EQ(model(), before);
	EXPECT_FALSE(interaction->active());
	QTest::keyClick(view, Qt::Key_Space);
	EXPECT_TRUE(interaction->active());
	EXPECT_TRUE(interaction->centerPoint()->visible());
	QTest::keyClick(view, Qt::Key_Space);
	EXPECT_FALSE(interaction->active());
	EXPECT_FALSE(interaction->centerPoint()->visible());
	EXPECT_TRUE(view->glView()->hasObject(interaction->centerProjection()));
}

// Rotation drags: 10 pixels right turn by +2° about the view's y axis through the centre, 10 pixels down
// by −2° about its x axis; two paths to the same end give the same geometry; the wheel moves along the
// viewing ray by D × 0.01875 per notch.
TEST_F(ManualPanel, DragsAndWheel)
{
	QTest::keyClick(view, Qt::Key_Space);
	const Eigen::Vector3d c = interaction->rotationCenter();
	const Eigen::Matrix4d iso0 = geometry().isoMatrix();

	Eigen::Matrix4d M0 = model();
	drag(Qt::LeftButton, QPoint(100, 100), {QPoint(104, 100), QPoint(110, 100)});
	Eigen::Matrix4d relative = M0.inverse() * model();
	const Eigen::Matrix3d L = M0.inverse().block<3, 3>(0, 0);
	EXPECT_NEAR(angleAbout(relative, L.col(1)), 2.0, 1e-9);
	EXPECT_LT(((relative * c.homogeneous()).head<3>() - c).norm(), 1e-9);

	geometry().setIsoMatrix(iso0);
	M0 = model();
	drag(Qt::LeftButton, QPoint(100, 100), {QPoint(100, 110)});
	relative = M0.inverse() * model();
	EXPECT_NEAR(angleAbout(relative, L.col(0)), -2.0, 1e-9);
	EXPECT_LT(((relative * c.homogeneous()).head<3>() - c).norm(), 1e-9);

	// Two paths, same end.
	geometry().setIsoMatrix(iso0);
	drag(Qt::LeftButton, QPoint(100, 100), {QPoint(130, 80), QPoint(90, 140), QPoint(112, 107)});
	const Eigen::Matrix4d pathA = geometry().isoMatrix();
	geometry().setIsoMatrix(iso0);
	drag(Qt::LeftButton, QPoint(100, 100), {QPoint(112, 107)});
	EXPECT_LT((geometry().isoMatrix() - pathA).norm(), 1e-9);

	// One wheel notch.
	geometry().setIsoMatrix(iso0);
	M0 = model();
	const Eigen::Vector2d centreBefore = pixelOf(registration->shotsWithGeom(), 0, c);
	wheel(120);
	relative = M0.inverse() * model();
	const double D = CT::Utils::getDetectorScaling(geometry().matrix(0, registration->numShots()), geometry()).second;
	EXPECT_NEAR(D, 1000.0, 1e-6);
	EXPECT_LT((relative.block<3, 3>(0, 0) - Eigen::Matrix3d::Identity()).norm(), 1e-9);
	const Eigen::Vector3d moved = relative.block<3, 1>(0, 3);
	EXPECT_NEAR(moved.norm(), D * 0.01875, 1e-9);
	// Along the ray through the centre: the centre's projection stays where it was.
	const Eigen::Vector2d centreAfter = pixelOf(registration->shotsWithGeom(), 0, c);
	EXPECT_LT((centreAfter - centreBefore).norm(), 1e-6);
}

// The right button: a release without a move opens the context menu, after a drag it does not.
TEST_F(ManualPanel, RightButtonContextMenuOnlyWithoutADrag)
{
	QTest::keyClick(view, Qt::Key_Space);
	drag(Qt::RightButton, QPoint(120, 120), {});
	EXPECT_EQ(interaction->contextMenuRequests(), 1);
	const Eigen::Matrix4d before = model();
	drag(Qt::RightButton, QPoint(120, 120), {QPoint(130, 125)});
	EXPECT_EQ(interaction->contextMenuRequests(), 1);
	// The left button never asks for it.
	drag(Qt::LeftButton, QPoint(120, 120), {});
	EXPECT_EQ(interaction->contextMenuRequests(), 1);
	EXPECT_GT((model() - before).norm(), 1e-6); // the drag translated the volume
}

// A translation drag (right button) moves the rotation centre's projection with the pointer: by the drag in
// view pixels, converted to image pixels by the view's scale.
TEST_F(ManualPanel, TranslationDragFollowsThePointer)
{
	SharedImageSet& s = registration->shotsWithGeom();
	showShot(0);
	QTest::keyClick(view, Qt::Key_Space);
	const Eigen::Vector3d c = interaction->rotationCenter();
	const Eigen::Vector2d before = pixelOf(s, 0, c);
	drag(Qt::RightButton, QPoint(120, 120), {QPoint(125, 122), QPoint(132, 126)});
	// The volume's point c is now drawn here.
	const Eigen::Vector2d after = pixelOf(s, 0, c);
	// View pixels per image pixel of the shown shot.
	const Eigen::Vector3d a = pixelToWorld(s, 0, Eigen::Vector2d(0, 0)), b = pixelToWorld(s, 0, Eigen::Vector2d(1, 0));
	const double perPixel = (Eigen::Vector2d(widgetOf(b).x(), 0) - Eigen::Vector2d(widgetOf(a).x(), 0)).norm();
	ASSERT_NEAR(perPixel, 4.0, 1e-9); // 256 view pixels show the 64 pixels of the shot
	const Eigen::Vector2d expected = before + Eigen::Vector2d(12.0, 6.0) / perPixel;
	EXPECT_LT((after - expected).norm(), 1e-6) << "before " << before.transpose() << " after " << after.transpose()
																   << " expected " << expected.transpose();
}

// Panel: Translate and Rotate exclude each other; "Move to center" keeps the rotation; Reset before any
// initialisation takes the level-0 registration's original iso matrix; the destructor cleans the views.
TEST_F(ManualPanel, PanelButtons)
{
	auto panel = makePanel();
	EXPECT_EQ(panel->name(), "Manual");
	EXPECT_EQ(panel->manipulatorMode(), 0);
	QTest::mouseClick(panel->rotateButton(), Qt::LeftButton);
	EXPECT_EQ(panel->manipulatorMode(), 2);
	QTest::mouseClick(panel->translateButton(), Qt::LeftButton);
	EXPECT_EQ(panel->manipulatorMode(), 1);
	EXPECT_FALSE(panel->rotateButton()->isChecked());
	QTest::mouseClick(panel->translateButton(), Qt::LeftButton);
	EXPECT_EQ(panel->manipulatorMode(), 0);

	const Eigen::Matrix4d original = registration->nestedRegAlg(0).origPars()->isoMatrix();
	Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
	moved.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	moved.block<3, 1>(0, 3) = Eigen::Vector3d(12, -7, 30);
	geometry().setIsoMatrix(moved);
	QTest::mouseClick(panel->moveToCenterButton(), Qt::LeftButton);
	const Eigen::Matrix4d centred = geometry().isoMatrix();
	EXPECT_LT((centred.block<3, 3>(0, 0) - moved.block<3, 3>(0, 0)).norm(), 1e-9);
	const Eigen::Matrix4d placement = centred.inverse();
	EXPECT_LT((placement.col(3).head(3)).norm(), 1e-9); // the volume sits at the origin
	QTest::mouseClick(panel->resetButton(), Qt::LeftButton);
	EXPECT_LT((geometry().isoMatrix() - original).norm(), 1e-9);

	// The manipulator shows only while the panel's annotations are shown.
	panel->setAnnotationsVisible(false);
	EXPECT_FALSE(panel->meshManipulator()->visible());
	panel->setAnnotationsVisible(true);
	EXPECT_TRUE(panel->meshManipulator()->visible());
	// The wrapper: its matrix is the inverse of the iso matrix, and setting it moves the geometry.
	EXPECT_LT((panel->geometryWrapper().matrix() * geometry().isoMatrix() - Eigen::Matrix4d::Identity()).norm(), 1e-9);
	int changes = 0;
	SignalReceiver receiver;
	registration->signalGeometryChanged.connect(&receiver, [&] { ++changes; });
	panel->geometryWrapper().setMatrix(moved.inverse());
	EXPECT_LT((geometry().isoMatrix() - moved).norm(), 1e-9);
	EXPECT_EQ(changes, 1);
	// Dragging the centre point moves the registration's rotation centre.
	auto* centre = panel->rotationCenterPoint();
	centre->object()->setPoint(Eigen::Vector3d(4, -6, 9));
	ManipulatorEvent moveEvent;
	panel->onManipulatorEvent(centre->InteractiveObject::manipulator(), &moveEvent);
	EXPECT_LT((registration->rotationCenter() - Eigen::Vector3d(4, -6, 9)).norm(), 1e-6);
	ManipulatorEvent stateOnly;
	stateOnly.code = 8;
	centre->object()->setPoint(Eigen::Vector3d(0, 0, 0));
	panel->onManipulatorEvent(centre->InteractiveObject::manipulator(), &stateOnly);
	EXPECT_LT((registration->rotationCenter() - Eigen::Vector3d(4, -6, 9)).norm(), 1e-6);

	QTest::mouseClick(panel->showRotationCenterButton(), Qt::LeftButton);
	EXPECT_TRUE(panel->rotationCenterPoint()->visible());
	EXPECT_LT((panel->rotationCenterPoint()->object()->points().front() - registration->rotationCenter()).norm(), 1e-9);
	panel.reset();
	for (GUI::View* v : group->views())
		EXPECT_TRUE(v->glView()->objects().empty());
}

// The pick: with no mesh the ray through the bright voxel picks that voxel, at the first sample inside it
// (sampled over the whole segment, start to end); a double click in the view does the same; with a cube
// mesh of the volume it picks the ray's entry point into the cube; the intersection agrees with a plain
// loop over the triangles on random segments.
TEST_F(ManualPanel, PickRotationCentre)
{
	SharedImageSet& s = registration->shotsWithGeom();
	const SharedImage* vol = registration->volumes().get(0);
	const Eigen::Vector3d bright = (vol->pixelToWorldMatrix() * Eigen::Vector4d(kBright.x(), kBright.y(), kBright.z(), 1.0)).head<3>();
	const auto tex = CT::Utils::project(s, 0, {bright}, ImageMath::CoordinateType::Texture);
	ASSERT_EQ(tex.size(), 1u);
	const auto rays = CT::Utils::backproject(s, 0, {tex[0]}, ImageMath::CoordinateType::Texture);
	ASSERT_EQ(rays.size(), 1u);
	const Eigen::Vector3d picked = interaction->pickRotationCenter(rays[0]);
	// Reference: the first of the 101 samples that falls into the bright voxel.
	std::optional<Eigen::Vector3d> expected;
	for (int i = 0; i <= 100 && !expected; ++i)
	{
		const Eigen::Vector3d p = rays[0].start() + (i / 100.0) * (rays[0].end() - rays[0].start());
		const Eigen::Vector4d q = vol->worldToPixelMatrix() * p.homogeneous();
		if (int(std::trunc(q.x())) == kBright.x() && int(std::trunc(q.y())) == kBright.y() && int(std::trunc(q.z())) == kBright.z() &&
			q.x() >= 0 && q.y() >= 0 && q.z() >= 0)
			expected = p;
	}
	ASSERT_TRUE(expected.has_value()) << "the ray's samples miss the bright voxel";
	EXPECT_LT((picked - *expected).norm(), 1e-12);

	// Through the view: a double click where the bright voxel projects.
	QTest::keyClick(view, Qt::Key_Space);
	showShot(0);
	QTest::mouseDClick(view, Qt::LeftButton, {}, widgetOf(pixelToWorld(s, 0, pixelOf(s, 0, bright))));
	const Eigen::Vector4d q = vol->worldToPixelMatrix() * interaction->rotationCenter().homogeneous();
	EXPECT_EQ(Eigen::Vector3i(int(q.x()), int(q.y()), int(q.z())), kBright);

	// A cube mesh of the volume: the entry point of the ray into the cube (slab method).
	auto cube = boxMesh(Eigen::Vector3f(-20, -24, -16), Eigen::Vector3f(20, 16, 24));
	auto* glMesh = static_cast<GlMesh*>(window->annotationModel()->add(registration->volumesIn(), std::make_unique<GlMesh>(cube.get())));
	ASSERT_NE(glMesh, nullptr);
	const Eigen::Vector3d a = rays[0].start(), d = rays[0].direction();
	double tEnter = 0.0;
	const Eigen::Vector3d lo(-20, -24, -16), hi(20, 16, 24);
	for (int k = 0; k < 3; ++k)
		tEnter = std::max(tEnter, std::min((lo[k] - a[k]) / d[k], (hi[k] - a[k]) / d[k]));
	const Eigen::Vector3d entry = a + tEnter * d;
	EXPECT_LT((interaction->pickRotationCenter(rays[0]) - entry).norm(), 1e-9);
	window->annotationModel()->remove(glMesh);

	// The intersection against the plain loop, on random segments through a finely split box.
	auto fine = boxMesh(Eigen::Vector3f(-30, -10, -20), Eigen::Vector3f(25, 35, 15), 4);
	std::mt19937 rng(7);
	std::uniform_real_distribution<double> u(-60.0, 60.0);
	int hits = 0;
	for (int i = 0; i < 120; ++i)
	{
		const Eigen::Vector3d s0{u(rng), u(rng), u(rng)}, s1{u(rng), u(rng), u(rng)};
		const auto got = MeshProcessing::Geometry::intersection(*fine, Geometry::LineSegment(s0, s1));
		const auto reference = firstHitReference(*fine, s0, s1);
		ASSERT_EQ(got.size(), reference ? 1u : 0u) << i;
		if (reference)
		{
			++hits;
			EXPECT_LT((got[0] - *reference).norm(), 1e-9) << i;
		}
	}
	EXPECT_GT(hits, 20);
	EXPECT_LT(hits, 120);
}

// Ctrl with the left button turns the volume in the image plane about the rotation centre's projection by
// the angle the pointer swept around it.
TEST_F(ManualPanel, InPlaneRotationFollowsThePointer)
{
	SharedImageSet& s = registration->shotsWithGeom();
	showShot(0);
	QTest::keyClick(view, Qt::Key_Space);
	const Eigen::Vector3d c = interaction->rotationCenter();
	const Eigen::Vector3d other = c + Eigen::Vector3d(20.0, 0.0, 15.0); // off the central ray of shot 0
	const Eigen::Vector2d c0 = pixelOf(s, 0, c), o0 = pixelOf(s, 0, other);
	ASSERT_GT((o0 - c0).norm(), 3.0);
	const QPoint f = widgetOf(pixelToWorld(s, 0, c0));
	QTest::mousePress(view, Qt::LeftButton, Qt::ControlModifier, f + QPoint(40, 0));
	QMouseEvent move(QEvent::MouseMove, QPointF(f + QPoint(0, 40)), view->mapToGlobal(QPointF(f + QPoint(0, 40))), Qt::NoButton,
					 Qt::LeftButton, Qt::ControlModifier);
	QApplication::sendEvent(view, &move);
	QTest::mouseRelease(view, Qt::LeftButton, Qt::ControlModifier, f + QPoint(0, 40));
	const Eigen::Vector2d c1 = pixelOf(s, 0, c), o1 = pixelOf(s, 0, other);
	EXPECT_LT((c1 - c0).norm(), 1e-6);
	const Eigen::Vector2d before = o0 - c0, after = o1 - c1;
	const double angle = std::atan2(before.x() * after.y() - before.y() * after.x(), before.dot(after)) * 180.0 / std::numbers::pi;
	// The pointer went a quarter turn clockwise on the screen (image rows down): so does the volume's image.
	EXPECT_NEAR(angle, 90.0, 0.5);
}

// A double click where no ray can be back-projected (a broken geometry): the message, nothing changes.
TEST_F(ManualPanel, DoubleClickWithoutARay)
{
	QTest::keyClick(view, Qt::Key_Space);
	const Eigen::Vector3d before = interaction->rotationCenter();
	geometry().m_pars[ConeBeamGeometry::SourceDetDistance] = std::numeric_limits<double>::quiet_NaN();
	LogCapture log;
	QTest::mouseDClick(view, Qt::LeftButton, {}, QPoint(128, 128));
	EXPECT_EQ(log.count(4, "", "Failed to backproject point"), 1);
	EXPECT_EQ(interaction->rotationCenter(), before);
	// A wheel notch cannot find the ray through the centre either: nothing moves.
	const Eigen::Matrix4d iso = geometry().isoMatrix();
	wheel(120);
	EXPECT_EQ(geometry().isoMatrix(), iso);
}
