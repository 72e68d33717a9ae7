#pragma once

#include "host/lib/Geometry.h"

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	class Mesh;
}

namespace Ostrelan::MeshProcessing::Geometry
{
	/// The first point, from the segment's start, where the segment meets a triangle of the mesh; the mesh's
	/// vertices are taken to world by `meshToWorld`. A list of that one point, empty when the segment misses
	/// the mesh (or the mesh has no triangles). Points beyond the segment's ends do not count. The triangles
	/// are searched through a bounding-volume hierarchy.
	std::vector<Eigen::Vector3d> intersection(const Mesh& mesh, const ::Ostrelan::Geometry::LineSegment& segment,
											  const Eigen::Matrix4d& meshToWorld = Eigen::Matrix4d::Identity());

	/// The segment parameter t in [0, 1] where it meets the triangle (corners as columns), if it does.
	bool segmentTriangle(const Eigen::Vector3d& start, const Eigen::Vector3d& direction, const Eigen::Matrix3d& triangle,
						 double& t);
}
