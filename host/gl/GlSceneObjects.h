#pragma once

#include "host/core/Signal.h"
#include "host/gl/GlObject.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	class Mesh;
	class PointCloud;

	/// A 3-D scene object with its own placement (the object matrix, object to world).
	class Gl3DObject : public GlObject
	{
	};

	/// An annotation: a coloured figure of lines or points drawn over the views.
	class GlAnnotation : public GlObject
	{
	public:
		void setColor(const Eigen::Vector4f& colour) { m_colour = colour; }
		const Eigen::Vector4f& color() const { return m_colour; }
		void setLineWidth(float width) { m_lineWidth = width; }
		float lineWidth() const { return m_lineWidth; }
		Eigen::Vector4f recordColour() const override { return m_colour; }

	protected:
		Eigen::Vector4f m_colour = Eigen::Vector4f(1.f, 1.f, 0.f, 1.f);
		float m_lineWidth = 1.f;
	};

	/// An annotation defined by a list of world points.
	class GlPointBasedAnnotation : public GlAnnotation
	{
	public:
		/// The number of points the figure takes (0: any).
		virtual int requiredPoints() const { return 0; }
		void setPoints(const std::vector<Eigen::Vector3d>& points) { m_points = points; }
		const std::vector<Eigen::Vector3d>& points() const { return m_points; }
		Geometry::AlignedBox bounds() const override;
		std::vector<Eigen::Vector3d> recordPoints() const override { return m_points; }

	protected:
		std::vector<Eigen::Vector3d> m_points;
	};

	/// A point, drawn as a square dot of the point size (pixels).
	class GlPoint : public GlPointBasedAnnotation
	{
	public:
		explicit GlPoint(const Eigen::Vector3d& position = Eigen::Vector3d::Zero(), float size = 5.f);
		int requiredPoints() const override { return 1; }
		void setPointSize(float size) { m_size = size; }
		float pointSize() const { return m_size; }
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlPoint"; }

	private:
		float m_size;
	};

	/// A segment between two points.
	class GlLine : public GlPointBasedAnnotation
	{
	public:
		GlLine(const Eigen::Vector3d& from = Eigen::Vector3d::Zero(), const Eigen::Vector3d& to = Eigen::Vector3d::Zero());
		int requiredPoints() const override { return 2; }
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlLine"; }
	};

	/// A line through the points in order, closed back to the first when asked.
	class GlPolyLine : public GlPointBasedAnnotation
	{
	public:
		explicit GlPolyLine(const std::vector<Eigen::Vector3d>& points = {}, bool closed = false);
		void setClosed(bool closed) { m_closed = closed; }
		bool closed() const { return m_closed; }
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlPolyLine"; }

	private:
		bool m_closed;
	};

	/// A circle given by its centre and a point on it, in the plane with the given normal; drawn as a
	/// closed line of 64 pieces.
	class GlCircle : public GlPointBasedAnnotation
	{
	public:
		GlCircle(const Eigen::Vector3d& centre = Eigen::Vector3d::Zero(), double radius = 1.0,
			const Eigen::Vector3d& normal = Eigen::Vector3d::UnitZ());
		int requiredPoints() const override { return 2; }
		double radius() const;
		void setNormal(const Eigen::Vector3d& normal) { m_normal = normal; }
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlCircle"; }
		/// The points of the drawn outline.
		std::vector<Eigen::Vector3d> outline() const;

	private:
		Eigen::Vector3d m_normal;
	};

	/// An arrow from the first point to the second, with a head of two strokes a fifth of its length.
	class GlArrow : public GlPointBasedAnnotation
	{
	public:
		GlArrow(const Eigen::Vector3d& from = Eigen::Vector3d::Zero(), const Eigen::Vector3d& to = Eigen::Vector3d::UnitX());
		int requiredPoints() const override { return 2; }
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlArrow"; }
	};

	/// A box given by its centre, full size and axes (the columns of a rotation, world). 3-D views draw its
	/// twelve edges in the wireframe colour; slice views draw its section with the slice plane in the
	/// cross-section colour. Changing any of these announces `signalChanged`.
	class GlBox : public Gl3DObject
	{
	public:
		GlBox(const Eigen::Vector3d& centre = Eigen::Vector3d::Zero(), const Eigen::Vector3d& size = Eigen::Vector3d::Ones(),
			const Eigen::Matrix3d& axes = Eigen::Matrix3d::Identity());
		void setCentre(const Eigen::Vector3d& centre);
		void setSize(const Eigen::Vector3d& size);
		void setAxes(const Eigen::Matrix3d& axes);
		void setWireframeColor(const Eigen::Vector4f& colour);
		void setCrossSectionColor(const Eigen::Vector4f& colour);
		const Eigen::Vector3d& centre() const { return m_centre; }
		const Eigen::Vector3d& size() const { return m_size; }
		const Eigen::Matrix3d& axes() const { return m_axes; }
		const Eigen::Vector4f& wireframeColor() const { return m_wireframe; }
		const Eigen::Vector4f& crossSectionColor() const { return m_crossSection; }
		/// The eight corners (bit 0: +x half, bit 1: +y, bit 2: +z).
		std::vector<Eigen::Vector3d> corners() const;
		/// The corners of the section with the plane z = 0 of the pose (in world), in order round the section.
		std::vector<Eigen::Vector3d> crossSection(const Eigen::Matrix4d& slicePose) const;

		void draw(const GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		std::string typeName() const override { return "GlBox"; }
		Eigen::Vector4f recordColour() const override { return m_wireframe; }
		std::vector<Eigen::Vector3d> recordPoints() const override { return corners(); }

		Signal<> signalChanged;

	private:
		Eigen::Vector3d m_centre;
		Eigen::Vector3d m_size;
		Eigen::Matrix3d m_axes;
		Eigen::Vector4f m_wireframe = Eigen::Vector4f(0.2f, 0.8f, 1.f, 1.f);
		Eigen::Vector4f m_crossSection = Eigen::Vector4f(1.f, 0.6f, 0.f, 1.f);
	};

	/// A mesh (borrowed) drawn as filled triangles in its colour through the object matrix. In 2-D mode
	/// (`setDrawIn2D`) it draws its triangles' edges instead (render mode 4 of 2-D views), which is how a
	/// projection view overlays it.
	class GlMesh : public Gl3DObject
	{
	public:
		explicit GlMesh(const Mesh* mesh);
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

	/// The points of a point cloud (borrowed) as dots of the point size. `owned` is kept for callers that
	/// hand over the cloud's lifetime elsewhere; the object never deletes it.
	class GlPointCloud : public Gl3DObject
	{
	public:
		explicit GlPointCloud(const PointCloud* cloud, bool owned = false);
		void setPointSize(float size) { m_size = size; }
		float pointSize() const { return m_size; }
		void setColor(const Eigen::Vector4f& colour) { m_colour = colour; }
		void setShowIn2D(bool on) { m_showIn2D = on; }
		bool showIn2D() const { return m_showIn2D; }
		void draw(const GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		std::string typeName() const override { return "GlPointCloud"; }
		Eigen::Vector4f recordColour() const override { return m_colour; }
		std::vector<Eigen::Vector3d> recordPoints() const override;

	private:
		const PointCloud* m_cloud;
		float m_size = 3.f;
		Eigen::Vector4f m_colour = Eigen::Vector4f(1.f, 0.3f, 0.3f, 1.f);
		bool m_showIn2D = false;
	};
}
