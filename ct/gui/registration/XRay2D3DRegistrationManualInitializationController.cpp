/*
 * Lets the user place a volume against X-ray shots by hand, by changing the iso matrix of a
 * cone-beam geometry. A wrapper presents the inverse of that matrix as a movable object for the
 * mesh manipulator in the 3-D view, while the panel's buttons choose the manipulator's mode or
 * write the matrix directly. In the shot views an interaction turns drags and wheel steps into a
 * new model matrix about its own rotation centre, starting from the matrix saved at the press or
 * wheel step. Each write to the iso matrix is followed by a signal that ends in the algorithm's
 * signalGeometryChanged, which the panel listens to.
 */
#include "ct/gui/registration/XRay2D3DRegistrationManualInitializationController.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/ProjectionUtils.h"
#include "ct/gui/GlProjectiveObject.h"
#include "ct/registration/Gl2D3DRegistration.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationInitialization.h"
#include "host/core/Log.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlView.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/MeshManipulator.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/MemImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/MeshProcessing.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/gui/GuiThread.h"

#include <Eigen/Geometry>
#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <numbers>

namespace Ostrelan::CT
{
	using Controller = XRay2D3DRegistrationManualInitializationController;

	namespace
	{
		// Gives a homogeneous rotation about an axis through the origin. The axis must have unit
		// length, and a caller that wants another pivot has to add the translations around it, as
		// composeModelMatrix does.
		Eigen::Matrix4d rotation(const Eigen::Vector3d& axis, double radians)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 3>(0, 0) = Eigen::AngleAxisd(radians, axis).toRotationMatrix();
			return m;
		}

		constexpr int kAlt = 0x08000000;   // Qt::AltModifier
		constexpr int kShift = 0x02000000; // Qt::ShiftModifier
		constexpr int kCtrl = 0x04000000;  // Qt::ControlModifier
		constexpr int kRightButton = 0x2;  // Qt::RightButton
	}

	// ---- the wrapper -------------------------------------------------------------------------------------

	// The volumes are part of the wrapper's construction; its box is the geometry's, so it keeps none of them.
	Controller::CBGeometryWrapper::CBGeometryWrapper(ConeBeamGeometry& geometry, SharedImageSet& /*volumes*/)
		: m_geometry(geometry)
	{
	}

	// The box holds just the origin, so it has a position but no extent.
	Geometry::AlignedBox Controller::CBGeometryWrapper::bounds() const
	{
		Geometry::AlignedBox box;
		box.extend(Eigen::Vector3d::Zero());
		return box;
	}

	// The manipulator moves the object in the world, while the geometry stores the opposite
	// mapping, hence the inverse here and in matrix(). The matrix passed in must therefore be
	// invertible. The signal is emitted after the write, so that listeners read the new geometry.
	void Controller::CBGeometryWrapper::setMatrix(const Eigen::Matrix4d& m)
	{
		m_geometry.setIsoMatrix(m.inverse());
		signalMatrixSet.emitSignal();
	}

	// Derived from the geometry at each call, so changes that bypass setMatrix(), such as reset()
	// and moveToCenter(), are seen by the manipulator too.
	Eigen::Matrix4d Controller::CBGeometryWrapper::matrix() const
	{
		m_last = m_geometry.isoMatrix().inverse();
		return m_last;
	}

	// ---- the panel ---------------------------------------------------------------------------------------

	Controller::XRay2D3DRegistrationManualInitializationController(ConeBeamGeometry& geometry, QWidget* parent, ImageView2D& view,
																   ViewGroup& viewGroup, XRay2D3DRegistrationInitialization& initialization,
																   MainWindowBase& mainWindow)
		: XRay2D3DRegistrationInitializationController(parent, view, viewGroup, initialization, mainWindow)
		, m_alg(*initialization.regAlg())
		, m_geometry(geometry)
		, m_geometryWrapper(geometry, m_alg.volumes())
	{
		auto* point = new GlPoint(m_alg.rotationCenter());
		point->setColor(Eigen::Vector4f(1.f, 0.f, 0.f, 1.f));
		point->setLabelText(tr("Rotation center").toStdString());
		point->setVisible(false);
		m_rotationCenterPoint = std::make_unique<Interactive<GlPoint, Manipulator>>(point, AnnotationModel::createDefaultManipulator(point), true);
		// Dragging the point reaches onManipulatorEvent() through this registration, which passes
		// the new position to the algorithm.
		if (Manipulator* m = m_rotationCenterPoint->InteractiveObject::manipulator())
			m->addListener(this);

		// Relays moves made with the manipulator to the algorithm's listeners. Code that writes to
		// m_geometry directly does not pass through the wrapper and has to emit
		// signalGeometryChanged itself.
		m_geometryWrapper.signalMatrixSet.connect(this, [this] { m_alg.signalGeometryChanged.emitSignal(); });

		auto meshManipulator = std::make_unique<MeshManipulator>(&m_geometryWrapper, 2);
		// The raw pointer is taken before ownership moves into m_interactiveGeometry. It is valid
		// only as long as that object lives, and setMode() below already needs it.
		m_meshManipulator = meshManipulator.get();
		m_interactiveGeometry = std::make_unique<InteractiveObject>(&m_geometryWrapper, std::move(meshManipulator), false);
		setMode(0);

		auto* layout = new QVBoxLayout(this);
		layout->setSpacing(0);
		layout->setContentsMargins(0, 0, 0, 0);
		auto* tools = new QWidget(this);
		auto* row = new QHBoxLayout(tools);
		auto makeTool = [&](const QString& text, const char* icon) {
			auto* b = new QToolButton(tools);
			b->setText(text);
			b->setToolTip(text);
			b->setIcon(QtHelpers::generateMultiSizeIcon(icon));
			b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
			row->addWidget(b);
			return b;
		};
		m_translateButton = makeTool(tr("Translate"), "MeshTranslate");
		m_translateButton->setCheckable(true);
		m_rotateButton = makeTool(tr("Rotate"), "MeshRotate");
		m_rotateButton->setCheckable(true);
		m_resetButton = makeTool(tr("Reset"), "IconRemove");
		layout->addWidget(tools);
		m_moveToCenterButton = new QPushButton("Move to center", this);
		layout->addWidget(m_moveToCenterButton);
		m_showRotationCenterButton = new QPushButton("Show rotation center", this);
		m_showRotationCenterButton->setCheckable(true);
		layout->addWidget(m_showRotationCenterButton);

		connect(m_resetButton, &QToolButton::clicked, this, [this](bool) { reset(); });
		// The two tool buttons exclude each other by hand, but both may be off, which gives mode
		// 0. Unchecking the other button with setChecked() does not emit clicked, so its handler
		// does not run and overwrite the mode set here.
		connect(m_translateButton, &QToolButton::clicked, this, [this](bool checked) {
			if (checked)
				m_rotateButton->setChecked(false);
			setMode(checked ? 1 : 0);
		});
		connect(m_rotateButton, &QToolButton::clicked, this, [this](bool checked) {
			if (checked)
				m_translateButton->setChecked(false);
			setMode(checked ? 2 : 0);
		});
		connect(m_moveToCenterButton, &QPushButton::clicked, this, [this](bool) { moveToCenter(); });
		connect(m_showRotationCenterButton, &QPushButton::clicked, this, [this](bool checked) { updateRotationCenterPoint(checked); });
		// A run's worker thread may change the geometry: the panel follows on the GUI thread.
		m_alg.signalGeometryChanged.connect(this, [this] {
			GuiThread::call(this, [this] { updateRotationCenterPoint(m_showRotationCenterButton->isChecked()); });
		});

		if (GUI::View* v = m_viewGroup.view(3))
		{
			// The manipulated geometry goes into this one view and not into the whole group.
			// m_in3DView records that it was added, so that the destructor knows to take it out
			// again.
			v->glView()->addObject(m_interactiveGeometry.get());
			m_in3DView = true;
		}
		else
			LOG_ERROR(kCategory, "The view group has no 3-D view: the geometry manipulator is not shown");
		m_viewGroup.addObject(m_rotationCenterPoint.get());
	}

	Controller::~XRay2D3DRegistrationManualInitializationController()
	{
		// The connections go first, so that no signal reaches a half-destroyed panel. The objects
		// are then taken out of the views before they are freed, because the views were given raw
		// pointers to them.
		disconnectAll();
		if (m_in3DView)
			if (GUI::View* v = m_viewGroup.view(3))
				v->glView()->removeObject(m_interactiveGeometry.get());
		m_viewGroup.removeObject(m_interactiveGeometry.get());
		m_viewGroup.removeObject(m_rotationCenterPoint.get());
		m_interactiveGeometry.reset();
		m_rotationCenterPoint.reset();
	}

	void Controller::setMode(int mode)
	{
		m_mode = mode;
		// The panel's modes: 1 translate, 2 rotate, any other rests.
		m_meshManipulator->setInteractionMode(
			mode == 1 ? MeshManipulator::Translate : mode == 2 ? MeshManipulator::Rotate : MeshManipulator::Off, false);
		if (GUI::View* v = m_viewGroup.view(3))
			v->requestUpdate();
	}

	void Controller::setAnnotationsVisible(bool visible) { m_meshManipulator->setVisible(visible); }

	// The position is refreshed even when the point stays hidden, so it is up to date whenever it
	// is shown.
	void Controller::updateRotationCenterPoint(bool show)
	{
		if (!m_rotationCenterPoint)
			return;
		m_rotationCenterPoint->setVisible(show);
		m_rotationCenterPoint->object()->setPoint(m_alg.rotationCenter());
	}

	// The last initialisation result takes precedence over the original parameters of the first
	// nested algorithm, and with neither present nothing changes. Only the iso matrix is copied
	// from the source; the rest of the geometry stays as it is.
	void Controller::reset()
	{
		const auto& saved = m_alg.lastInitializationResult();
		const auto& original = m_alg.nestedRegAlg(0).origPars();
		if (!saved && !original)
			return;
		const ConeBeamGeometry& source = saved ? *saved : *original;
		m_geometry.setIsoMatrix(source.isoMatrix());
		m_alg.signalGeometryChanged.emitSignal();
	}

	// Replaces the translation of the inverse iso matrix by the position of the first volume and
	// keeps its rotation. With that volume at (10, 0, 5), the new iso matrix maps (10, 0, 5) to
	// the origin.
	void Controller::moveToCenter()
	{
		Eigen::Matrix4d X = m_geometry.isoMatrix().inverse();
		X.block<3, 1>(0, 3) = m_alg.volumes().get(0)->matrixToWorld().block<3, 1>(0, 3);
		m_geometry.setIsoMatrix(X.inverse());
		m_alg.signalGeometryChanged.emitSignal();
	}

	// The data must be null or point to a ManipulatorEvent, since the cast is unchecked. Pure
	// state changes are skipped, as is any manipulator other than the rotation centre's.
	void Controller::onManipulatorEvent(Manipulator* manipulator, void* data)
	{
		const auto* event = static_cast<const ManipulatorEvent*>(data);
		if (!event || event->code == Manipulator::StateChanged)
			return;
		if (m_rotationCenterPoint && manipulator == m_rotationCenterPoint->InteractiveObject::manipulator() &&
			!m_rotationCenterPoint->object()->points().empty())
			m_alg.setRotationCenter(m_rotationCenterPoint->object()->points().front());
	}

	// ---- the view interaction ----------------------------------------------------------------------------

	Controller::ManualInitializationViewInteraction::ManualInitializationViewInteraction(InteractiveView& view,
																						 XRay2D3DRegistrationAlgorithm& registration,
																						 MainWindowBase& mainWindow, int which)
		: ViewInteraction(&view)
		, m_which(which)
		, m_viewWidget(view)
		, m_alg(registration)
		, m_mainWindow(mainWindow)
	{
		// This pivot belongs to the interaction alone and starts at the first volume's position. A
		// double click moves it without touching the algorithm's own rotation centre.
		m_rotationCenter = m_alg.volumes().get(0)->matrixToWorld().block<3, 1>(0, 3);
		m_centerPoint = std::make_unique<GlPoint>(m_rotationCenter, 5.f);
		m_centerPoint->setVisible(false);
		m_centerProjection = std::make_unique<GlProjectiveObject>(*m_centerPoint, m_alg.shotsWithGeom());
		m_centerProjection->setWhich(m_which);
		if (m_viewWidget.glView())
			m_viewWidget.glView()->addObject(m_centerProjection.get());
	}

	Controller::ManualInitializationViewInteraction::~ManualInitializationViewInteraction()
	{
		if (m_viewWidget.glView())
			m_viewWidget.glView()->removeObject(m_centerProjection.get());
		// The projective object was built on a reference to the centre point, so it has to go
		// before the point does.
		m_centerProjection.reset();
		m_centerPoint.reset();
	}

	void Controller::ManualInitializationViewInteraction::setWhich(int which)
	{
		m_which = which;
		if (m_centerProjection)
			m_centerProjection->setWhich(which);
	}

	// A negative m_which follows the focused shot: with -1 and focus 2 the result is 2, while 0
	// always means shot 0.
	int Controller::ManualInitializationViewInteraction::shot() const
	{
		return m_which >= 0 ? m_which : m_alg.shotsWithGeom().focus();
	}

	ConeBeamGeometry& Controller::ManualInitializationViewInteraction::geometry() const
	{
		return ConeBeamMetadata::get(m_alg.shotsWithGeom()).geometry();
	}

	// Projects the rotation centre into the shot and back-projects that texture position, giving
	// the shot's ray through the centre. Empty when either step yields nothing, so callers must
	// check it.
	std::optional<Geometry::LineSegment> Controller::ManualInitializationViewInteraction::centreRay() const
	{
		SharedImageSet& shots = m_alg.shotsWithGeom();
		const auto t = Utils::project(shots, shot(), {m_rotationCenter}, ImageMath::CoordinateType::Texture);
		if (t.empty())
			return std::nullopt;
		const auto rays = Utils::backproject(shots, shot(), {t[0]}, ImageMath::CoordinateType::Texture);
		if (rays.empty())
			return std::nullopt;
		return rays[0];
	}

	// Read from right to left, the product moves the centre to the origin, rotates, puts it back
	// with the displacement added and then applies the start matrix. With an axis, only t.z and
	// the x angle count: for centre (10, 0, 0), axis (0, 0, 1) and t.z = 5, the centre goes to
	// (10, 0, 5) before M0, whatever the angle. Without one, the columns of L are the directions
	// that M0 turns into the view's x, y and z axes, so shifts and angles follow the screen. M0
	// must have a pure rotation part, or those columns are not unit axes.
	Eigen::Matrix4d Controller::ManualInitializationViewInteraction::composeModelMatrix(const Eigen::Vector3d& t,
																						const Eigen::Vector3d& anglesDegrees,
																						const std::optional<Eigen::Vector3d>& axis) const
	{
		const Eigen::Matrix4d& M0 = m_startModelMatrix;
		const Eigen::Vector3d& c = m_rotationCenter;
		const Eigen::Vector3d a = anglesDegrees * std::numbers::pi / 180.0;
		if (axis)
			return M0 * Pose::translation(c + t.z() * *axis) * rotation(*axis, a.x()) * Pose::translation(-c);
		const Eigen::Matrix3d L = M0.inverse().block<3, 3>(0, 0);
		return M0 * Pose::translation(c + L * t) * rotation(L.col(2), a.z()) * rotation(L.col(0), a.x()) * rotation(L.col(1), a.y()) *
			   Pose::translation(-c);
	}

	void Controller::ManualInitializationViewInteraction::writeModelMatrix(const Eigen::Matrix4d& modelMatrix)
	{
		// The frame's model-view is its own view part times the iso matrix: this makes the new matrix the shot's.
		ConeBeamGeometry& g = geometry();
		// Both matrices are read before the write. If V is the view part, M = V * I, so I *
		// M.inverse() is the inverse of V, and V times the new iso matrix gives exactly
		// modelMatrix.
		const Eigen::Matrix4d M = g.modelMatrix(shot(), m_alg.numShots());
		const Eigen::Matrix4d I = g.isoMatrix();
		g.setIsoMatrix(I * M.inverse() * modelMatrix);
		m_alg.signalGeometryChanged.emitSignal();
	}

	// The delta is the whole way since the press and is applied to the matrix saved then, not to
	// the current one, so repeated move events do not add up or accumulate rounding errors. False
	// means that the geometry was left unchanged.
	bool Controller::ManualInitializationViewInteraction::applyDrag(ViewEvent& event, const Eigen::Vector2d& delta)
	{
		if (m_pressedButton == 0 || (delta.x() == 0.0 && delta.y() == 0.0))
			return false;
		Eigen::Vector3d t = Eigen::Vector3d::Zero(), angles = Eigen::Vector3d::Zero();
		std::optional<Eigen::Vector3d> axis;
		SharedImageSet& shots = m_alg.shotsWithGeom();
		ConeBeamGeometry& g = geometry();
		const Eigen::Vector2d press(m_pressPos.x(), m_pressPos.y());
		// A horizontal drag turns about the view's y axis and a vertical one about its x axis. At
		// 0.5 degrees per pixel, a delta of (20, -10) gives angles of (5, 10, 0).
		if (matchMappedActions(6))
			angles = Eigen::Vector3d(-m_degreesPerPixel * delta.y(), m_degreesPerPixel * delta.x(), 0.0);
		else if (matchMappedActions(0))
		{
			// The first three entries of the projection's last row point along the viewing
			// direction. They are normalised so that the dot product below is a distance.
			const Eigen::Matrix4d P = g.matrix(shot(), m_alg.numShots());
			Eigen::Vector3d n(P(3, 0), P(3, 1), P(3, 2));
			if (n.norm() > 0.0)
				n.normalize();
			const auto [w, D] = Utils::getDetectorScaling(P, g);
			const auto ray = centreRay();
			if (!ray || D == 0.0)
				return false;
			// The centre's distance from the ray's start along the viewing direction, as a
			// fraction of D. It scales a shift on the detector down to the shift needed at the
			// centre's depth.
			const double depth = (m_rotationCenter - ray->start()).dot(n) / D;
			// The drag in image pixels of the shown shot: both pointer positions unprojected onto the shot's
			// plane (so a zoomed or mirrored view counts as it shows). Image rows run down while the camera's
			// y axis runs up, so the row displacement enters with the opposite sign: the volume follows the
			// pointer.
			const SharedImage* image = shots.get(shot());
			const Eigen::Vector2d moved = imagePixel(event, press + delta) - imagePixel(event, press);
			const double W = double(image->descriptor().width);
			// One image pixel spans w / W on the detector, and the same factor serves for rows.
			// With depth 0.5, w = 400 and W = 1000, a move of 10 pixels to the right shifts the
			// volume by 0.5 * 10 * 400 / 1000 = 2.
			t = Eigen::Vector3d(depth * moved.x() * w / W, -depth * moved.y() * w / W, 0.0);
		}
		else if (m_modifiers & kCtrl)
		{
			const auto ray = centreRay();
			const auto tex = Utils::project(shots, shot(), {m_rotationCenter}, ImageMath::CoordinateType::Texture);
			if (!ray || tex.empty() || ray->length() == 0.0)
				return false;
			// The angle the pointer swept about the centre's projection, measured in the shot's image pixels
			// (rows down), so that a zoomed or mirrored view turns the volume with the pointer.
			const auto px = Utils::project(shots, shot(), {m_rotationCenter}, ImageMath::CoordinateType::Pixel);
			if (px.empty())
				return false;
			const Eigen::Vector2d f = px[0];
			const Eigen::Vector2d gv = imagePixel(event, press) - f, hv = imagePixel(event, press + delta) - f;
			// The arctangent of cross and dot product gives a signed angle. From (10, 0) to (0,
			// 10) it is atan2(100, 0), or 90 degrees, which is clockwise in the image because rows
			// run down. The jump from 180 to -180 degrees does no harm, as both are the same
			// rotation.
			const double phi = std::atan2(gv.x() * hv.y() - gv.y() * hv.x(), gv.x() * hv.x() + gv.y() * hv.y());
			angles = Eigen::Vector3d(phi * 180.0 / std::numbers::pi, 0.0, 0.0);
			axis = (ray->end() - ray->start()).normalized();
		}
		else
			return false;
		writeModelMatrix(composeModelMatrix(t, angles, axis));
		event.accepted = true;
		return true;
	}

	Eigen::Vector2d Controller::ManualInitializationViewInteraction::imagePixel(const ViewEvent& event, const Eigen::Vector2d& widget) const
	{
		const double ratio = m_viewWidget.devicePixelRatioF();
		const double h = m_viewWidget.height() * ratio;
		// Takes the centre of the widget pixel, scales it to device pixels and flips y, since
		// window coordinates run upwards. With ratio 2 and a widget height of 100, the position
		// (10, 20) becomes (21, 159).
		const Eigen::Vector3d win((widget.x() + 0.5) * ratio, h - (widget.y() + 0.5) * ratio, 0.5);
		const Eigen::Vector4d p = m_alg.shotsWithGeom().get(shot())->worldToPixelMatrix() * event.state.unproject(win).homogeneous();
		return p.head<2>() / p.w();
	}

	// Tries the meshes drawn into the shots first, then the meshes of the volumes, and only then
	// the voxels. The first mesh that is hit decides, in the order of the annotation model, even
	// if another one lies nearer.
	Eigen::Vector3d Controller::ManualInitializationViewInteraction::pickRotationCenter(const Geometry::LineSegment& ray) const
	{
		auto meshHit = [&](const GlMesh* mesh) -> std::optional<Eigen::Vector3d> {
			if (!mesh || !mesh->mesh())
				return std::nullopt;
			const auto hits = MeshProcessing::Geometry::intersection(*mesh->mesh(), ray, mesh->matrix());
			// Takes the midpoint of the last two hits as returned, so that the pivot lies between
			// two surfaces and not on one. Of four hits, the third and fourth count.
			if (hits.size() >= 2)
				return 0.5 * (hits[hits.size() - 2] + hits[hits.size() - 1]);
			if (hits.size() == 1)
				return hits[0];
			return std::nullopt;
		};
		if (AnnotationModel* model = m_mainWindow.annotationModel())
		{
			// Meshes drawn into the shots: in this host a projected mesh is a projective object (the projective
			// annotation wraps annotations, which a mesh is not).
			for (GlObject* o : model->getAnnotations(&m_alg.shotsWithGeom(), true))
				if (auto* projective = dynamic_cast<GlProjectiveObject*>(o))
					if (auto hit = meshHit(dynamic_cast<const GlMesh*>(&projective->object())))
						return *hit;
			for (GlObject* o : model->getAnnotations(&m_alg.volumes(), true))
				if (auto hit = meshHit(dynamic_cast<const GlMesh*>(o)))
					return *hit;
		}
		// The brightest voxel sampled along the whole segment, start to end; the first of equal maxima wins.
		const SharedImageSet& volumes = m_alg.volumes();
		// The first volume's position is the fallback, returned when the image has no memory data
		// or no sample falls inside it.
		Eigen::Vector3d result = volumes.get(0)->matrixToWorld().block<3, 1>(0, 3);
		const SharedImage* image = volumes.get(-1);
		const MemImage* mem = image ? image->mem() : nullptr;
		if (!mem)
			return result;
		const ImageDescriptor& d = image->descriptor();
		const Eigen::Matrix4d toPixel = image->worldToPixelMatrix();
		double best = std::numeric_limits<double>::lowest();
		// 101 samples including both ends: a segment of length 1000 is read every 10 units, so a
		// bright spot between two samples can be missed.
		for (int i = 0; i <= 100; ++i)
		{
			const double f = i / 100.0;
			const Eigen::Vector3d p = ray.start() + f * (ray.end() - ray.start());
			const Eigen::Vector4d q = toPixel * p.homogeneous();
			const double qx = std::trunc(q.x() / q.w()), qy = std::trunc(q.y() / q.w()), qz = std::trunc(q.z() / q.w());
			// Written as a negated conjunction so that NaN coordinates, which fail every
			// comparison, are skipped as well.
			if (!(qx >= 0 && qy >= 0 && qz >= 0 && qx < d.width && qy < d.height && qz < d.slices))
				continue;
			// Channels are interleaved and the first one is read. For a single-channel 512 x 512
			// image, voxel (3, 2, 1) has index (1 * 512 + 2) * 512 + 3 = 263171.
			const size_t index = ((size_t(qz) * size_t(d.height) + size_t(qy)) * size_t(d.width) + size_t(qx)) * size_t(d.channels);
			const double value = mem->valueDouble(index);
			if (value > best)
			{
				best = value;
				result = p;
			}
		}
		return result;
	}

	bool Controller::ManualInitializationViewInteraction::handle(ViewEvent& event)
	{
		using Type = ViewEvent::Type;
		// Space switches the interaction on and off but is reported as unhandled. While it is off,
		// no other event has an effect here.
		if (event.type == Type::KeyPress && event.key == Qt::Key_Space)
		{
			m_active = !m_active;
			m_centerPoint->setVisible(m_active);
			return false;
		}
		if (!m_active)
			return false;
		const QPoint pos(event.widget.x(), event.widget.y());
		switch (event.type)
		{
		case Type::Press:
			if (event.modifiers & (kAlt | kShift))
				return false;
			m_pressPos = pos;
			m_pressedButton = event.button;
			// Snapshot on which applyDrag() builds for the whole drag. A second button pressed
			// meanwhile takes a new snapshot and restarts the drag from there.
			m_startModelMatrix = geometry().modelMatrix(shot(), m_alg.numShots());
			event.accepted = true;
			return true;
		case Type::Release:
			if (event.button != m_pressedButton)
				return false;
			// The right button serves both for dragging and for the menu, so the menu opens only
			// if no move has changed the geometry since the press.
			if (m_pressedButton == kRightButton && !m_dragged)
				openContextMenu(pos, QPoint(event.global.x(), event.global.y()), event.modifiers);
			m_pressedButton = 0;
			m_dragged = false;
			event.accepted = true;
			return true;
		case Type::DoubleClick:
		{
			// The depth of 0.5 is arbitrary within the view, since the point only serves to find
			// the texture position from which the shot's ray is back-projected.
			const Eigen::Vector3d world = event.state.unproject(Eigen::Vector3d(event.window.x(), event.window.y(), 0.5));
			SharedImageSet& shots = m_alg.shotsWithGeom();
			const Eigen::Vector4d t = shots.get(shot())->worldToTextureMatrix() * world.homogeneous();
			const auto rays = Utils::backproject(shots, shot(), {t.head<2>() / t.w()}, ImageMath::CoordinateType::Texture);
			if (rays.empty())
			{
				Log::log(4, "", "Failed to backproject point", "", -1);
				return false;
			}
			// Only the pivot of later drags and wheel steps changes; the geometry stays where it
			// is.
			m_rotationCenter = pickRotationCenter(rays[0]);
			m_centerPoint->setPoint(m_rotationCenter);
			return true;
		}
		case Type::Move:
		{
			if (event.modifiers & (kAlt | kShift))
				return false;
			const Eigen::Vector2d delta(double(pos.x() - m_pressPos.x()), double(pos.y() - m_pressPos.y()));
			if (!applyDrag(event, delta))
				return false;
			m_dragged = true;
			event.accepted = true;
			return true;
		}
		case Type::Wheel:
		{
			// A wheel step replaces m_startModelMatrix, which would pull the base from under a
			// running drag, so it is ignored while a button is held.
			if (event.buttons != 0)
				return false;
			const double steps = event.wheelDegrees;
			ConeBeamGeometry& g = geometry();
			m_startModelMatrix = g.modelMatrix(shot(), m_alg.numShots());
			const double D = Utils::getDetectorScaling(g.matrix(shot(), m_alg.numShots()), g).second;
			const auto ray = centreRay();
			if (!ray)
				return false;
			// Points from the ray's end towards its start, so positive steps bring the volume
			// closer to the start.
			Eigen::Vector3d a = ray->start() - ray->end();
			if (a.norm() > 0.0)
				a.normalize();
			// The step grows with D: for D = 1200, a wheel value of 15 gives 12 * 0.125 * 15 =
			// 22.5. Each event starts from the current matrix, so successive steps add up.
			const double z = D / 100.0 * 0.125 * steps;
			writeModelMatrix(composeModelMatrix(Eigen::Vector3d(0.0, 0.0, z), Eigen::Vector3d::Zero(), a));
			event.accepted = true;
			return true;
		}
		default:
			return false;
		}
	}
}
