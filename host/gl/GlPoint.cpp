#include "host/gl/GlPoint.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewDepthGuard.h"

namespace Ostrelan
{
	GlPoint::GlPoint(const Eigen::Vector3d& position, float size)
		: m_size(size)
	{
		m_points = {position};
	}

	void GlPoint::draw(const GlView& view)
	{
		if (m_points.empty())
			return;
		GL::ViewDepthGuard depth(view);
		view.drawColoured(GL_POINTS, {m_points.front()}, {m_colour}, m_matrix, m_size);
	}
}
