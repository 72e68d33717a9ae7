/*
 * Passes the borrowed cloud's points to the view as dots, reading them afresh on each call, so the
 * cloud must outlive its use here.
 */
#include "host/gl/GlPointCloud.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewDepthGuard.h"
#include "host/lib/PointCloud.h"

#include <Eigen/Geometry>

namespace Ostrelan
{
	GlPointCloud::GlPointCloud(const PointCloud* cloud, bool /*owned*/)
		: m_cloud(cloud)
	{
	}

	void GlPointCloud::draw(const GlView& view)
	{
		if (!m_cloud || m_cloud->points().empty())
			return;
		// In 2-D the cloud is hidden unless setShowIn2D(true) was called.
		if ((view.type() == 0 || drawingIn2D()) && !m_showIn2D)
			return;
		GL::ViewDepthGuard depth(view);
		view.drawColoured(GL_POINTS, m_cloud->points(), {m_colour}, m_matrix, m_size);
	}

	Geometry::AlignedBox GlPointCloud::bounds() const
	{
		Geometry::AlignedBox box;
		if (m_cloud)
			for (const Eigen::Vector3d& p : m_cloud->points())
				box.extend((m_matrix * p.homogeneous()).hnormalized());
		return box;
	}

	std::vector<Eigen::Vector3d> GlPointCloud::recordPoints() const
	{
		// Returns a copy in the cloud's own coordinates, without the object matrix that bounds()
		// applies.
		return m_cloud ? m_cloud->points() : std::vector<Eigen::Vector3d>{};
	}
}
