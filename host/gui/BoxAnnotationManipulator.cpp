/*
 * Turns pointer events into edits of a box's centre, size and axes. A press picks the nearest
 * handle and records the pointer, centre, size and handle position. Each move is computed from
 * those start values, not from the previous move, so rounding does not build up. The active handle
 * carries the drag between calls: while it is -1, moves and releases are left unhandled.
 */
#include "host/gui/BoxAnnotationManipulator.h"

#include "host/gl/GlBox.h"
#include "host/gl/GlView.h"

#include <Qt>

#include <algorithm>

namespace Ostrelan
{
	BoxAnnotationManipulator::BoxAnnotationManipulator(GlBox* box)
		: Manipulator(box)
	{
	}

	GlBox* BoxAnnotationManipulator::box() const
	{
		return static_cast<GlBox*>(m_object);
	}

	void BoxAnnotationManipulator::setDefaultOrientation(const Eigen::Matrix3d& orientation)
	{
		Eigen::Matrix3d axes = orientation;
		for (int k = 0; k < 3; ++k)
		{
			const double n = axes.col(k).norm();
			// Written as a negated test so that NaN is refused too; the work is on a copy, so a
			// refusal leaves the stored axes and the box unchanged.
			if (!(n > 0.0) || !std::isfinite(n))
				return;
			axes.col(k) /= n;
		}
		m_default = axes;
		// While the box follows the view, the new default is only stored.
		if (box() && !m_adjust)
			box()->setAxes(m_default);
	}

	std::vector<Eigen::Vector3d> BoxAnnotationManipulator::handles() const
	{
		const GlBox* b = box();
		std::vector<Eigen::Vector3d> h{b->centre()};
		// Axis k gets index 1 + 2k for its + face and 2 + 2k for its − face, which the drag code
		// decodes again.
		for (int k = 0; k < 3; ++k)
			for (double sign : {1.0, -1.0})
				h.push_back(b->centre() + sign * 0.5 * b->size()[k] * b->axes().col(k));
		return h;
	}

	bool BoxAnnotationManipulator::handle(ViewEvent& event)
	{
		GlBox* b = box();
		using T = ViewEvent::Type;
		if (event.type == T::Press && event.button == Qt::LeftButton && (interactionMask & 2))
		{
			const std::vector<Eigen::Vector3d> h = handles();
			const double scale = event.view ? event.view->pixelScale() : 1.0;
			double best = pickRadius * scale;
			int found = -1;
			for (int i = 0; i < int(h.size()); ++i)
			{
				const double d = (event.state.project(h[i]).head<2>() - event.window).norm();
				// The margin lets the earlier handle keep a tie: looking straight along an axis in
				// a parallel view, the centre wins over the two faces it coincides with.
				if (d < best - 1e-9)
				{
					best = d;
					found = i;
				}
			}
			if (found < 0)
				return false;
			if (m_adjust)
			{
				// The camera's axes in world: the rows of the model-view rotation.
				Eigen::Matrix3d axes = event.state.modelView().block<3, 3>(0, 0).transpose();
				for (int k = 0; k < 3; ++k)
					axes.col(k).normalize();
				b->setAxes(axes);
			}
			m_handle = found;
			m_pressWindow = event.window;
			m_startCentre = b->centre();
			m_startSize = b->size();
			// Computed again because new axes may have moved the face centres since the pick.
			m_startHandle = handles()[found];
			event.accepted = true;
			ManipulatorEvent e;
			e.code = DragStarted;
			e.index = found;
			e.position = m_startHandle;
			notify(e);
			return true;
		}
		if (event.type == T::Move && m_handle >= 0)
		{
			// Both pointer positions are unprojected at the grabbed handle's depth, so their
			// difference is the world shift that keeps the handle under the pointer.
			const double z = event.state.project(m_startHandle).z();
			const Eigen::Vector3d offset = event.state.unproject(Eigen::Vector3d(event.window.x(), event.window.y(), z)) -
										   event.state.unproject(Eigen::Vector3d(m_pressWindow.x(), m_pressWindow.y(), z));
			if (m_handle == 0)
				b->setCentre(m_startCentre + offset);
			else
			{
				// Handle 4 gives k = 3 / 2 = 1 and an odd remainder, so sign −1: the −y face.
				const int k = (m_handle - 1) / 2;
				const double sign = (m_handle - 1) % 2 == 0 ? 1.0 : -1.0;
				const Eigen::Vector3d axis = sign * b->axes().col(k);
				Eigen::Vector3d size = m_startSize;
				// Only the shift along the outward axis counts; the floor keeps the size from
				// reaching zero or turning negative.
				size[k] = std::max(1e-6, m_startSize[k] + offset.dot(axis));
				b->setSize(size);
				// Half the size change goes to the centre, which holds the opposite face still:
				// growing from 10 to 14 shifts it by 2.
				b->setCentre(m_startCentre + axis * 0.5 * (size[k] - m_startSize[k]));
			}
			event.accepted = true;
			ManipulatorEvent e;
			e.code = Changed;
			e.index = m_handle;
			e.position = handles()[m_handle];
			notify(e);
			return true;
		}
		if (event.type == T::Release && m_handle >= 0 && event.button == Qt::LeftButton)
		{
			ManipulatorEvent e;
			e.code = DragFinished;
			e.index = m_handle;
			e.position = handles()[m_handle];
			// Cleared after the position was read with it as index, and before notify, so
			// receivers already see no drag.
			m_handle = -1;
			event.accepted = true;
			notify(e);
			return true;
		}
		return false;
	}

	void BoxAnnotationManipulator::draw(const GlView& view)
	{
		if (!box())
			return;
		view.drawColoured(0, handles(), {Eigen::Vector4f(1.f, 1.f, 1.f, 1.f)}, Eigen::Matrix4d::Identity(), 5.f);
	}
}
