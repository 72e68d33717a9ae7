/*
 * Translates pointer and key events into edits of an annotation's point list, in a placing and an
 * editing mode. Points are picked in window space and moved by unprojecting the pointer at a
 * chosen depth. The list is copied, changed and set back as a whole, after which listeners are
 * notified. The selected, dragged and placed counters live here, apart from the list, so indices
 * are checked against its current size before use.
 */
#include "host/gui/PointBasedAnnotationManipulator.h"

#include "host/gl/GlPointBasedAnnotation.h"
#include "host/gl/GlView.h"

#include <Qt>

#include <limits>

namespace Ostrelan
{
	PointBasedAnnotationManipulator::PointBasedAnnotationManipulator(GlPointBasedAnnotation* annotation)
		: Manipulator(annotation)
	{
	}

	GlPointBasedAnnotation* PointBasedAnnotationManipulator::annotation() const
	{
		return static_cast<GlPointBasedAnnotation*>(m_object);
	}

	void PointBasedAnnotationManipulator::setInteractionMode(int mode, bool notify)
	{
		// Restarting the count makes the next click begin a new list; the old points stay until
		// that click.
		if (mode == Place)
			m_placed = 0;
		m_dragged = -1;
		Manipulator::setInteractionMode(mode, notify);
	}

	// Returns the index of the point nearest to the pointer within the pick radius, or -1. The
	// radius grows with the pixel scale: 6 pixels at scale 2 reach 12 window units. With `<=`, the
	// later of two equally near points wins.
	int PointBasedAnnotationManipulator::pick(const ViewEvent& event) const
	{
		const auto& points = annotation()->points();
		const double scale = event.view ? event.view->pixelScale() : 1.0;
		double best = pickRadius * scale;
		int found = -1;
		for (int i = 0; i < int(points.size()); ++i)
		{
			const Eigen::Vector3d w = event.state.project(points[i]);
			const double d = (w.head<2>() - event.window).norm();
			if (d <= best)
			{
				best = d;
				found = i;
			}
		}
		return found;
	}

	double PointBasedAnnotationManipulator::placementDepth(const ViewEvent& event) const
	{
		// For this view type the translation column of the view's matrix serves as a point on the
		// slice plane, and its window depth is used.
		if (event.view && event.view->type() == 0)
			return event.state.project(event.view->matrix().block<3, 1>(0, 3)).z();
		const auto& points = annotation()->points();
		if (!points.empty())
		{
			Eigen::Vector3d c = Eigen::Vector3d::Zero();
			for (const auto& p : points)
				c += p;
			// The mean of the points is projected, so a new point lands at the depth of the
			// existing ones.
			return event.state.project(c / double(points.size())).z();
		}
		return 0.5;
	}

	bool PointBasedAnnotationManipulator::handle(ViewEvent& event)
	{
		GlPointBasedAnnotation* a = annotation();
		using T = ViewEvent::Type;
		if (m_mode == Place)
		{
			const bool finish = (event.type == T::KeyPress && (event.key == Qt::Key_Return || event.key == Qt::Key_Enter)) ||
								(event.type == T::DoubleClick && a->requiredPoints() == 0);
			// Finishing needs at least one placed point; before that Enter falls through and is
			// refused below.
			if (finish && m_placed > 0)
			{
				setInteractionMode(Edit, false);
				event.accepted = true;
				return true;
			}
			if (event.type != T::Press || event.button != Qt::LeftButton || !(interactionMask & 1))
				return false;
			const Eigen::Vector3d p = event.state.unproject(Eigen::Vector3d(event.window.x(), event.window.y(), placementDepth(event)));
			// Points from before this placement are dropped on its first click only.
			std::vector<Eigen::Vector3d> points = m_placed == 0 ? std::vector<Eigen::Vector3d>() : a->points();
			points.push_back(p);
			a->setPoints(points);
			++m_placed;
			m_selected = int(points.size()) - 1;
			// With two required points the first click keeps the mode and the second switches to
			// Edit. This happens before the signals below, so listeners already see the new mode.
			if (a->requiredPoints() > 0 && m_placed >= a->requiredPoints())
				m_mode = Edit;
			event.accepted = true;
			signalPointPlaced.emitSignal(m_selected, p);
			ManipulatorEvent e;
			e.code = Changed;
			e.index = m_selected;
			e.position = p;
			notify(e);
			return true;
		}
		switch (event.type)
		{
		case T::Press:
		{
			if (event.button != Qt::LeftButton)
				return false;
			const int hit = pick(event);
			if (hit < 0)
			{
				// Clicking beside the points clears the selection but leaves the event unaccepted.
				m_selected = -1;
				return false;
			}
			m_selected = hit;
			if (!(interactionMask & 2))
				return false;
			m_dragged = hit;
			m_startPoint = a->points()[hit];
			m_pressWindow = event.window;
			event.accepted = true;
			ManipulatorEvent e;
			e.code = DragStarted;
			e.index = hit;
			e.position = m_startPoint;
			notify(e);
			return true;
		}
		case T::Move:
		{
			// The list may have become shorter since the press, so the dragged index is checked
			// again.
			if (m_dragged < 0 || m_dragged >= int(a->points().size()))
				return false;
			const double z = event.state.project(m_startPoint).z();
			const Eigen::Vector3d offset = event.state.unproject(Eigen::Vector3d(event.window.x(), event.window.y(), z)) -
										   event.state.unproject(Eigen::Vector3d(m_pressWindow.x(), m_pressWindow.y(), z));
			std::vector<Eigen::Vector3d> points = a->points();
			// Offset from the press rather than from the last move, so rounding doesn't add up and
			// the point doesn't jump to the pointer.
			points[m_dragged] = m_startPoint + offset;
			a->setPoints(points);
			event.accepted = true;
			ManipulatorEvent e;
			e.code = Changed;
			e.index = m_dragged;
			e.position = points[m_dragged];
			notify(e);
			return true;
		}
		case T::Release:
		{
			if (m_dragged < 0 || event.button != Qt::LeftButton)
				return false;
			ManipulatorEvent e;
			e.code = DragFinished;
			e.index = m_dragged;
			// If the point is gone, the drag still ends and is reported, only without setting a
			// position.
			if (m_dragged < int(a->points().size()))
				e.position = a->points()[m_dragged];
			m_dragged = -1;
			event.accepted = true;
			notify(e);
			return true;
		}
		case T::KeyPress:
		{
			if ((event.key != Qt::Key_Delete && event.key != Qt::Key_Backspace) || m_selected < 0 ||
				m_selected >= int(a->points().size()) || !(interactionMask & 4))
				return false;
			// Filled in before the erase, as the index and position describe the point being
			// removed.
			ManipulatorEvent e;
			e.code = Changed;
			e.index = m_selected;
			e.position = a->points()[m_selected];
			// The last point is not erased: the mode Off tells the owner to remove the whole
			// annotation.
			if (a->points().size() == 1)
				m_mode = Off;
			else
			{
				std::vector<Eigen::Vector3d> points = a->points();
				points.erase(points.begin() + m_selected);
				a->setPoints(points);
			}
			// Later points have moved down by one, so the old indices would name other points.
			m_selected = -1;
			m_dragged = -1;
			event.accepted = true;
			notify(e);
			return true;
		}
		default:
			return false;
		}
	}

	void PointBasedAnnotationManipulator::draw(const GlView& view)
	{
		if (m_selected < 0 || !m_object || m_selected >= int(annotation()->points().size()))
			return;
		view.drawColoured(0, {annotation()->points()[m_selected]}, {Eigen::Vector4f(1.f, 1.f, 1.f, 1.f)},
			Eigen::Matrix4d::Identity(), 9.f);
	}
}
