/*
 * Holds the points of a cloud, announces their replacement and its deletion, and computes their
 * bounds.
 */
#include "host/lib/PointCloud.h"

#include <utility>

namespace Ostrelan
{
	PointCloud::PointCloud(std::vector<Eigen::Vector3d> points, const std::string& name)
		: m_points(std::move(points))
	{
		setName(name);
	}

	PointCloud::~PointCloud() { announceDeletion(); }

	void PointCloud::setPoints(std::vector<Eigen::Vector3d> points)
	{
		m_points = std::move(points);
		// Announced after the move, so listeners reading points() get the new ones.
		announceDataChanged();
	}

	Eigen::AlignedBox3d PointCloud::bounds() const
	{
		Eigen::AlignedBox3d box;
		for (const auto& p : m_points)
			box.extend(p);
		return box;
	}
}
