#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace Ostrelan
{
	class Mesh;
}

namespace Ostrelan
{
	/// The GPU copy of a triangle mesh: one vertex per triangle corner, each with its position in mesh
	/// coordinates and the outward normal of its triangle (from the counter-clockwise order seen from
	/// outside), so that renderers can tell entering from leaving rays whatever the projection does to the
	/// winding. The mesh's placement (matrixToWorld) is kept with it. Made and drawn on a thread with a
	/// current context; without one the copy is invalid and draws nothing.
	class MeshGl
	{
	public:
		explicit MeshGl(const Mesh& mesh);
		virtual ~MeshGl();
		MeshGl(const MeshGl&) = delete;
		MeshGl& operator=(const MeshGl&) = delete;

		bool isValid() const { return m_vertexArray != 0; }
		int numberOfTriangles() const { return m_triangles; }
		/// Mesh coordinates to world coordinates.
		const Eigen::Matrix4d& matrixToWorld() const { return m_matrixToWorld; }
		/// Bounding box of the vertices in mesh coordinates.
		const Eigen::AlignedBox3d& bounds() const { return m_bounds; }

		/// Draws the triangles with the current program: attribute 0 the position, 1 the normal.
		void draw() const;

	private:
		unsigned m_vertexArray = 0;
		unsigned m_buffer = 0;
		int m_triangles = 0;
		Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
		Eigen::AlignedBox3d m_bounds;
	};
}
