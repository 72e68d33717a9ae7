#pragma once

#include "host/lib/Geometry.h"
#include "host/lib/Mesh.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>
#include <numbers>

namespace Ostrelan::MeshTest
{
	/// An axis-aligned cube of the given edge centred at the origin of its mesh coordinates, triangles
	/// oriented counter-clockwise seen from outside.
	inline Mesh cube(float edge)
	{
		std::vector<Eigen::Vector3f> v;
		for (int i = 0; i < 8; ++i)
			v.emplace_back((i & 1 ? 0.5f : -0.5f) * edge, (i & 2 ? 0.5f : -0.5f) * edge, (i & 4 ? 0.5f : -0.5f) * edge);
		// Faces as quads of corner indices; each is split in two and oriented outwards.
		const int quads[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
		std::vector<Eigen::Vector3i> t;
		for (const auto& q : quads)
			for (Eigen::Vector3i tri : {Eigen::Vector3i(q[0], q[1], q[2]), Eigen::Vector3i(q[0], q[2], q[3])})
			{
				const Eigen::Vector3f a = v[size_t(tri[0])], b = v[size_t(tri[1])], c = v[size_t(tri[2])];
				if ((b - a).cross(c - a).dot(a + b + c) < 0.f)
					std::swap(tri[1], tri[2]);
				t.push_back(tri);
			}
		return Mesh(v, t, "cube");
	}

	/// Length of a ray (from its start through its end, and beyond) inside the axis-aligned cube of the
	/// given edge centred at the origin: the slab method.
	inline double rayLengthInCube(const Geometry::LineSegment& ray, double edge)
	{
		const Eigen::Vector3d a = ray.start(), d = ray.direction();
		double t0 = 0.0, t1 = 1e9;
		for (int i = 0; i < 3; ++i)
		{
			if (std::abs(d[i]) < 1e-12)
			{
				if (std::abs(a[i]) > 0.5 * edge)
					return 0.0;
				continue;
			}
			double ta = (-0.5 * edge - a[i]) / d[i], tb = (0.5 * edge - a[i]) / d[i];
			if (ta > tb)
				std::swap(ta, tb);
			t0 = std::max(t0, ta);
			t1 = std::min(t1, tb);
		}
		return t1 > t0 ? (t1 - t0) * d.norm() : 0.0;
	}

	/// A closed UV sphere of the radius about the origin: `segments` vertices per ring, `rings` − 1 rings
	/// between the poles (2 · segments · (rings − 1) triangles), every vertex on the sphere, triangles
	/// counter-clockwise seen from outside.
	inline Mesh uvSphere(float radius, int segments, int rings)
	{
		const double pi = std::numbers::pi;
		std::vector<Eigen::Vector3f> v;
		v.emplace_back(0.f, 0.f, radius);
		for (int r = 1; r < rings; ++r)
		{
			const double theta = pi * r / rings;
			for (int s = 0; s < segments; ++s)
			{
				const double phi = 2.0 * pi * s / segments;
				v.emplace_back(float(radius * std::sin(theta) * std::cos(phi)), float(radius * std::sin(theta) * std::sin(phi)),
					float(radius * std::cos(theta)));
			}
		}
		v.emplace_back(0.f, 0.f, -radius);
		const int south = int(v.size()) - 1;
		auto ring = [segments](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
		std::vector<Eigen::Vector3i> t;
		for (int s = 0; s < segments; ++s)
		{
			t.emplace_back(0, ring(1, s), ring(1, s + 1));
			t.emplace_back(south, ring(rings - 1, s + 1), ring(rings - 1, s));
			for (int r = 1; r + 1 < rings; ++r)
			{
				t.emplace_back(ring(r, s), ring(r + 1, s), ring(r + 1, s + 1));
				t.emplace_back(ring(r, s), ring(r + 1, s + 1), ring(r, s + 1));
			}
		}
		return Mesh(v, t, "sphere");
	}
}
