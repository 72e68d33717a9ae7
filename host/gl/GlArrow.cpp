/*
 * Draws an arrow as three line segments, one shaft and two head strokes; fewer than two points or
 * zero length draw nothing.
 */
#include "host/gl/GlArrow.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewDepthGuard.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace Ostrelan
{
	GlArrow::GlArrow(const Eigen::Vector3d& from, const Eigen::Vector3d& to) { m_points = {from, to}; }

	void GlArrow::draw(const GlView& view)
	{
		if (m_points.size() < 2)
			return;
		const Eigen::Vector3d from = m_points[0], to = m_points[1];
		const Eigen::Vector3d d = to - from;
		if (d.norm() == 0.0)
			return;
		// The head's strokes lie in the plane of the arrow and the view's depth axis.
		const Eigen::Vector3d viewAxis = view.viewState().modelView().inverse().block<3, 1>(0, 2);
		// Perpendicular to both the arrow and the view axis, so the head opens sideways to the
		// viewer.
		Eigen::Vector3d side = d.cross(viewAxis);
		// An arrow along the view axis has no such direction; another perpendicular replaces it.
		if (side.norm() < 1e-9 * d.norm())
			side = d.unitOrthogonal() * d.norm();
		side = side.normalized() * d.norm() * 0.1;
		const Eigen::Vector3d back = to - 0.2 * d;
		GL::ViewDepthGuard depth(view);
		view.drawColoured(GL_LINES, {from, to, to, back + side, to, back - side}, {m_colour}, m_matrix);
	}
}
