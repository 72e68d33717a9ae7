#pragma once

#include "host/lib/Data.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace Ostrelan
{
	/// A triangle mesh: vertices in the mesh's own coordinates (placed in the world by matrixToWorld) and
	/// triangles as triples of vertex indices, counter-clockwise seen from outside.
	class Mesh : public Data
	{
	public:
		Mesh() = default;
		~Mesh() override;
		Mesh(std::vector<Eigen::Vector3f> vertices, std::vector<Eigen::Vector3i> triangles, const std::string& name = "");

		Kind kind() const override { return Surface; }

		const std::vector<Eigen::Vector3f>& vertices() const { return m_vertices; }
		const std::vector<Eigen::Vector3i>& triangles() const { return m_triangles; }
		int numberOfVertices() const { return int(m_vertices.size()); }
		int numberOfTriangles() const { return int(m_triangles.size()); }
		/// Replaces the geometry; triangles referring to missing vertices make the mesh invalid (isValid).
		void setGeometry(std::vector<Eigen::Vector3f> vertices, std::vector<Eigen::Vector3i> triangles);

		/// Every triangle refers to existing, distinct vertices.
		bool isValid() const;
		/// A closed, consistently oriented 2-manifold: valid, and every edge is shared by exactly two triangles
		/// that run along it in opposite directions. An empty mesh is not manifold.
		bool isManifold() const;

		/// Bounding box of the vertices in mesh coordinates (empty for a mesh without vertices).
		Eigen::AlignedBox3d bounds() const;

	private:
		std::vector<Eigen::Vector3f> m_vertices;
		std::vector<Eigen::Vector3i> m_triangles;
	};
}
