#pragma once

#include "host/lib/Mesh.h"

#include <Eigen/Geometry>

#include <utility>
#include <vector>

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
}
