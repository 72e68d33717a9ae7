#pragma once

#include "host/gl/Gl3DObject.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	class Mesh;

	/// A mesh (borrowed) drawn as filled triangles in its colour through the object matrix. In 2-D mode
	/// (`setDrawIn2D`) it draws its triangles' edges instead (render mode 4 of 2-D views), which is how a
	/// projection view overlays it.
	class GlMesh : public Gl3DObject
	{
	public:
		explicit GlMesh(const Mesh* mesh);
		/// The drawn mesh (borrowed).
		const Mesh* mesh() const { return m_mesh; }
		void setColor(const Eigen::Vector4f& colour) { m_colour = colour; }
		void setDrawIn2D(bool on) { m_drawIn2D = on; }
		bool drawIn2D() const { return m_drawIn2D; }
		void setRenderMode2d(int mode) { m_renderMode2d = mode; }
		int renderMode2d() const { return m_renderMode2d; }
		void draw(const GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		std::string typeName() const override { return "GlMesh"; }
		Eigen::Vector4f recordColour() const override { return m_colour; }

	private:
		const Mesh* m_mesh;
		Eigen::Vector4f m_colour = Eigen::Vector4f(0.8f, 0.8f, 0.8f, 1.f);
		bool m_drawIn2D = false;
		int m_renderMode2d = 0;
	};
}
