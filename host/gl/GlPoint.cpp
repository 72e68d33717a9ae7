/*
 * Draws the first point of the list as a dot or as a cross-hair of constant screen size, which it
 * builds in window coordinates.
 */
#include "host/gl/GlPoint.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewDepthGuard.h"
#include "host/gl/ViewState.h"

#include <Eigen/Geometry>

#include <vector>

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
		if (m_crossHair)
		{
			// Six pixels each way in window coordinates, mapped back into the world at the point's depth.
			const GL::ViewState& state = view.viewState();
			const Eigen::Vector4d h = m_matrix * m_points.front().homogeneous();
			const Eigen::Vector3d world = h.head<3>() / h.w();
			const Eigen::Vector3d w = state.project(world);
			if (!w.allFinite())
				return;
			const double d = 6.0 * view.pixelScale();
			std::vector<Eigen::Vector3d> lines;
			// The offsets leave depth unchanged; consecutive pairs form the horizontal and the
			// vertical line.
			for (const Eigen::Vector3d& offset : {Eigen::Vector3d(-d, 0, 0), Eigen::Vector3d(d, 0, 0), Eigen::Vector3d(0, -d, 0),
					 Eigen::Vector3d(0, d, 0)})
				lines.push_back(state.unproject(w + offset));
			// No matrix is passed, because these points are already in world space.
			view.drawColoured(GL_LINES, lines, {m_colour});
			return;
		}
		// Tested after the cross-hair branch, so size 0 hides only the dot.
		if (m_size <= 0.f)
			return;
		view.drawColoured(GL_POINTS, {m_points.front()}, {m_colour}, m_matrix, m_size);
	}
}
