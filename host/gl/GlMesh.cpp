/*
 * Rebuilds a vertex list from the borrowed mesh on every draw and passes it, untransformed, to the
 * view together with the object matrix.
 */
#include "host/gl/GlMesh.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewDepthGuard.h"
#include "host/lib/Mesh.h"

#include <Eigen/Geometry>

namespace Ostrelan
{
	GlMesh::GlMesh(const Mesh* mesh)
		: m_mesh(mesh)
	{
	}

	void GlMesh::draw(const GlView& view)
	{
		if (!m_mesh || m_mesh->numberOfTriangles() == 0)
			return;
		// Either condition makes the draw 2-D, where the mesh stays hidden unless
		// setDrawIn2D(true) was called.
		const bool in2D = view.type() == 0 || drawingIn2D();
		if (in2D && !m_drawIn2D)
			return;
		std::vector<Eigen::Vector3d> points;
		const auto& v = m_mesh->vertices();
		for (const Eigen::Vector3i& t : m_mesh->triangles())
		{
			if (in2D)
				for (int k = 0; k < 3; ++k)
				{
					// The modulo closes the outline: edges 0-1, 1-2 and 2-0, so six points per
					// triangle instead of three.
					points.push_back(v[size_t(t[k])].cast<double>());
					points.push_back(v[size_t(t[(k + 1) % 3])].cast<double>());
				}
			else
				for (int k = 0; k < 3; ++k)
					points.push_back(v[size_t(t[k])].cast<double>());
		}
		GL::ViewDepthGuard depth(view);
		view.drawColoured(in2D ? GL_LINES : GL_TRIANGLES, points, {m_colour}, m_matrix);
	}

	Geometry::AlignedBox GlMesh::bounds() const
	{
		Geometry::AlignedBox box;
		if (m_mesh)
			for (const Eigen::Vector3f& p : m_mesh->vertices())
				box.extend((m_matrix * p.cast<double>().homogeneous()).hnormalized());
		return box;
	}
}
