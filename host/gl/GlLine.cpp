/*
 * Draws the first two stored points as one line with the annotation's colour and matrix; fewer
 * points draw nothing.
 */
#include "host/gl/GlLine.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewDepthGuard.h"

namespace Ostrelan
{
	GlLine::GlLine(const Eigen::Vector3d& from, const Eigen::Vector3d& to) { m_points = {from, to}; }

	void GlLine::draw(const GlView& view)
	{
		if (m_points.size() < 2)
			return;
		GL::ViewDepthGuard depth(view);
		view.drawColoured(GL_LINES, {m_points[0], m_points[1]}, {m_colour}, m_matrix);
	}
}
