/*
 * Answers nearest-triangle distance queries with a tree of boxes. The constructor takes over the
 * triangles and build reorders them in place while it splits, so a leaf needs just a start and a
 * count. The query walks the tree with a stack of its own, using the box distance as a lower
 * bound, and hands the triangles of a leaf to squaredDistance. Comparisons run on squared
 * distances, and the root is taken once at the end.
 */
#include "host/lib/TriangleBvh.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Ostrelan
{
	namespace
	{
		double boxSquaredDistance(const TriangleBvh::Node& n, const Eigen::Vector3d& p)
		{
			double s = 0.0;
			for (int k = 0; k < 3; ++k)
			{
				// On each axis the larger overshoot counts, or 0 inside: for lo 2 and hi 5, p = 1
				// gives 1 and p = 3 gives 0.
				const double d = std::max({double(n.lo[k]) - p[k], 0.0, p[k] - double(n.hi[k])});
				s += d * d;
			}
			return s;
		}
	}

	TriangleBvh::TriangleBvh(std::vector<Eigen::Matrix3d> triangles, int leafSize)
		: m_triangles(std::move(triangles))
	{
		if (m_triangles.empty())
			return;
		// build writes into an existing slot, so the root is made first. A leaf size below 1 is
		// raised to 1, as a single triangle cannot be split further and the recursion would not
		// end.
		m_nodes.resize(1);
		build(0, 0, int(m_triangles.size()), std::max(1, leafSize));
	}

	// Median split along the longest axis of the centroids' box; node 0 is the root and the two children of
	// an inner node are stored next to each other.
	void TriangleBvh::build(int node, int begin, int end, int leafSize)
	{
		Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
		Eigen::Vector3d hi = -lo, clo = lo, chi = hi;
		for (int i = begin; i < end; ++i)
		{
			const Eigen::Matrix3d& t = m_triangles[size_t(i)];
			lo = lo.cwiseMin(t.rowwise().minCoeff());
			hi = hi.cwiseMax(t.rowwise().maxCoeff());
			const Eigen::Vector3d c = t.rowwise().mean();
			clo = clo.cwiseMin(c);
			chi = chi.cwiseMax(c);
		}
		Node& n = m_nodes[size_t(node)];
		for (int k = 0; k < 3; ++k)
		{
			// Rounded outwards, so that the float box never cuts off a part of a triangle.
			n.lo[k] = std::nextafter(float(lo[k]), -std::numeric_limits<float>::infinity());
			n.hi[k] = std::nextafter(float(hi[k]), std::numeric_limits<float>::infinity());
		}
		if (end - begin <= leafSize)
		{
			n.first = begin;
			n.count = end - begin;
			return;
		}
		int axis = 0;
		(chi - clo).maxCoeff(&axis);
		// Halving by count, not by position, ends the recursion even when centroids coincide. With
		// leaf size 4, 10 triangles become 5 and 5, then 2 and 3 each: four leaves.
		const int mid = (begin + end) / 2;
		// The sum of a row is three times the centroid's coordinate, which gives the same order.
		std::nth_element(m_triangles.begin() + begin, m_triangles.begin() + mid, m_triangles.begin() + end,
			[axis](const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) { return a.row(axis).sum() < b.row(axis).sum(); });
		const int left = int(m_nodes.size());
		n.first = left;
		n.count = 0;
		// The resize may move the nodes and leave n dangling, so its fields are set before and it
		// is not used after.
		m_nodes.resize(m_nodes.size() + 2);
		build(left, begin, mid, leafSize);
		build(left + 1, mid, end, leafSize);
	}

	double TriangleBvh::distance(const Eigen::Vector3d& p) const
	{
		double best = std::numeric_limits<double>::infinity();
		if (m_nodes.empty())
			return best;
		// Depth first, nearer child first; a box farther than the best triangle so far is skipped.
		int stack[64];
		int top = 0;
		stack[top++] = 0;
		while (top > 0)
		{
			const Node& n = m_nodes[size_t(stack[--top])];
			// Tested when popped, since best may have shrunk after the push.
			if (boxSquaredDistance(n, p) >= best)
				continue;
			if (n.count > 0)
			{
				for (int i = n.first; i < n.first + n.count; ++i)
				{
					const Eigen::Matrix3d& t = m_triangles[size_t(i)];
					best = std::min(best, squaredDistance(p, t.col(0), t.col(1), t.col(2)));
				}
				continue;
			}
			const double dl = boxSquaredDistance(m_nodes[size_t(n.first)], p);
			const double dr = boxSquaredDistance(m_nodes[size_t(n.first + 1)], p);
			// The median split keeps the depth at log2 of the triangle count, far below the stack size.
			if (dl < dr)
			{
				stack[top++] = n.first + 1;
				stack[top++] = n.first;
			}
			else
			{
				stack[top++] = n.first;
				stack[top++] = n.first + 1;
			}
		}
		return std::sqrt(best);
	}

	double TriangleBvh::bruteForceDistance(const Eigen::Vector3d& p) const
	{
		double best = std::numeric_limits<double>::infinity();
		for (const Eigen::Matrix3d& t : m_triangles)
			best = std::min(best, squaredDistance(p, t.col(0), t.col(1), t.col(2)));
		return std::sqrt(best);
	}

	double TriangleBvh::squaredDistance(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
		const Eigen::Vector3d& c)
	{
		const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
		const double d1 = ab.dot(ap), d2 = ac.dot(ap);
		if (d1 <= 0.0 && d2 <= 0.0)
			return ap.squaredNorm();
		const Eigen::Vector3d bp = p - b;
		const double d3 = ab.dot(bp), d4 = ac.dot(bp);
		if (d3 >= 0.0 && d4 <= d3)
			return bp.squaredNorm();
		const double vc = d1 * d4 - d3 * d2;
		// Closest point on edge ab. For a = (0,0,0), b = (4,0,0), c = (0,4,0) and p = (1,-2,0), d1
		// = 4 and d3 = -12 put it at 4 / 16 = 0.25 along ab, which is (1,0,0), at squared distance
		// 4.
		if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0)
			return (ap - ab * (d1 / (d1 - d3))).squaredNorm();
		const Eigen::Vector3d cp = p - c;
		const double d5 = ab.dot(cp), d6 = ac.dot(cp);
		if (d6 >= 0.0 && d5 <= d6)
			return cp.squaredNorm();
		const double vb = d5 * d2 - d1 * d6;
		if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0)
			return (ap - ac * (d2 / (d2 - d6))).squaredNorm();
		const double va = d3 * d6 - d5 * d4;
		if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0)
			return (bp - (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)))).squaredNorm();
		const double denom = va + vb + vc;
		if (!(denom > 0.0))
		{
			// A degenerate triangle: the nearest of its three edges.
			auto seg = [&p](const Eigen::Vector3d& u, const Eigen::Vector3d& v) {
				const Eigen::Vector3d e = v - u;
				const double l = e.squaredNorm();
				const double t = l > 0.0 ? std::clamp((p - u).dot(e) / l, 0.0, 1.0) : 0.0;
				return (p - u - t * e).squaredNorm();
			};
			return std::min({seg(a, b), seg(b, c), seg(c, a)});
		}
		// Inside the face, v and w are the weights of b and c and a has the rest, so a + ab * v +
		// ac * w is the closest point.
		const double v = vb / denom, w = vc / denom;
		return (ap - ab * v - ac * w).squaredNorm();
	}
}
