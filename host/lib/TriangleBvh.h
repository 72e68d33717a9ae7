#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Ostrelan
{
	/// A bounding-volume hierarchy over triangles for nearest-surface queries. The triangles are kept in
	/// the order of the leaves, so that every leaf refers to one contiguous range; the node array is also
	/// the layout that the GPU traversal reads (two vec4 per node).
	class TriangleBvh
	{
	public:
		struct Node
		{
			/// Box corners.
			float lo[3];
			/// Inner node: index of the first child (the second follows it); leaf: first triangle.
			int32_t first;
			float hi[3];
			/// Number of triangles of a leaf; 0 for an inner node.
			int32_t count;
		};

		/// Triangles as corner triples (in any frame; the queries use the same frame).
		explicit TriangleBvh(std::vector<Eigen::Matrix3d> triangles, int leafSize = 4);

		/// Distance from p to the nearest triangle; +infinity without triangles.
		double distance(const Eigen::Vector3d& p) const;
		/// The same by a loop over every triangle (the reference of the accelerated query).
		double bruteForceDistance(const Eigen::Vector3d& p) const;

		const std::vector<Node>& nodes() const { return m_nodes; }
		/// Triangles in leaf order, columns are the corners.
		const std::vector<Eigen::Matrix3d>& triangles() const { return m_triangles; }

		/// Squared distance from p to the triangle with corners a, b, c (closest point by Voronoi regions).
		static double squaredDistance(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
			const Eigen::Vector3d& c);

	private:
		void build(int node, int begin, int end, int leafSize);

		std::vector<Eigen::Matrix3d> m_triangles;
		std::vector<Node> m_nodes;
	};
}
