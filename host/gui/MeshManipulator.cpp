/*
 * Turns left-button drags on an object's projected bounding box into changes of its matrix, either
 * a shift or a turn about its centre. The press records the pointer, the matrix and the box
 * centre; each move builds one change from these and applies it to the recorded matrix, until the
 * release ends the drag. Deriving from the start keeps rounding errors from piling up.
 */
#include "host/gui/MeshManipulator.h"

#include "host/gl/GlObject.h"
#include "host/gl/GlView.h"

#include <Eigen/Geometry>
#include <Qt>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Ostrelan
{
	MeshManipulator::MeshManipulator(GlObject* object, int mode)
		: Manipulator(object)
	{
		m_mode = mode;
	}

	bool MeshManipulator::handle(ViewEvent& event)
	{
		using T = ViewEvent::Type;
		if (event.type == T::Press && event.button == Qt::LeftButton && (interactionMask & 2))
		{
			const Geometry::AlignedBox box = m_object->bounds();
			if (box.isEmpty())
				return false;
			// Inverted extremes, so that the first projected corner replaces both.
			Eigen::Vector2d lo = Eigen::Vector2d::Constant(1e300), hi = Eigen::Vector2d::Constant(-1e300);
			for (int c = 0; c < 8; ++c)
			{
				// The bits of c select the corner: c = 5 (binary 101) takes max x, min y and max
				// z.
				const Eigen::Vector3d corner((c & 1) ? box.max().x() : box.min().x(), (c & 2) ? box.max().y() : box.min().y(),
					(c & 4) ? box.max().z() : box.min().z());
				const Eigen::Vector2d w = event.state.project(corner).head<2>();
				lo = lo.cwiseMin(w);
				hi = hi.cwiseMax(w);
			}
			const double margin = pickRadius * (event.view ? event.view->pixelScale() : 1.0);
			if ((event.window.array() < lo.array() - margin).any() || (event.window.array() > hi.array() + margin).any())
				return false;
			m_dragging = true;
			m_pressWindow = event.window;
			// Both stay frozen for the whole drag, so bringing the pointer back to the press point
			// restores the start matrix.
			m_startMatrix = m_object->matrix();
			m_centre = box.center();
			event.accepted = true;
			ManipulatorEvent e;
			e.code = DragStarted;
			e.position = m_centre;
			notify(e);
			return true;
		}
		if (event.type == T::Move && m_dragging)
		{
			const Eigen::Vector2d delta = event.window - m_pressWindow;
			Eigen::Matrix4d change = Eigen::Matrix4d::Identity();
			if (m_mode == Translate)
			{
				// Both pointer positions are unprojected at one depth, so their difference is a
				// shift parallel to the screen.
				const double z = event.state.project(m_centre).z();
				change.block<3, 1>(0, 3) = event.state.unproject(Eigen::Vector3d(event.window.x(), event.window.y(), z)) -
										   event.state.unproject(Eigen::Vector3d(m_pressWindow.x(), m_pressWindow.y(), z));
			}
			else if (m_mode == Rotate && delta.norm() > 0.0)
			{
				// The screen's right and up directions in world at the centre's depth (they also hold for views
				// whose projection mirrors an axis); the axis lies in the screen plane perpendicular to the drag,
				// so that the side nearest the viewer follows the pointer.
				const double z = event.state.project(m_centre).z();
				const Eigen::Vector3d w0 = event.state.project(m_centre);
				const Eigen::Vector3d o = event.state.unproject(Eigen::Vector3d(w0.x(), w0.y(), z));
				const Eigen::Vector3d right = (event.state.unproject(Eigen::Vector3d(w0.x() + 1.0, w0.y(), z)) - o).normalized();
				const Eigen::Vector3d up = (event.state.unproject(Eigen::Vector3d(w0.x(), w0.y() + 1.0, z)) - o).normalized();
				// A drag of (10, 0) turns about `up`, one of (0, 10) about the reverse of `right`.
				// Dividing by the length needs the non-zero drag checked above.
				const Eigen::Vector3d axis = (delta.x() * up - delta.y() * right).normalized();
				// A 90 pixel drag gives 45 degrees, converted to the radians that Eigen expects.
				const Eigen::Matrix3d r = Eigen::AngleAxisd(delta.norm() * degreesPerPixel * std::numbers::pi / 180.0, axis).toRotationMatrix();
				change.block<3, 3>(0, 0) = r;
				// Solves r * c + t = c for t, which keeps the centre c in place.
				change.block<3, 1>(0, 3) = m_centre - r * m_centre;
			}
			// The change is expressed in world space, hence the multiplication from the left.
			m_object->setMatrix(change * m_startMatrix);
			event.accepted = true;
			ManipulatorEvent e;
			e.code = Changed;
			e.position = (change * m_centre.homogeneous()).hnormalized();
			notify(e);
			return true;
		}
		if (event.type == T::Release && m_dragging && event.button == Qt::LeftButton)
		{
			m_dragging = false;
			event.accepted = true;
			ManipulatorEvent e;
			e.code = DragFinished;
			notify(e);
			return true;
		}
		return false;
	}
}
