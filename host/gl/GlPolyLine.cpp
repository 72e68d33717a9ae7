/*
 * Draws the stored points as one connected strip, or as a loop when closed, and draws nothing for
 * fewer than two points.
 */
#include "host/gl/GlPolyLine.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewDepthGuard.h"

namespace Ostrelan
{
	GlPolyLine::GlPolyLine(const std::vector<Eigen::Vector3d>& points, bool closed)
		: m_closed(closed)
	{
		m_points = points;
	}

	void GlPolyLine::draw(const GlView& view)
	{
		if (m_points.size() < 2)
			return;
		GL::ViewDepthGuard depth(view);
		view.drawColoured(m_closed ? GL_LINE_LOOP : GL_LINE_STRIP, m_points, {m_colour}, m_matrix);
	}
}
