/*
 * Lets the user place one arrow in each X-ray shot, one in the volume and optionally a second
 * volume direction, and stores their points as parameters of the point-and-direction
 * initialisation. Manipulator events carry edits from the arrows to the parameters; the show
 * methods and onSceneChanged() carry stored values back to the arrows. From the shot points follow
 * epipolar lines in the other shots and rays in the 3-D view, which are redrawn from the
 * initialisation's tables. A slider turns the geometry about the volume arrow. Views hold plain
 * pointers to the drawings, so a drawing must leave its view before it is freed.
 */
#include "ct/gui/registration/XRay2D3DRegistrationInitializationPointDirectionController.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/ProjectionUtils.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationInitialization.h"
#include "host/core/Log.h"
#include "host/gl/GlArrow.h"
#include "host/gl/GlLine.h"
#include "host/gl/GlView.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/gui/GuiThread.h"

#include <Eigen/Geometry>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

namespace Ostrelan::CT
{
	namespace
	{
		// Green marks the shot and volume arrows, red the second direction and the view direction,
		// cyan the epipolar lines and yellow the rays to the target points.
		const Eigen::Vector4f kGreen(0.f, 1.f, 0.f, 1.f);
		const Eigen::Vector4f kRed(1.f, 0.f, 0.f, 1.f);
		const Eigen::Vector4f kCyan(0.f, 1.f, 1.f, 1.f);
		const Eigen::Vector4f kXRay2D3DRegistrationInitializationPointDirectionControllerYellow(1.f, 1.f, 0.f, 1.f);
		// The kind tells apart arrows that share an image as their key: the volume image can carry
		// both a kVolume and a kDirection entry.
		const char* kShot = "shotTargetPoints";
		const char* kVolume = "volTargetPoints";
		const char* kDirection = "volSecondDirectionPoints";

		// Returns the left button and hands out the right one through the last parameter. Both
		// belong to the row widget, which belongs to the parent.
		QPushButton* addButtonRow(QVBoxLayout* layout, QWidget* parent, const char* left, const char* right, QPushButton*& second)
		{
			auto* row = new QWidget(parent);
			auto* h = new QHBoxLayout(row);
			auto* first = new QPushButton(left, row);
			second = new QPushButton(right, row);
			h->addWidget(first);
			h->addWidget(second);
			layout->addWidget(row);
			return first;
		}
	}

	XRay2D3DRegistrationInitializationPointDirectionController::XRay2D3DRegistrationInitializationPointDirectionController(
		QWidget* parent, ImageView2D& view, ViewGroup& viewGroup, XRay2D3DRegistrationInitialization& initialization,
		MainWindowBase& mainWindow)
		: XRay2D3DRegistrationInitializationController(parent, view, viewGroup, initialization, mainWindow)
	{
		auto* layout = new QVBoxLayout(this);
		m_initPointDirection = dynamic_cast<XRay2D3DRegistrationInitializationPointDirection*>(&m_initAlg);
		// After this return the later entry points find m_initPointDirection null and do nothing
		// with the drawings.
		if (!m_initPointDirection)
		{
			LOG_ERROR(kCategory, "Point + direction controller used with different initialization");
			return;
		}
		m_alg = m_initPointDirection->regAlg();
		const int n = m_alg->numShots();
		m_numShots = n;
		// Two rays for each shot, as an arrow has two points: three shots need six places.
		m_targetRays.resize(size_t(2 * n));
		m_shotTargetSet.assign(size_t(n), false);
		// First index: the shot in which a line is drawn. Second index: the shot whose target
		// points produce it.
		m_epipolarLines.resize(size_t(n));
		for (auto& row : m_epipolarLines)
			row.resize(size_t(n));

		m_addShotButton = addButtonRow(layout, this, "Add shot annotations", "Unset all", m_unsetShotsButton);
		m_addVolumeButton = addButtonRow(layout, this, "Add volume annotation", "Unset", m_unsetVolumeButton);
		m_addDirectionButton = addButtonRow(layout, this, "Add optional volume direction of first shot", "Unset", m_unsetDirectionButton);
		layout->addWidget(new QLabel("Rotate around volume annotation manually:", this));
		m_rotationSlider = new QSlider(Qt::Horizontal, this);
		m_rotationSlider->setRange(0, 360);
		m_rotationSlider->setEnabled(false);
		layout->addWidget(m_rotationSlider);
		m_hideButton = new QPushButton("Hide annotations", this);
		layout->addWidget(m_hideButton);
		connect(m_hideButton, &QPushButton::clicked, this, [this] { toggleAnnotations(); });

		for (int i = 0; i < n; ++i)
		{
			// An arrow is made even where nothing is stored; it stays empty and waits in Place
			// mode for the user's clicks. Stored points then fill this same arrow, since
			// addArrow() returns the one already there.
			addShotAnnotation(i);
			showShotTargetPoints(i, m_initPointDirection->p_shotTargetPoints(i).value());
		}
		addVolumeAnnotation();
		showVolumeTargetPoints(m_initPointDirection->p_volumeTargetPoints.value());
		// The second direction is optional, so its arrow is made only for stored points and no
		// empty one waits for clicks.
		if (!m_initPointDirection->p_volumeSecondDirectionPoints.value().empty())
		{
			addVolumeDirectionAnnotation();
			showVolumeDirectionPoints(m_initPointDirection->p_volumeSecondDirectionPoints.value());
		}
		// The empty arrow made above gives nothing to turn about: the slider waits for stored points.
		m_rotationSlider->setEnabled(!m_initPointDirection->p_volumeTargetPoints.value().empty() &&
									 m_initPointDirection->p_volumeSecondDirectionPoints.value().empty());
		// Nothing shows until the registration panel asks for it.
		for (auto& [image, entry] : m_annotations)
			entry.arrow->setVisible(false);
		for (auto& ray : m_targetRays)
			if (ray)
				ray->setVisible(false);
		if (m_viewDirectionArrow)
			m_viewDirectionArrow->setVisible(false);

		connect(m_addShotButton, &QPushButton::clicked, this, [this] {
			setAnnotationsVisible(true);
			m_hideButton->setText("Hide annotations");
			m_alg->shotsWithGeom().setFocus(0);
			for (int i = 0; i < m_numShots; ++i)
			{
				// Unset has to come first: addArrow() would otherwise return the old arrow with
				// its points instead of an empty one ready for placing.
				unsetShotAnnotation(i);
				addShotAnnotation(i);
			}
		});
		connect(m_unsetShotsButton, &QPushButton::clicked, this, [this] {
			for (int i = 0; i < m_numShots; ++i)
				unsetShotAnnotation(i);
			// The rays belong to the shot points just removed, so they leave the 3-D view too.
			removeTargetRays();
		});
		connect(m_addVolumeButton, &QPushButton::clicked, this, [this] {
			setAnnotationsVisible(true);
			m_hideButton->setText("Hide annotations");
			unsetVolumeAnnotation();
			addVolumeAnnotation();
		});
		connect(m_unsetVolumeButton, &QPushButton::clicked, this, [this] { unsetVolumeAnnotation(); });
		connect(m_addDirectionButton, &QPushButton::clicked, this, [this] {
			setAnnotationsVisible(true);
			m_hideButton->setText("Hide annotations");
			unsetVolumeDirectionAnnotation();
			addVolumeDirectionAnnotation();
		});
		connect(m_unsetDirectionButton, &QPushButton::clicked, this, [this] { unsetVolumeDirectionAnnotation(); });
		// A run's worker thread may move the focus: the panel follows on the GUI thread.
		m_alg->shotsWithGeom().signalSelectionChanged.connect(this, [this, n] { GuiThread::call(this, [this, n] { onShotSelectionChanged(n); }); });
		connect(m_rotationSlider, &QSlider::valueChanged, this, [this](int value) { rotateAroundVolumeAnnotation(value); });
	}

	XRay2D3DRegistrationInitializationPointDirectionController::~XRay2D3DRegistrationInitializationPointDirectionController()
	{
		// Ends the selection signal and other connections before the drawings they would touch are
		// released.
		disconnectAll();
		for (auto& [image, entry] : m_annotations)
		{
			// Removal mirrors addArrow(): volume arrows went in through the view group, shot
			// arrows through the 2-D view. The map still owns the arrows here and frees them only
			// in the clear() below.
			if (image == volumeImage())
				m_viewGroup.removeObject(entry.arrow.get());
			else
				m_view.glView()->removeObject(entry.arrow.get());
		}
		m_annotations.clear();
		for (auto& row : m_epipolarLines)
			for (auto& line : row)
				if (line)
					m_view.glView()->removeObject(line.get());
		m_epipolarLines.clear();
		removeTargetRays();
		if (m_viewDirectionArrow)
			if (GlView* v = view3D())
				v->removeObject(m_viewDirectionArrow.get());
		m_viewDirectionArrow.reset();
		m_view.requestUpdate();
		requestGroupUpdate();
	}

	int XRay2D3DRegistrationInitializationPointDirectionController::focus() const { return m_alg->shotsWithGeom().focus(); }

	const SharedImage* XRay2D3DRegistrationInitializationPointDirectionController::shotImage(int shot) const
	{
		return m_alg->shotsWithGeom().get(shot);
	}

	const SharedImage* XRay2D3DRegistrationInitializationPointDirectionController::volumeImage() const
	{
		return m_alg ? m_alg->volumes().get(0) : nullptr;
	}

	GlView* XRay2D3DRegistrationInitializationPointDirectionController::view3D() const
	{
		// Index 3 is the group's 3-D view. Callers must expect null and then go without the
		// drawing.
		GUI::View* v = m_viewGroup.view(3);
		if (!v)
		{
			LOG_ERROR(kCategory, "The view group has no 3-D view: rays and the view direction are not drawn");
			return nullptr;
		}
		return v->glView();
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::requestGroupUpdate()
	{
		for (GUI::View* v : m_viewGroup.views())
			v->requestUpdate();
	}

	XRay2D3DRegistrationInitializationPointDirectionController::ArrowObject*
	XRay2D3DRegistrationInitializationPointDirectionController::arrow(const std::string& kind, int shot) const
	{
		if (!m_alg)
			return nullptr;
		// The shot number matters for shot arrows only; for the other kinds it is ignored.
		const SharedImage* image = kind == kShot ? shotImage(shot) : volumeImage();
		const auto range = m_annotations.equal_range(image);
		for (auto it = range.first; it != range.second; ++it)
			if (it->second.kind == kind)
				return it->second.arrow.get();
		return nullptr;
	}

	XRay2D3DRegistrationInitializationPointDirectionController::ArrowObject*
	XRay2D3DRegistrationInitializationPointDirectionController::addArrow(const SharedImage* image, const std::string& kind,
																		   const Eigen::Vector4f& colour, bool inShotView)
	{
		// At most one arrow exists for an image and kind. A repeated call returns it unchanged,
		// which lets the show methods call the add methods freely.
		const auto range = m_annotations.equal_range(image);
		for (auto it = range.first; it != range.second; ++it)
			if (it->second.kind == kind)
				return it->second.arrow.get();
		auto* glArrow = new GlArrow();
		glArrow->setPoints({});
		glArrow->setColor(colour);
		glArrow->setLabelVisible(false);
		glArrow->setLineWidth(2.0);
		auto object = std::make_unique<ArrowObject>(glArrow, AnnotationModel::createDefaultManipulator(glArrow), true);
		// Kept because the unique_ptr moves into the map below, while the view and the caller
		// still need the object.
		ArrowObject* raw = object.get();
		if (inShotView)
			m_view.glView()->addObject(raw);
		else
			m_viewGroup.addObject(raw);
		m_annotations.emplace(image, Entry{kind, std::move(object)});
		if (Manipulator* m = raw->InteractiveObject::manipulator())
		{
			// Place mode lets the user set the points of the empty arrow; showPoints() switches to
			// Edit once there are points. As listener the panel gets the changes in
			// onManipulatorEvent().
			m->setInteractionMode(Manipulator::Place, false);
			m->addListener(this);
		}
		// Volume arrows get no update here: both methods that add them refresh the whole group
		// themselves.
		if (inShotView)
			m_view.requestUpdate();
		return raw;
	}

	XRay2D3DRegistrationInitializationPointDirectionController::ArrowObject*
	XRay2D3DRegistrationInitializationPointDirectionController::addShotAnnotation(int shot)
	{
		return addArrow(shotImage(shot), kShot, kGreen, true);
	}

	XRay2D3DRegistrationInitializationPointDirectionController::ArrowObject*
	XRay2D3DRegistrationInitializationPointDirectionController::addVolumeAnnotation()
	{
		ArrowObject* a = addArrow(volumeImage(), kVolume, kGreen, false);
		// Turning by hand is offered only while no second direction is stored; the same condition
		// returns wherever the slider is switched on.
		m_rotationSlider->setEnabled(m_initPointDirection->p_volumeSecondDirectionPoints.value().empty());
		requestGroupUpdate();
		return a;
	}

	XRay2D3DRegistrationInitializationPointDirectionController::ArrowObject*
	XRay2D3DRegistrationInitializationPointDirectionController::addVolumeDirectionAnnotation()
	{
		ArrowObject* a = addArrow(volumeImage(), kDirection, kRed, false);
		m_rotationSlider->setEnabled(false);
		requestGroupUpdate();
		return a;
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::eraseEntries(const SharedImage* image, const std::string& kind,
																				  bool inShotView)
	{
		for (auto it = m_annotations.begin(); it != m_annotations.end();)
		{
			if (it->first == image && it->second.kind == kind)
			{
				// Out of the view first, since erasing the entry destroys the arrow. erase()
				// returns the next entry, so the loop goes on without using the dead iterator.
				if (inShotView)
					m_view.glView()->removeObject(it->second.arrow.get());
				else
					m_viewGroup.removeObject(it->second.arrow.get());
				it = m_annotations.erase(it);
			}
			else
				++it;
		}
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::unsetShotAnnotation(int shot)
	{
		eraseEntries(shotImage(shot), kShot, true);
		// With the flag down, onManipulatorEvent() treats the shot as open again and may move the
		// focus to it.
		m_shotTargetSet[size_t(shot)] = false;
		m_initPointDirection->p_shotTargetPoints(shot).setValue({});
		m_view.requestUpdate();
		// Lines produced by this shot lie in the others. Their table entries go first, then each
		// other shot is redrawn and drops the line that no longer has a value. Lines within this
		// shot come from the others and stay.
		m_initPointDirection->unsetEpipolarLines(shot, 0);
		for (int j = 0; j < m_numShots; ++j)
			if (j != shot)
				updateEpipolarLineAnnotations(j);
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::unsetVolumeAnnotation()
	{
		eraseEntries(volumeImage(), kVolume, false);
		m_initPointDirection->p_volumeTargetPoints.setValue({});
		m_rotationSlider->setEnabled(false);
		requestGroupUpdate();
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::unsetVolumeDirectionAnnotation()
	{
		eraseEntries(volumeImage(), kDirection, false);
		m_initPointDirection->p_volumeSecondDirectionPoints.setValue({});
		// Without the second direction the slider comes back, provided there is still a volume
		// arrow to turn about.
		m_rotationSlider->setEnabled(!m_initPointDirection->p_volumeTargetPoints.value().empty());
		requestGroupUpdate();
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::showPoints(ArrowObject* a, const std::vector<Eigen::Vector3d>& points)
	{
		a->object()->setPoints(points);
		if (Manipulator* m = a->InteractiveObject::manipulator())
		{
			m->setInteractionMode(Manipulator::Edit, false);
			m->addListener(this);
		}
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::showShotTargetPoints(int shot, const std::vector<Eigen::Vector3d>& points)
	{
		// Empty input leaves an existing arrow as it is, so one still waiting for its first click
		// survives a scene change. Removing arrows is the task of the unset methods.
		if (points.empty())
			return;
		showPoints(addShotAnnotation(shot), points);
		m_view.requestUpdate();
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::showVolumeTargetPoints(const std::vector<Eigen::Vector3d>& points)
	{
		if (points.empty())
			return;
		showPoints(addVolumeAnnotation(), points);
		requestGroupUpdate();
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::showVolumeDirectionPoints(const std::vector<Eigen::Vector3d>& points)
	{
		if (points.empty())
			return;
		showPoints(addVolumeDirectionAnnotation(), points);
		requestGroupUpdate();
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::onManipulatorEvent(Manipulator* manipulator, void* data)
	{
		const auto* event = static_cast<const ManipulatorEvent*>(data);
		if (!event || event->code == Manipulator::StateChanged || !m_initPointDirection)
			return;
		// The event names only its manipulator, so the arrow is found by comparing pointers, first
		// among the volume's entries, then shot by shot.
		const auto range = m_annotations.equal_range(volumeImage());
		for (auto it = range.first; it != range.second; ++it)
		{
			if (it->second.arrow->InteractiveObject::manipulator() != manipulator)
				continue;
			const auto& points = it->second.arrow->object()->points();
			if (it->second.kind == kVolume)
			{
				m_initPointDirection->p_volumeTargetPoints.setValue(points);
				m_rotationSlider->setEnabled(m_initPointDirection->p_volumeSecondDirectionPoints.value().empty());
			}
			else if (it->second.kind == kDirection)
			{
				m_initPointDirection->p_volumeSecondDirectionPoints.setValue(points);
				m_rotationSlider->setEnabled(false);
			}
			else
				LOG_ERROR(kCategory, "Unknown annotation encountered");
		}
		SharedImageSet& shots = m_alg->shotsWithGeom();
		for (int k = 0; k < m_numShots; ++k)
		{
			const int f = focus();
			// The following shot, wrapping round: with three shots and the focus at 2 it is 0. Its
			// flag is read before the points are stored below.
			const int next = (f + 1) % m_numShots;
			const bool nextSet = m_shotTargetSet[size_t(next)];
			const auto shotRange = m_annotations.equal_range(shotImage(k));
			for (auto it = shotRange.first; it != shotRange.second; ++it)
			{
				if (it->second.kind != kShot || it->second.arrow->InteractiveObject::manipulator() != manipulator)
					continue;
				const auto& points = it->second.arrow->object()->points();
				// An arrow with only its first point placed is not stored yet, so neither the
				// epipolar lines nor the focus react until the second point is there.
				if (points.size() != 2)
					continue;
				m_initPointDirection->p_shotTargetPoints(k).setValue(points);
				m_shotTargetSet[size_t(k)] = true;
				m_initPointDirection->updateEpipolarLines(k, 0);
				// Moves on only to a shot that has no target yet; once all are set, editing an
				// arrow leaves the focus where it is.
				if (!nextSet)
					shots.setFocus(next);
				// focus() is asked again because it may just have moved: the lines to refresh are
				// those of the shot now in view.
				updateEpipolarLineAnnotations(focus());
				break;
			}
		}
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::updateEpipolarLineAnnotations(int r)
	{
		const auto& table = m_initPointDirection->epipolarLines();
		for (int s = 0; s < m_numShots; ++s)
		{
			auto& line = m_epipolarLines[size_t(r)][size_t(s)];
			// The table puts the producing shot s before the drawn shot r, the reverse of
			// m_epipolarLines[r][s]. It may be empty or smaller than the number of shots, so each
			// level is checked before it is indexed; the entry itself may also hold no value.
			const bool present = !table.empty() && size_t(s) < table[0].size() && size_t(r) < table[0][size_t(s)].size() &&
								 table[0][size_t(s)][size_t(r)].has_value();
			if (present)
			{
				// A line is created on first need and reused afterwards; only its points change on
				// later calls.
				if (!line)
				{
					line = std::make_unique<LineObject>(new GlLine(), nullptr, true);
					m_view.glView()->addObject(line.get());
				}
				const Geometry::LineSegment& seg = *table[0][size_t(s)][size_t(r)];
				line->object()->setPoints({seg.start(), seg.end()});
				line->object()->setLabelVisible(false);
				line->object()->setColor(kCyan);
				line->setVisible(m_annotationsVisible && r == focus());
			}
			else if (line)
			{
				// The entry has lost its value, so the old line must not stay in the view.
				m_view.glView()->removeObject(line.get());
				line.reset();
			}
		}
		m_view.requestUpdate();
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::updateTargetPointRay(int i)
	{
		const auto& rays = m_initPointDirection->sourceToTargetPointRays();
		if (size_t(i) >= rays.size() || size_t(i) >= m_targetRays.size())
			return;
		auto& ray = m_targetRays[size_t(i)];
		if (!ray)
		{
			// The view is fetched before the ray is made. Without one the slot stays null and a
			// later call tries again.
			GlView* v = view3D();
			if (!v)
				return;
			ray = std::make_unique<LineObject>(new GlLine(), nullptr, true);
			ray->object()->setColor(kXRay2D3DRegistrationInitializationPointDirectionControllerYellow);
			ray->object()->setLabelVisible(false);
			// Even indices are drawn thick and odd ones thin, so rays 0 and 1 can be told apart.
			ray->object()->setLineWidth(i % 2 == 0 ? 1.5 : 0.5);
			v->addObject(ray.get());
		}
		ray->object()->setPoints({rays[size_t(i)].start(), rays[size_t(i)].end()});
		// Rays depend on the registered geometry and stay hidden until an initialisation has run.
		ray->setVisible(m_annotationsVisible && m_alg->hasInitialized());
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::removeTargetRays()
	{
		for (auto& ray : m_targetRays)
			if (ray)
			{
				if (GUI::View* v = m_viewGroup.view(3))
					v->glView()->removeObject(ray.get());
				ray.reset();
			}
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::updateViewDirectionArrow()
	{
		if (!m_viewDirectionArrow)
		{
			GlView* v = view3D();
			if (!v)
				return;
			m_viewDirectionArrow = std::make_unique<ArrowObject>(new GlArrow(), nullptr, true);
			v->addObject(m_viewDirectionArrow.get());
		}
		const SharedImageSet& shots = m_alg->shotsWithGeom();
		// Texture coordinates (0.5, 0.5) are the centre of the image, so the ray runs through the
		// middle of the first shot.
		const auto rays = Utils::backproject(shots, 0, {Eigen::Vector2d(0.5, 0.5)}, ImageMath::CoordinateType::Texture);
		if (rays.empty())
			return;
		const Eigen::Vector3d s = rays[0].start(), e = rays[0].end();
		// Points from the ray's end back to its start. A ray of zero length leaves d at zero, and
		// both ends of the arrow then fall on e.
		Eigen::Vector3d d = s - e;
		if (d.norm() > 0.0)
			d.normalize();
		const double x = shots.get(0)->descriptor().extent().x();
		// The arrow starts at the ray's end and is a fifth of the shot's x extent long: an extent
		// of 300 gives 60.
		m_viewDirectionArrow->object()->setPoints({e, e + (x / 5.0) * d});
		m_viewDirectionArrow->object()->setColor(kRed);
		m_viewDirectionArrow->object()->setLabelVisible(false);
		m_viewDirectionArrow->object()->setLineWidth(1.0);
		m_viewDirectionArrow->setVisible(m_annotationsVisible);
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::onSceneChanged()
	{
		if (!m_initPointDirection)
			return;
		// Recomputed first, so that the rays read further down match the current geometry and
		// points.
		m_initPointDirection->updateTargetPointRays();
		showVolumeTargetPoints(m_initPointDirection->p_volumeTargetPoints.value());
		showVolumeDirectionPoints(m_initPointDirection->p_volumeSecondDirectionPoints.value());
		for (int i = 0; i < m_numShots; ++i)
			showShotTargetPoints(i, m_initPointDirection->p_shotTargetPoints(i).value());
		const auto& rays = m_initPointDirection->sourceToTargetPointRays();
		if (!rays.empty() && !m_targetRays.empty())
			for (int i = 0; i < 2 * m_numShots && size_t(i) < rays.size(); ++i)
				updateTargetPointRay(i);
		// Lines are computed for all shots before any is drawn, because the drawing for one shot
		// collects lines from the others.
		for (int i = 0; i < m_numShots; ++i)
			m_initPointDirection->updateEpipolarLines(i, 0);
		if (!m_initPointDirection->epipolarLines().empty())
			for (int r = 0; r < m_numShots; ++r)
				updateEpipolarLineAnnotations(r);
		updateViewDirectionArrow();
		// Comes last, as the steps above may have made new drawings; here they get the visibility
		// that fits the flag and the focus.
		setAnnotationsVisible(m_annotationsVisible);
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::setAnnotationsVisible(bool v)
	{
		m_annotationsVisible = v;
		if (!m_initPointDirection)
			return;
		// The shots share one 2-D view, so only the focused shot's arrow and epipolar lines may
		// show; the volume arrows depend on the flag alone.
		const int f = focus();
		for (auto& [image, entry] : m_annotations)
		{
			if (image == volumeImage())
				entry.arrow->setVisible(v);
			else
				for (int i = 0; i < m_numShots; ++i)
					if (image == shotImage(i))
						entry.arrow->setVisible(v && i == f);
		}
		for (auto& ray : m_targetRays)
			if (ray)
				ray->setVisible(v && m_alg->hasInitialized());
		for (int r = 0; r < m_numShots; ++r)
			for (auto& line : m_epipolarLines[size_t(r)])
				if (line)
					line->setVisible(v && r == f);
		if (m_viewDirectionArrow)
			m_viewDirectionArrow->setVisible(v);
		m_view.requestUpdate();
		requestGroupUpdate();
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::onShotSelectionChanged(int n)
	{
		const int f = focus();
		// Covers shots that lose the focus as well as the one that gains it, so that the old arrow
		// and lines are hidden. Volume arrows and rays do not depend on the focus and are left
		// alone.
		for (int i = 0; i < n && i < m_numShots; ++i)
		{
			const auto range = m_annotations.equal_range(shotImage(i));
			for (auto it = range.first; it != range.second; ++it)
				it->second.arrow->setVisible(m_annotationsVisible && i == f);
			updateEpipolarLineAnnotations(i);
		}
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::toggleAnnotations()
	{
		// Chosen from the state before the switch: visible annotations are about to be hidden, so
		// the button then offers to show them.
		m_hideButton->setText(m_annotationsVisible ? "Show annotations" : "Hide annotations");
		setAnnotationsVisible(!m_annotationsVisible);
	}

	void XRay2D3DRegistrationInitializationPointDirectionController::rotateAroundVolumeAnnotation(int degrees)
	{
		if (!m_initPointDirection)
			return;
		const auto points = m_initPointDirection->p_volumeTargetPoints.value();
		// The rotation axis needs exactly a start and an end point.
		if (points.size() != 2)
		{
			LOG_ERROR(kCategory, "Cannot rotate volume without volume target points");
			return;
		}
		const Eigen::Vector3d p0 = points[0];
		Eigen::Vector3d d = points[1] - p0;
		// A reference into the shots' metadata: setIsoMatrix() below changes the geometry in
		// place.
		ConeBeamGeometry& g = ConeBeamMetadata::get(m_alg->shotsWithGeom()).geometry();
		const Eigen::Matrix4d I = g.isoMatrix();
		const Eigen::Matrix3d L = I.block<3, 3>(0, 0);
		// c is where the present matrix puts the arrow's start, with the homogeneous scale divided
		// out.
		const Eigen::Vector4d ch = I * p0.homogeneous();
		const Eigen::Vector3d c = ch.head<3>() / ch.w();
		// The smallest rotation that takes the arrow's mapped direction back to its direction in
		// the volume.
		const Eigen::Quaterniond q = Eigen::Quaterniond::FromTwoVectors(L * d, d);
		const Eigen::Vector3d axis = d.norm() > 0.0 ? Eigen::Vector3d(d.normalized()) : d;
		const Eigen::AngleAxisd R(double(degrees) * std::numbers::pi / 180.0, axis);
		// Read from right to left: move c to the origin, align the directions, turn about the
		// arrow, move to p0. With an identity matrix, p0 = (10, 0, 0), an arrow along z and 90
		// degrees, (11, 0, 0) goes to (10, 1, 0) while p0 stays.
		Eigen::Affine3d X = Eigen::Translation3d(p0) * R * Eigen::AngleAxisd(q) * Eigen::Translation3d(-c);
		// The inverse takes p0 to c and d to its former mapped direction, so the annotated point
		// and direction keep their places and only the turn about them changes. As c and that
		// direction survive each call, slider values do not add up: 30 followed by 40 gives 40,
		// not 70.
		g.setIsoMatrix(X.matrix().inverse());
		// Sent after the matrix is written, so that listeners read the new geometry.
		m_alg->signalGeometryChanged.emitSignal();
	}
}
