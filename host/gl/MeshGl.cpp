/*
 * Copies a mesh into one immutable vertex buffer and draws it without indices. The constructor
 * does the whole upload, so later changes to the mesh do not reach this copy; draw() only binds
 * the vertex array and issues the call. Placement and bounds are taken even when no GL objects are
 * made.
 */
#include "host/gl/MeshGl.h"

#include "host/gl/GlHeaders.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Mesh.h"

#include <vector>

namespace Ostrelan
{
	MeshGl::MeshGl(const Mesh& mesh)
		: m_matrixToWorld(mesh.matrixToWorld())
		, m_bounds(mesh.bounds())
	{
		if (!GL::hasCurrentContext() || !mesh.isValid() || mesh.numberOfTriangles() == 0)
			return;
		const auto& vertices = mesh.vertices();
		std::vector<float> data;
		// 18 floats per triangle: three corners of position and normal.
		data.reserve(size_t(mesh.numberOfTriangles()) * 18);
		for (const Eigen::Vector3i& t : mesh.triangles())
		{
			const Eigen::Vector3f a = vertices[size_t(t[0])], b = vertices[size_t(t[1])], c = vertices[size_t(t[2])];
			// Not normalised: its length is twice the triangle's area, so only its direction and
			// sign should be relied on.
			const Eigen::Vector3f n = (b - a).cross(c - a);
			for (const Eigen::Vector3f* p : {&a, &b, &c})
			{
				data.insert(data.end(), {p->x(), p->y(), p->z(), n.x(), n.y(), n.z()});
			}
		}
		m_triangles = mesh.numberOfTriangles();
		glCreateBuffers(1, &m_buffer);
		glNamedBufferStorage(m_buffer, GLsizeiptr(data.size() * sizeof(float)), data.data(), 0);
		glCreateVertexArrays(1, &m_vertexArray);
		glVertexArrayVertexBuffer(m_vertexArray, 0, m_buffer, 0, 6 * sizeof(float));
		for (GLuint attribute : {0u, 1u})
		{
			glEnableVertexArrayAttrib(m_vertexArray, attribute);
			// Normals start 12 bytes into each 24-byte vertex.
			glVertexArrayAttribFormat(m_vertexArray, attribute, 3, GL_FLOAT, GL_FALSE, attribute * 3 * sizeof(float));
			glVertexArrayAttribBinding(m_vertexArray, attribute, 0);
		}
	}

	MeshGl::~MeshGl()
	{
		if (m_vertexArray != 0 && GL::hasCurrentContext())
		{
			glDeleteVertexArrays(1, &m_vertexArray);
			glDeleteBuffers(1, &m_buffer);
		}
	}

	void MeshGl::draw() const
	{
		if (m_vertexArray == 0 || !GL::hasCurrentContext())
			return;
		// The caller's vertex array binding is put back after the draw.
		GLint previous = 0;
		glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
		glBindVertexArray(m_vertexArray);
		glDrawArrays(GL_TRIANGLES, 0, 3 * m_triangles);
		glBindVertexArray(GLuint(previous));
	}
}
