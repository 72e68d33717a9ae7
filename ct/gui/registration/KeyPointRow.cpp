/*
 * Runs the row of buttons for one named key point together with its drawings: a point per shot, a
 * volume point and the lines derived from them. Buttons create or remove points; manipulators in
 * the views report edits to onManipulatorEvent, which stores the new position in the
 * registration's key points and then redraws the dependent lines. Shot drawings share one 2-D view
 * and show only for the focused shot, while the volume point and the rays show whatever the focus.
 * The stored key points outlive the widget; the drawings go with it.
 */
#include "ct/gui/registration/KeyPointRow.h"

#include "ct/data/ProjectionUtils.h"
#include "ct/gui/registration/ShotCoordinates.h"
#include "ct/gui/registration/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationInitialization.h"
#include "host/core/Log.h"
#include "host/gl/GlLine.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlView.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/SharedImageSet.h"
#include "host/gui/GuiThread.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace Ostrelan::CT::internal
{
	namespace
	{
		const Eigen::Vector4f kGreen(0.f, 1.f, 0.f, 1.f);
		const Eigen::Vector4f kCyan(0.f, 1.f, 1.f, 1.f);
		const Eigen::Vector4f kRed(1.f, 0.f, 0.f, 1.f);
		const Eigen::Vector4f kYellow(1.f, 1.f, 0.f, 1.f);
	}

	// Stored positions for this name are taken over as editable points; where none is stored, an
	// empty point waiting to be placed is made instead.
	KeyPointWidgetInternal::KeyPointWidgetInternal(QWidget* parent, int n, const std::string& name,
												   XRay2D3DRegistrationInitializationKeyPointsController* controller,
												   MainWindowBase* mainWindow, ImageView2D* view, ViewGroup* viewGroup)
		: QWidget(parent)
		, m_name(name)
		, m_mainWindow(mainWindow)
		, m_view(view)
		, m_viewGroup(viewGroup)
		, m_controller(controller)
	{
		m_keyPoints = dynamic_cast<XRay2D3DRegistrationInitializationKeyPoints*>(controller->initAlg());
		if (!m_keyPoints)
		{
			LOG_ERROR(XRay2D3DRegistrationInitializationKeyPointsController::kCategory,
					  "Keypoint initialization controller used with different initialization");
			return;
		}
		// At least one shot slot is made, even for a count of 0. All containers get their size
		// before the loop below, since createShotPoint and setShotPoint index into them.
		n = std::max(n, 1);
		m_shotPoints.resize(size_t(n));
		m_shotRays.resize(size_t(n));
		m_projectionLines.resize(size_t(n));
		// The first index is the shot a line is drawn in, the second the shot whose point causes
		// it.
		m_epipolarLines.resize(size_t(n));
		for (auto& row : m_epipolarLines)
			row.resize(size_t(n));
		// False means that a point still waits for its first placement; rays and projection lines
		// are held back until it turns true.
		m_shotSettled.assign(size_t(n), false);

		auto* layout = new QHBoxLayout(this);
		layout->addWidget(new QLabel(QString::fromStdString(m_name), this));
		const auto& shotMaps = m_keyPoints->shotKeyPoints();
		for (int i = 0; i < n; ++i)
		{
			auto* button = new QPushButton(QString("Shot %1").arg(i + 1), this);
			button->setCheckable(true);
			button->setChecked(true);
			// The button must be in the list before the point is made, because createShotPoint and
			// setShotPoint both set its checked state.
			m_shotButtons.push_back(button);
			layout->addWidget(button);
			// The list of stored maps may be shorter than the number of buttons; shots beyond its
			// end start without a position.
			if (size_t(i) < shotMaps.size() && shotMaps[size_t(i)].count(m_name))
				setShotPoint(i, shotMaps[size_t(i)].at(m_name)->value());
			else
				createShotPoint(i);
			// The clicked signal comes from the user only. The setChecked calls that keep the
			// buttons in step with the points do not emit it, so they can't re-enter
			// onShotToggled.
			connect(button, &QPushButton::clicked, this, [this, i](bool checked) { onShotToggled(i, checked); });
		}
		// The registration may announce changes from a run's worker thread: they are answered on the GUI
		// thread.
		m_keyPoints->regAlg()->shotsWithGeom().signalSelectionChanged.connect(this, [this] { GuiThread::call(this, [this] { onFocusChanged(); }); });

		m_volumeButton = new QPushButton("Volume", this);
		m_volumeButton->setCheckable(true);
		m_volumeButton->setChecked(true);
		layout->addWidget(m_volumeButton);
		const auto& volumeMap = m_keyPoints->volumeKeyPoints();
		if (auto it = volumeMap.find(m_name); it != volumeMap.end())
			setVolumePoint(it->second->value());
		else
			createVolumePoint();
		connect(m_volumeButton, &QPushButton::clicked, this, [this](bool checked) { onVolumeToggled(checked); });

		m_reloadButton = new QPushButton(this);
		m_reloadButton->setIcon(QtHelpers::generateMultiSizeIcon("ButtonReload"));
		layout->addWidget(m_reloadButton);
		connect(m_reloadButton, &QPushButton::clicked, this, [this] { reset(); });

		m_clearButton = new QPushButton(this);
		m_clearButton->setIcon(QtHelpers::generateMultiSizeIcon("ButtonClear"));
		layout->addWidget(m_clearButton);
		// Deletion is deferred because this runs inside a signal of a button that is a child of
		// the widget: deleting at once would destroy the button during its own signal.
		connect(m_clearButton, &QPushButton::clicked, this, [this] {
			clearKeyPoint();
			deleteLater();
		});

		// Rays and projection lines are computed with the shot geometry, so both are redone for
		// each shot when it changes.
		m_keyPoints->regAlg()->signalGeometryChanged.connect(this, [this] {
			GuiThread::call(this, [this] {
				for (int i = 0; i < numShots(); ++i)
				{
					updateShotRay(i);
					updateProjectionLine(i);
				}
			});
		});
	}

	KeyPointWidgetInternal::~KeyPointWidgetInternal()
	{
		// Only the drawings go; the stored key points stay with the registration.
		disconnectAll();
		// The views were handed raw pointers, so the drawings are taken out of them before the
		// unique_ptrs below release the objects.
		for (int s = 0; s < numShots(); ++s)
		{
			removeFromShotView(m_shotPoints[size_t(s)].get());
			removeFromShotView(m_projectionLines[size_t(s)].get());
			for (auto& line : m_epipolarLines[size_t(s)])
				removeFromShotView(line.get());
			if (m_shotRays[size_t(s)] && m_viewGroup)
				m_viewGroup->removeObject(m_shotRays[size_t(s)].get());
		}
		if (m_volumePoint && m_viewGroup)
			m_viewGroup->removeObject(m_volumePoint.get());
		m_shotPoints.clear();
		m_projectionLines.clear();
		m_epipolarLines.clear();
		m_shotRays.clear();
		m_volumePoint.reset();
		if (m_view)
			m_view->requestUpdate();
	}

	bool KeyPointWidgetInternal::annotationsVisible() const { return m_controller->annotationsVisible(); }

	bool KeyPointWidgetInternal::initialised() const { return m_keyPoints && m_keyPoints->regAlg()->hasInitialized(); }

	int KeyPointWidgetInternal::focus() const { return m_keyPoints ? m_keyPoints->regAlg()->shotsWithGeom().focus() : 0; }

	void KeyPointWidgetInternal::requestShotViewUpdate()
	{
		if (m_view)
			m_view->requestUpdate();
	}

	void KeyPointWidgetInternal::requestGroupUpdate()
	{
		if (m_viewGroup)
			for (GUI::View* v : m_viewGroup->views())
				v->requestUpdate();
	}

	void KeyPointWidgetInternal::removeFromShotView(GlObject* object)
	{
		if (object && m_view)
			m_view->glView()->removeObject(object);
	}

	// Removes a drawing from the shot view and deletes it at once. Used for lines, which have no
	// manipulator; points go through dispose instead.
	template <class T>
	void KeyPointWidgetInternal::dropFromShotView(std::unique_ptr<T>& object)
	{
		if (!object)
			return;
		removeFromShotView(object.get());
		object.reset();
	}

	// Ends the life of an object its caller has already taken out of the view. Outside a
	// manipulator event that is immediate; during one, the object moves to m_retired first.
	template <class T>
	void KeyPointWidgetInternal::dispose(std::unique_ptr<T>& object)
	{
		if (!object)
			return;
		if (!m_inNotification)
		{
			object.reset();
			return;
		}
		// The manipulator that is telling us is still on the call stack: keep it alive until the event is over.
		m_retired.push_back(std::unique_ptr<InteractiveObject>(object.release()));
		// A zero timeout fires once control is back in the event loop, after the manipulator's
		// call has returned. With the widget as context, the call is dropped if the widget is
		// destroyed first.
		QTimer::singleShot(0, this, [this] { m_retired.clear(); });
	}

	void KeyPointWidgetInternal::configureManipulator(Manipulator* manipulator, int mode)
	{
		if (!manipulator)
			return;
		manipulator->interactionMask = (1 << 25) - 1;
		manipulator->setInteractionMode(mode, false);
		// This registration is what brings edits made in the views to onManipulatorEvent.
		manipulator->addListener(this);
	}

	// Makes a point without a position, in Place mode, so that the user sets it in the view. An
	// existing point is left as it is, hence callers that want a fresh one remove the old one
	// first.
	void KeyPointWidgetInternal::createShotPoint(int shot)
	{
		auto& slot = m_shotPoints[size_t(shot)];
		if (slot)
			return;
		auto* point = new GlPoint();
		point->setColor(kGreen);
		point->setLabelText(m_name);
		point->setLineWidth(2.0);
		point->setPoints({});
		slot = std::make_unique<PointObject>(point, AnnotationModel::createDefaultManipulator(point), true);
		m_view->glView()->addObject(slot.get());
		configureManipulator(slot->InteractiveObject::manipulator(), Manipulator::Place);
		slot->setVisible(annotationsVisible() && shot == focus());
		requestShotViewUpdate();
		m_shotButtons[size_t(shot)]->setChecked(true);
		// Keeps updateShotRay and updateProjectionLine from drawing anything until a position is
		// known.
		m_shotSettled[size_t(shot)] = false;
	}

	void KeyPointWidgetInternal::createVolumePoint()
	{
		if (m_volumePoint)
			return;
		auto* point = new GlPoint();
		point->setColor(kGreen);
		point->setLabelText(m_name);
		point->setLineWidth(2.0);
		point->setPoints({});
		m_volumePoint = std::make_unique<PointObject>(point, AnnotationModel::createDefaultManipulator(point), true);
		m_viewGroup->addObject(m_volumePoint.get());
		configureManipulator(m_volumePoint->InteractiveObject::manipulator(), Manipulator::Place);
		m_volumePoint->setVisible(annotationsVisible());
		requestGroupUpdate();
		m_volumeButton->setChecked(true);
	}

	// Shows a known position, given in image coordinates of the shot, as an editable point. The
	// point is created if needed, then switched from Place to Edit.
	void KeyPointWidgetInternal::setShotPoint(int shot, const Eigen::Vector3d& imagePosition)
	{
		createShotPoint(shot);
		auto& slot = m_shotPoints[size_t(shot)];
		configureManipulator(slot->InteractiveObject::manipulator(), Manipulator::Edit);
		const SharedImageSet& shots = m_keyPoints->regAlg()->shotsWithGeom();
		slot->object()->setPoints({ShotCoordinates::imageToView(shots, shot, imagePosition)});
		// This renews only the registration's epipolar segments; drawing them in the other shots
		// is left to updateEpipolarLinesIn.
		m_keyPoints->updateEpipolarLines(shot, m_name);
		slot->setVisible(annotationsVisible() && shot == focus());
		requestShotViewUpdate();
		m_shotButtons[size_t(shot)]->setChecked(true);
		// Has to follow createShotPoint, which sets the flag to false when it makes a new point.
		m_shotSettled[size_t(shot)] = true;
	}

	void KeyPointWidgetInternal::setVolumePoint(const Eigen::Vector3d& position)
	{
		createVolumePoint();
		configureManipulator(m_volumePoint->InteractiveObject::manipulator(), Manipulator::Edit);
		m_volumePoint->object()->setPoints({position});
		m_volumePoint->setVisible(annotationsVisible());
		requestGroupUpdate();
		m_volumeButton->setChecked(true);
	}

	// Takes away the shot's point, projection line and ray. The stored key point is not touched
	// here: each caller unsets it afterwards.
	void KeyPointWidgetInternal::removeShotPoint(int shot)
	{
		if (auto& p = m_shotPoints[size_t(shot)])
		{
			// Leaving the view comes first, because dispose may keep the object alive until the
			// current event is over and it must not be drawn meanwhile.
			removeFromShotView(p.get());
			dispose(p);
		}
		dropFromShotView(m_projectionLines[size_t(shot)]);
		if (auto& r = m_shotRays[size_t(shot)])
		{
			m_viewGroup->removeObject(r.get());
			r.reset();
		}
		if (m_keyPoints)
			m_keyPoints->unsetEpipolarLines(shot, m_name);
		requestShotViewUpdate();
		m_shotButtons[size_t(shot)]->setChecked(false);
		m_shotSettled[size_t(shot)] = true;
	}

	void KeyPointWidgetInternal::removeVolumePoint()
	{
		if (m_volumePoint)
		{
			m_viewGroup->removeObject(m_volumePoint.get());
			dispose(m_volumePoint);
		}
		// Each projection line runs from the projected volume point to a shot point, so without
		// the volume point none of them has a start.
		for (auto& l : m_projectionLines)
			dropFromShotView(l);
		requestGroupUpdate();
		requestShotViewUpdate();
		m_volumeButton->setChecked(false);
	}

	void KeyPointWidgetInternal::removeEpipolarLinesIn(int shot)
	{
		for (auto& line : m_epipolarLines[size_t(shot)])
			dropFromShotView(line);
		requestShotViewUpdate();
	}

	// Brings the lines drawn in shot s in step with the registration's segments: a line is made
	// when its segment first appears and dropped when the segment is gone.
	void KeyPointWidgetInternal::updateEpipolarLinesIn(int s)
	{
		if (!m_keyPoints)
			return;
		const auto& all = m_keyPoints->epipolarLines();
		const auto entry = all.find(m_name);
		for (int i = 0; i < numShots(); ++i)
		{
			auto& line = m_epipolarLines[size_t(s)][size_t(i)];
			const std::optional<Geometry::LineSegment>* segment = nullptr;
			// The registration indexes by source shot first, the drawings by target shot first.
			// For s = 1 and i = 0, segment [0][1] feeds the drawing [1][0]. The size checks leave
			// the pointer null when nothing is stored for the pair.
			if (entry != all.end() && size_t(i) < entry->second.size() && size_t(s) < entry->second[size_t(i)].size())
				segment = &entry->second[size_t(i)][size_t(s)];
			if (segment && segment->has_value())
			{
				if (!line)
				{
					line = std::make_unique<LineObject>(new GlLine(), nullptr, true);
					m_view->glView()->addObject(line.get());
				}
				line->object()->setPoints({(*segment)->start(), (*segment)->end()});
				line->object()->setLabelVisible(true);
				line->object()->setLabelText(m_name);
				line->object()->setColor(kCyan);
				line->setVisible(annotationsVisible() && s == focus());
			}
			else
				dropFromShotView(line);
		}
		requestShotViewUpdate();
	}

	// Joins the projection of the volume point to the point marked in the shot, so the line's
	// length shows how far the two disagree under the current geometry.
	void KeyPointWidgetInternal::updateProjectionLine(int shot)
	{
		if (!m_keyPoints)
			return;
		const std::optional<Eigen::Vector2d> q = m_keyPoints->forwardProjection(m_name, shot);
		auto& line = m_projectionLines[size_t(shot)];
		PointObject* point = m_shotPoints[size_t(shot)].get();
		if (!q || !point || !m_shotSettled[size_t(shot)] || point->object()->points().empty())
		{
			// The line is hidden rather than deleted, and is used again once both ends exist.
			if (line)
				line->setVisible(false);
			return;
		}
		if (!line)
		{
			line = std::make_unique<LineObject>(new GlLine(), nullptr, true);
			line->object()->setColor(kRed);
			line->object()->setLineWidth(1.0);
			m_view->glView()->addObject(line.get());
		}
		const SharedImageSet& shots = m_keyPoints->regAlg()->shotsWithGeom();
		// The projection comes in image coordinates of the shot: drawn, like the point, in the view's world.
		line->object()->setPoints({ShotCoordinates::imageToView(shots, shot, Eigen::Vector3d(q->x(), q->y(), 0.0)),
								   point->object()->points().front()});
		line->setVisible(annotationsVisible() && shot == focus() && initialised());
	}

	// Draws the line in space on which the marked shot point lies, by projecting it back through
	// the shot's geometry. Without a placed point the ray is deleted.
	void KeyPointWidgetInternal::updateShotRay(int shot)
	{
		if (!m_keyPoints)
			return;
		auto& ray = m_shotRays[size_t(shot)];
		PointObject* point = m_shotPoints[size_t(shot)].get();
		if (!point || !m_shotSettled[size_t(shot)] || point->object()->points().empty())
		{
			if (ray)
			{
				m_viewGroup->removeObject(ray.get());
				ray.reset();
			}
			return;
		}
		if (!ray)
		{
			// Only the creation of a ray waits for an initialised registration. An existing ray is
			// still moved below, but hidden while the registration isn't initialised.
			if (!initialised())
				return;
			GUI::View* view3D = m_viewGroup->view(3);
			if (!view3D)
			{
				LOG_ERROR(XRay2D3DRegistrationInitializationKeyPointsController::kCategory,
						  "The view group has no 3-D view: the key point's ray is not drawn");
				return;
			}
			ray = std::make_unique<LineObject>(new GlLine(), nullptr, true);
			view3D->glView()->addObject(ray.get());
		}
		const SharedImageSet& shots = m_keyPoints->regAlg()->shotsWithGeom();
		// The point is held in the view's world coordinates, whereas the back-projection is asked
		// for texture coordinates.
		const Eigen::Vector2d t = ShotCoordinates::viewToTexture(shots, shot, point->object()->points().front());
		const auto rays = Utils::backproject(shots, shot, {t}, ImageMath::CoordinateType::Texture);
		if (rays.empty())
			return;
		ray->object()->setPoints({rays.front().end(), rays.front().start()});
		ray->object()->setColor(kYellow);
		ray->setVisible(annotationsVisible() && initialised());
	}

	void KeyPointWidgetInternal::updateShotRays()
	{
		for (int i = 0; i < numShots(); ++i)
			updateShotRay(i);
	}

	// Removes the key point for good, drawings and stored positions alike, but leaves the widget
	// itself to the caller.
	void KeyPointWidgetInternal::clearKeyPoint()
	{
		if (!m_keyPoints)
			return;
		removeVolumePoint();
		m_keyPoints->unsetVolumeKeyPoint(m_name);
		for (int i = 0; i < numShots(); ++i)
		{
			removeShotPoint(i);
			m_keyPoints->unsetShotKeyPoint(i, m_name);
			// Each pass clears the other shots, so with two or more shots every one is covered:
			// with three, i = 0 clears 1 and 2, and i = 1 clears 0.
			for (int j = 0; j < numShots(); ++j)
				if (j != i)
					removeEpipolarLinesIn(j);
			updateShotRay(i);
			updateProjectionLine(i);
		}
	}

	// All shots draw into the same view, so points and lines of shots without the focus are
	// hidden, not removed. Nothing is recomputed, which keeps a change of focus cheap.
	void KeyPointWidgetInternal::showFocusedShotDrawings()
	{
		const bool visible = annotationsVisible();
		const int f = focus();
		for (int i = 0; i < numShots(); ++i)
		{
			if (auto& p = m_shotPoints[size_t(i)])
				p->setVisible(visible && i == f);
			if (auto& l = m_projectionLines[size_t(i)])
				l->setVisible(visible && i == f && initialised());
			for (auto& e : m_epipolarLines[size_t(i)])
				if (e)
					e->setVisible(visible && i == f);
		}
	}

	void KeyPointWidgetInternal::updateVisibility()
	{
		showFocusedShotDrawings();
		// The rays and the volume point are drawn in the view group, whatever shot has the focus.
		const bool visible = annotationsVisible();
		for (auto& r : m_shotRays)
			if (r)
				r->setVisible(visible && initialised());
		if (m_volumePoint)
			m_volumePoint->setVisible(visible);
	}

	void KeyPointWidgetInternal::onFocusChanged() { showFocusedShotDrawings(); }

	// Finds the point whose manipulator sent the event, stores its new position or its removal,
	// and refreshes what depends on it. Event codes other than a change or the start or end of a
	// drag are ignored.
	void KeyPointWidgetInternal::onManipulatorEvent(Manipulator* manipulator, void* data)
	{
		const auto* event = static_cast<const ManipulatorEvent*>(data);
		if (!event || (event->code != Manipulator::Changed && event->code != Manipulator::DragStarted && event->code != Manipulator::DragFinished))
			return;
		// A deletion has no code of its own: it arrives as a change from a manipulator that is
		// switched off.
		const bool deleted = event->code == Manipulator::Changed && manipulator->interactionMode() == Manipulator::Off;
		// While this is set, dispose postpones deletion, since removing a point here would
		// otherwise destroy the manipulator that is calling. The guard below clears it on each way
		// out of the method.
		m_inNotification = true;
		struct Reset
		{
			bool& flag;
			~Reset() { flag = false; }
		} guard{m_inNotification};
		if (m_volumePoint && m_volumePoint->InteractiveObject::manipulator() == manipulator)
		{
			if (!m_keyPoints)
				return;
			if (deleted)
			{
				removeVolumePoint();
				m_keyPoints->unsetVolumeKeyPoint(m_name);
			}
			else if (!m_volumePoint->object()->points().empty())
			{
				m_keyPoints->setVolumeKeyPoint(m_name, m_volumePoint->object()->points().front());
				// Moving the volume point affects only the projection lines; rays and epipolar
				// lines come from the shot points.
				for (int i = 0; i < numShots(); ++i)
					updateProjectionLine(i);
			}
			return;
		}
		for (int i = 0; i < numShots(); ++i)
		{
			PointObject* point = m_shotPoints[size_t(i)].get();
			if (!point || point->InteractiveObject::manipulator() != manipulator || !m_keyPoints)
				continue;
			if (deleted)
			{
				removeShotPoint(i);
				m_keyPoints->unsetShotKeyPoint(i, m_name);
			}
			else
			{
				if (point->object()->points().empty())
					continue;
				const SharedImageSet& shots = m_keyPoints->regAlg()->shotsWithGeom();
				m_keyPoints->setShotKeyPoint(i, m_name, ShotCoordinates::viewToImage(shots, i, point->object()->points().front()));
				// Must be set before the updates below, which treat an unsettled point as not yet
				// placed and would draw nothing for it.
				m_shotSettled[size_t(i)] = true;
				// The segments are recomputed first, then drawn in the other shots: a point in one
				// shot constrains its counterparts there, not in its own image.
				m_keyPoints->updateEpipolarLines(i, m_name);
				for (int j = 0; j < numShots(); ++j)
					if (j != i)
						updateEpipolarLinesIn(j);
				updateShotRay(i);
				updateProjectionLine(i);
			}
			// Sent for a removal as well as for a move, with the index of the shot.
			shotKeyPointChanged.emitSignal(i);
			return;
		}
	}

	// Checking offers an empty point to place and stores nothing until the user places it.
	// Unchecking removes the point, its stored position and the epipolar lines in the other shots.
	void KeyPointWidgetInternal::onShotToggled(int shot, bool checked)
	{
		if (checked)
		{
			createShotPoint(shot);
			return;
		}
		removeShotPoint(shot);
		if (m_keyPoints)
			m_keyPoints->unsetShotKeyPoint(shot, m_name);
		for (int j = 0; j < numShots(); ++j)
			if (j != shot)
				removeEpipolarLinesIn(j);
	}

	void KeyPointWidgetInternal::onVolumeToggled(bool checked)
	{
		if (checked)
		{
			createVolumePoint();
			return;
		}
		removeVolumePoint();
		if (m_keyPoints)
			m_keyPoints->unsetVolumeKeyPoint(m_name);
	}

	// Starts the key point over: stored positions are discarded and empty points wait for
	// placement, beginning with the first shot, which gets the focus.
	void KeyPointWidgetInternal::reset()
	{
		if (!m_keyPoints)
			return;
		m_keyPoints->regAlg()->shotsWithGeom().setFocus(0);
		for (int i = 0; i < numShots(); ++i)
		{
			removeShotPoint(i);
			m_keyPoints->unsetShotKeyPoint(i, m_name);
			for (int j = 0; j < numShots(); ++j)
				if (j != i)
					removeEpipolarLinesIn(j);
			// Works only after removeShotPoint has emptied the slot, as createShotPoint returns
			// early for an existing point. The volume point below follows the same order.
			createShotPoint(i);
		}
		removeVolumePoint();
		m_keyPoints->unsetVolumeKeyPoint(m_name);
		createVolumePoint();
	}
}
