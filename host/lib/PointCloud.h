#pragma once

#include "host/lib/Data.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace Ostrelan
{
	/// A set of points in the cloud's own coordinates (placed in the world by matrixToWorld).
	class PointCloud : public Data
	{
	public:
		PointCloud() = default;
		~PointCloud() override;
		explicit PointCloud(std::vector<Eigen::Vector3d> points, const std::string& name = "");

		Kind kind() const override { return PointSet; }

		const std::vector<Eigen::Vector3d>& points() const { return m_points; }
		void setPoints(std::vector<Eigen::Vector3d> points);
		int size() const { return int(m_points.size()); }

		/// Bounding box of the points (empty for an empty cloud).
		Eigen::AlignedBox3d bounds() const;

	private:
		std::vector<Eigen::Vector3d> m_points;
	};
}
