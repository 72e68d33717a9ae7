/*
 * Turns mouse and wheel events into new camera-to-world matrices for the view. A press freezes the
 * start matrix, the pointer position and the scene centre; each move then rebuilds the matrix from
 * that frozen state until the same button is released. The wheel works on the current matrix
 * instead, and only between drags. Both save the matrix before their first change, which is what
 * reset() restores.
 */
#include "host/gui/Interaction3D.h"

#include "host/gl/GlView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/InteractiveView.h"

#include <Eigen/Geometry>
#include <QMenu>

#include <cmath>
#include <numbers>

namespace Ostrelan
{
	Interaction3D::Interaction3D(InteractiveView* view)
		: ViewInteraction(view)
	{
	}

	void Interaction3D::setSensitivity(double rotate, double translate, double zoom)
	{
		m_rotate = rotate;
		m_translate = translate;
		m_zoom = zoom;
	}

	Eigen::Matrix4d Interaction3D::viewMatrix() const
	{
		return m_view && m_view->glView() ? m_view->glView()->matrix() : Eigen::Matrix4d::Identity();
	}

	void Interaction3D::setViewMatrix(const Eigen::Matrix4d& matrix)
	{
		if (!m_view || !m_view->glView())
			return;
		m_view->glView()->setMatrix(matrix);
		m_view->requestUpdate();
	}

	void Interaction3D::reset(bool update)
	{
		if (m_haveInitial && m_view && m_view->glView())
			m_view->glView()->setMatrix(m_initial);
		// Forgetting the saved matrix lets the next drag or wheel step save a new one; until then
		// a further reset leaves the matrix as it is.
		m_haveInitial = false;
		if (update && m_view)
			m_view->requestUpdate();
	}

	// Does not save m_initial: if no drag or wheel step came since the last reset, the next one
	// saves the matrix set here as the one to return to.
	void Interaction3D::setRotation(const Eigen::Matrix3d& rotation)
	{
		Eigen::Matrix4d m = viewMatrix();
		m.block<3, 3>(0, 0) = rotation;
		setViewMatrix(m);
	}

	void Interaction3D::setTranslation(const Eigen::Vector3d& translation)
	{
		Eigen::Matrix4d m = viewMatrix();
		m.block<3, 1>(0, 3) = translation;
		setViewMatrix(m);
	}

	Eigen::Vector3d Interaction3D::centre() const
	{
		if (m_view)
			if (const auto* volume = dynamic_cast<const GlVolumeView*>(m_view->glView()))
			{
				const Geometry::AlignedBox box = volume->sceneBounds();
				if (!box.isEmpty())
					return box.center();
			}
		return Eigen::Vector3d::Zero();
	}

	bool Interaction3D::handle(ViewEvent& event)
	{
		if (!m_view || !m_view->glView())
			return false;
		using T = ViewEvent::Type;
		switch (event.type)
		{
		case T::Press:
			// The first button owns the drag; a second press must not replace m_start halfway
			// through.
			if (m_pressed)
				return false;
			m_pressed = event.button;
			m_dragged = false;
			m_pressPos = event.widget;
			m_start = viewMatrix();
			m_centre = centre();
			event.accepted = true;
			return true;
		case T::Move:
		{
			if (!m_pressed)
				return false;
			// Measured from the press rather than the previous move, so rounding errors do not
			// build up over a long drag.
			const Eigen::Vector2d d = (event.widget - m_pressPos).cast<double>();
			if (d.isZero())
				return true;
			Eigen::Matrix4d change = Eigen::Matrix4d::Identity();
			const Eigen::Matrix3d cam = m_start.block<3, 3>(0, 0);
			if (matchMappedActions(6))
			{
				// The scene follows the pointer, so the camera turns the other way about the centre.
				const Eigen::Matrix3d r = (Eigen::AngleAxisd(-m_rotate * d.x() * std::numbers::pi / 180.0, cam.col(1)) *
										   Eigen::AngleAxisd(-m_rotate * d.y() * std::numbers::pi / 180.0, cam.col(0)))
											  .toRotationMatrix();
				change.block<3, 3>(0, 0) = r;
				// Keeps the centre fixed: r * c + (c - r * c) = c. With the default 0.5 degrees
				// per pixel, a 100-pixel drag turns the camera 50 degrees around it.
				change.block<3, 1>(0, 3) = m_centre - r * m_centre;
			}
			else if (matchMappedActions(0))
				change.block<3, 1>(0, 3) = cam * Eigen::Vector3d(-m_translate * d.x(), m_translate * d.y(), 0.0);
			else
				return false;
			if (!m_haveInitial)
			{
				m_initial = m_start;
				m_haveInitial = true;
			}
			m_dragged = true;
			// The change multiplies from the left because its axes and centre are in world
			// coordinates.
			setViewMatrix(change * m_start);
			event.accepted = true;
			return true;
		}
		case T::Release:
		{
			if (event.button != m_pressed)
				return false;
			// m_dragged is set only once a move has changed the view, so a right drag that
			// translated does not end in a menu.
			if (m_pressed == Qt::RightButton && !m_dragged)
				openContextMenu(QPoint(event.widget.x(), event.widget.y()), QPoint(event.global.x(), event.global.y()), event.modifiers);
			m_pressed = 0;
			m_dragged = false;
			event.accepted = true;
			return true;
		}
		case T::Wheel:
		{
			// During a drag the next move would rebuild from m_start and discard the zoom.
			if (m_pressed || event.wheelDegrees == 0.0)
				return false;
			const Eigen::Matrix4d m = viewMatrix();
			if (!m_haveInitial)
			{
				m_initial = m;
				m_haveInitial = true;
			}
			const Eigen::Vector3d c = centre();
			// With m_zoom 1, +15 degrees gives 0.9, so a camera 100 units from the centre moves to
			// 90; -15 degrees gives 1/0.9 and moves it to about 111.
			const double factor = std::pow(0.9, m_zoom * event.wheelDegrees / 15.0);
			Eigen::Matrix4d moved = m;
			moved.block<3, 1>(0, 3) = c + (m.block<3, 1>(0, 3) - c) * factor;
			setViewMatrix(moved);
			event.accepted = true;
			return true;
		}
		default:
			return false;
		}
	}

	void Interaction3D::fillContextMenu(QMenu& menu)
	{
		menu.addAction(QObject::tr("Reset view"), [this]() { reset(true); });
	}
}
