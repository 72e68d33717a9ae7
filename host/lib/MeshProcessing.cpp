/*
 * Finds the hit nearest to a segment's start on a mesh. The triangles are taken to world
 * coordinates and put in a bounding-volume hierarchy, which is walked with an explicit stack:
 * segmentBox discards nodes, segmentTriangle tests the triangles in leaves. The smallest parameter
 * found so far shortens the segment for later box tests, so the search narrows as it goes.
 */
#include "host/lib/MeshProcessing.h"

#include "host/lib/Mesh.h"
#include "host/lib/TriangleBvh.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Ostrelan::MeshProcessing::Geometry
{
	bool segmentTriangle(const Eigen::Vector3d& start, const Eigen::Vector3d& direction, const Eigen::Matrix3d& triangle,
						 double& t)
	{
		// Möller–Trumbore, with the barycentric bounds inclusive so that a hit on a shared edge counts.
		const Eigen::Vector3d a = triangle.col(0);
		const Eigen::Vector3d e1 = triangle.col(1) - a, e2 = triangle.col(2) - a;
		const Eigen::Vector3d p = direction.cross(e2);
		const double det = e1.dot(p);
		const double scale = e1.norm() * e2.norm() * direction.norm();
		// The determinant grows with all three lengths, so the threshold is relative and does not
		// depend on the mesh's units. The negated comparison also rejects NaN and triangles with a
		// zero-length edge.
		if (!(std::abs(det) > 1e-14 * scale))
			return false;
		const double inv = 1.0 / det;
		const Eigen::Vector3d s = start - a;
		// u and v are the weights of the second and third corner; the first has 1 − u − v.
		const double u = s.dot(p) * inv;
		if (u < 0.0 || u > 1.0)
			return false;
		const Eigen::Vector3d q = s.cross(e1);
		const double v = direction.dot(q) * inv;
		if (v < 0.0 || u + v > 1.0)
			return false;
		t = e2.dot(q) * inv;
		// t has been written even when it lies outside the segment, so it means something only if
		// the result is true.
		return t >= 0.0 && t <= 1.0;
	}

	namespace
	{
		/// Whether the segment start + t·direction, t in [0, tMax], meets the box (slabs, padded for the
		/// boxes' single precision).
		bool segmentBox(const Eigen::Vector3d& start, const Eigen::Vector3d& direction, const TriangleBvh::Node& node, double tMax)
		{
			double t0 = 0.0, t1 = tMax;
			for (int k = 0; k < 3; ++k)
			{
				// The pad grows with the coordinates, as float rounding does: for a slab from 0 to
				// 99 it is 1e-5 · 100 = 0.001.
				const double pad = 1e-5 * (1.0 + std::abs(double(node.lo[k])) + std::abs(double(node.hi[k])));
				const double lo = double(node.lo[k]) - pad, hi = double(node.hi[k]) + pad;
				// A segment parallel to the slab is tested directly, since dividing by zero could
				// give 0/0 = NaN for a start on the slab's plane.
				if (direction[k] == 0.0)
				{
					if (start[k] < lo || start[k] > hi)
						return false;
					continue;
				}
				double a = (lo - start[k]) / direction[k], b = (hi - start[k]) / direction[k];
				if (a > b)
					std::swap(a, b);
				t0 = std::max(t0, a);
				t1 = std::min(t1, b);
				if (t0 > t1)
					return false;
			}
			return true;
		}
	}

	std::vector<Eigen::Vector3d> intersection(const Mesh& mesh, const ::Ostrelan::Geometry::LineSegment& segment,
											  const Eigen::Matrix4d& meshToWorld)
	{
		std::vector<Eigen::Matrix3d> triangles;
		triangles.reserve(mesh.triangles().size());
		const auto& v = mesh.vertices();
		for (const Eigen::Vector3i& f : mesh.triangles())
		{
			Eigen::Matrix3d t;
			for (int k = 0; k < 3; ++k)
				t.col(k) = (meshToWorld * v[size_t(f[k])].cast<double>().homogeneous()).hnormalized();
			triangles.push_back(t);
		}
		if (triangles.empty())
			return {};
		const TriangleBvh bvh(std::move(triangles));
		const auto& nodes = bvh.nodes();
		// Leaf ranges index the hierarchy's own triangle list; the local one has been moved from.
		const auto& tris = bvh.triangles();
		const Eigen::Vector3d start = segment.start(), direction = segment.direction();
		double best = std::numeric_limits<double>::infinity();
		std::vector<int> stack{0};
		while (!stack.empty() && !nodes.empty())
		{
			const TriangleBvh::Node& node = nodes[size_t(stack.back())];
			stack.pop_back();
			// Boxes entered only beyond the best hit cannot improve it and are skipped.
			if (!segmentBox(start, direction, node, std::min(best, 1.0)))
				continue;
			if (node.count > 0)
			{
				for (int i = node.first; i < node.first + node.count; ++i)
				{
					double t = 0.0;
					if (segmentTriangle(start, direction, tris[size_t(i)], t) && t < best)
						best = t;
				}
			}
			else
			{
				// An inner node has count 0 and its children are neighbours in the array, first
				// and first + 1. The visiting order affects only how early boxes are skipped, not
				// the nearest parameter.
				stack.push_back(node.first);
				stack.push_back(node.first + 1);
			}
		}
		if (!std::isfinite(best))
			return {};
		return {start + best * direction};
	}
}
