/*
 * Turns annotations, boxes, meshes and point clouds into vertex lists and passes them to the
 * view's drawColoured. Each draw first returns if it has nothing to show, then holds a
 * DepthForView across the draw call. Most objects pass their points untransformed together with
 * m_matrix, while GlBox applies m_matrix in corners and so draws without one. The bounds methods
 * apply the matrix to every point and give an empty box when there are none.
 */
#include "host/gl/GlSceneObjects.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlView.h"
#include "host/gl/StateGuard.h"
#include "host/lib/Mesh.h"
#include "host/lib/PointCloud.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	namespace
	{
		/// Depth testing in 3-D views only, restored when the draw ends.
		class DepthForView
		{
		public:
			// m_guard is initialised before the body runs, so it records the depth state from
			// before the change. The object must be a named local that outlives the draw call; a
			// temporary would restore the state too early.
			explicit DepthForView(const GlView& view)
				: m_guard(GL::StateGuard::Depth)
			{
				if (view.type() == 1)
					glEnable(GL_DEPTH_TEST);
				else
					glDisable(GL_DEPTH_TEST);
			}

		private:
			GL::StateGuard m_guard;
		};

		std::vector<Eigen::Vector4f> one(const Eigen::Vector4f& c) { return {c}; }
	}

	Geometry::AlignedBox GlPointBasedAnnotation::bounds() const
	{
		Geometry::AlignedBox box;
		// Dividing by w through hnormalized keeps the result right for matrices with a projective
		// part too.
		for (const Eigen::Vector3d& p : m_points)
			box.extend((m_matrix * p.homogeneous()).hnormalized());
		return box;
	}

	GlPoint::GlPoint(const Eigen::Vector3d& position, float size)
		: m_size(size)
	{
		m_points = {position};
	}

	void GlPoint::draw(const GlView& view)
	{
		if (m_points.empty())
			return;
		DepthForView depth(view);
		// setPoints accepts a list of any length; only its first point is drawn.
		view.drawColoured(GL_POINTS, {m_points.front()}, one(m_colour), m_matrix, m_size);
	}

	GlLine::GlLine(const Eigen::Vector3d& from, const Eigen::Vector3d& to) { m_points = {from, to}; }

	void GlLine::draw(const GlView& view)
	{
		if (m_points.size() < 2)
			return;
		DepthForView depth(view);
		view.drawColoured(GL_LINES, {m_points[0], m_points[1]}, one(m_colour), m_matrix);
	}

	GlPolyLine::GlPolyLine(const std::vector<Eigen::Vector3d>& points, bool closed)
		: m_closed(closed)
	{
		m_points = points;
	}

	void GlPolyLine::draw(const GlView& view)
	{
		if (m_points.size() < 2)
			return;
		DepthForView depth(view);
		view.drawColoured(m_closed ? GL_LINE_LOOP : GL_LINE_STRIP, m_points, one(m_colour), m_matrix);
	}

	// The radius is not stored: it is held as the distance from the centre to a second point, so
	// replacing the points also changes the radius. A zero normal falls back to +z, here and in
	// outline.
	GlCircle::GlCircle(const Eigen::Vector3d& centre, double radius, const Eigen::Vector3d& normal)
		: m_normal(normal)
	{
		Eigen::Vector3d n = normal.norm() > 0 ? normal.normalized() : Eigen::Vector3d::UnitZ();
		Eigen::Vector3d u = n.unitOrthogonal();
		m_points = {centre, centre + radius * u};
	}

	double GlCircle::radius() const { return m_points.size() < 2 ? 0.0 : (m_points[1] - m_points[0]).norm(); }

	std::vector<Eigen::Vector3d> GlCircle::outline() const
	{
		std::vector<Eigen::Vector3d> out;
		if (m_points.size() < 2)
			return out;
		const Eigen::Vector3d n = m_normal.norm() > 0 ? m_normal.normalized() : Eigen::Vector3d::UnitZ();
		Eigen::Vector3d u = m_points[1] - m_points[0];
		// Removes the part along the normal, so the outline stays in the circle's plane: with
		// normal +z, an offset of (3, 0, 4) becomes (3, 0, 0) and r is 3.
		u -= n * n.dot(u);
		// A zero radius, or a second point straight along the normal, leaves no direction to start
		// from; the empty outline makes draw skip the circle.
		if (u.norm() == 0.0)
			return out;
		const double r = u.norm();
		u.normalize();
		const Eigen::Vector3d v = n.cross(u);
		// The last point lies at 63/64 of the turn, 354.375°; the start is not repeated because
		// GL_LINE_LOOP closes the figure.
		for (int i = 0; i < 64; ++i)
		{
			const double a = 2.0 * M_PI * i / 64.0;
			out.push_back(m_points[0] + r * (std::cos(a) * u + std::sin(a) * v));
		}
		return out;
	}

	void GlCircle::draw(const GlView& view)
	{
		const std::vector<Eigen::Vector3d> points = outline();
		if (points.empty())
			return;
		DepthForView depth(view);
		view.drawColoured(GL_LINE_LOOP, points, one(m_colour), m_matrix);
	}

	GlArrow::GlArrow(const Eigen::Vector3d& from, const Eigen::Vector3d& to) { m_points = {from, to}; }

	void GlArrow::draw(const GlView& view)
	{
		if (m_points.size() < 2)
			return;
		const Eigen::Vector3d from = m_points[0], to = m_points[1];
		const Eigen::Vector3d d = to - from;
		// An arrow without length has no direction to build a head from.
		if (d.norm() == 0.0)
			return;
		// The head's strokes lie in the plane of the arrow and the view's depth axis.
		const Eigen::Vector3d viewAxis = view.viewState().modelView().inverse().block<3, 1>(0, 2);
		Eigen::Vector3d side = d.cross(viewAxis);
		// An arrow pointing along the view axis gives a cross product near zero, whose direction
		// is unusable, so any perpendicular is taken. The limit scales with the arrow's length.
		if (side.norm() < 1e-9 * d.norm())
			side = d.unitOrthogonal() * d.norm();
		// For a length of 10 the strokes start at the tip and end 2 behind it, 1 to either side.
		side = side.normalized() * d.norm() * 0.1;
		const Eigen::Vector3d back = to - 0.2 * d;
		DepthForView depth(view);
		view.drawColoured(GL_LINES, {from, to, to, back + side, to, back - side}, one(m_colour), m_matrix);
	}

	GlBox::GlBox(const Eigen::Vector3d& centre, const Eigen::Vector3d& size, const Eigen::Matrix3d& axes)
		: m_centre(centre)
		, m_size(size)
		, m_axes(axes)
	{
	}

	// Like the other setters, stores the value before signalling, so that listeners read the new
	// one. Setting an equal value is silent, which keeps a listener that writes the same value
	// back from looping.
	void GlBox::setCentre(const Eigen::Vector3d& centre)
	{
		if (centre != m_centre)
		{
			m_centre = centre;
			signalChanged.emitSignal();
		}
	}

	void GlBox::setSize(const Eigen::Vector3d& size)
	{
		if (size != m_size)
		{
			m_size = size;
			signalChanged.emitSignal();
		}
	}

	void GlBox::setAxes(const Eigen::Matrix3d& axes)
	{
		if (axes != m_axes)
		{
			m_axes = axes;
			signalChanged.emitSignal();
		}
	}

	void GlBox::setWireframeColor(const Eigen::Vector4f& colour)
	{
		if (colour != m_wireframe)
		{
			m_wireframe = colour;
			signalChanged.emitSignal();
		}
	}

	void GlBox::setCrossSectionColor(const Eigen::Vector4f& colour)
	{
		if (colour != m_crossSection)
		{
			m_crossSection = colour;
			signalChanged.emitSignal();
		}
	}

	std::vector<Eigen::Vector3d> GlBox::corners() const
	{
		std::vector<Eigen::Vector3d> out;
		for (int i = 0; i < 8; ++i)
		{
			const Eigen::Vector3d s((i & 1) ? 0.5 : -0.5, (i & 2) ? 0.5 : -0.5, (i & 4) ? 0.5 : -0.5);
			// The size is applied along the box's own axes before they rotate it: for size (2, 4,
			// 6), corner 5 has the offset (1, -2, 3) before rotation.
			const Eigen::Vector3d local = m_centre + m_axes * s.cwiseProduct(m_size);
			out.push_back((m_matrix * local.homogeneous()).hnormalized());
		}
		return out;
	}

	std::vector<Eigen::Vector3d> GlBox::crossSection(const Eigen::Matrix4d& slicePose) const
	{
		const std::vector<Eigen::Vector3d> c = corners();
		const Eigen::Vector3d origin = slicePose.block<3, 1>(0, 3);
		const Eigen::Vector3d normal = slicePose.block<3, 1>(0, 2).normalized();
		// The pairs are indices into corners and differ in exactly one bit: four edges along x,
		// then four along y, then four along z. Changing the corner order breaks this table.
		static const int edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4},
			{1, 5}, {2, 6}, {3, 7}};
		std::vector<Eigen::Vector3d> points;
		for (const auto& e : edges)
		{
			const double da = normal.dot(c[e[0]] - origin), db = normal.dot(c[e[1]] - origin);
			// Skips edges with both ends on one side, where a distance of 0 counts as the positive
			// side. Edges lying in the plane are therefore skipped, and da - db below is never 0.
			if ((da < 0) == (db < 0) || da == db)
				continue;
			// Distances of -1 and 3 give -1 / -4 = 0.25, a crossing a quarter of the way along the
			// edge.
			points.push_back(c[e[0]] + (c[e[1]] - c[e[0]]) * (da / (da - db)));
		}
		if (points.size() < 3)
			return {};
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		for (const auto& p : points)
			centre += p;
		centre /= double(points.size());
		const Eigen::Vector3d u = slicePose.block<3, 1>(0, 0).normalized(), v = slicePose.block<3, 1>(0, 1).normalized();
		// The points arrive in edge-table order, which would make the loop cross itself. The
		// section is convex and its mean lies inside, so sorting by angle around the mean gives
		// the outline.
		std::sort(points.begin(), points.end(), [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
			return std::atan2(v.dot(a - centre), u.dot(a - centre)) < std::atan2(v.dot(b - centre), u.dot(b - centre));
		});
		return points;
	}

	void GlBox::draw(const GlView& view)
	{
		if (view.type() == 0 || drawingIn2D())
		{
			// Only a slice view outside 2-D drawing gets the section, and it returns even if the
			// plane misses the box. All other cases go on to the wireframe.
			if (const auto* slice = dynamic_cast<const GlSliceView*>(&view); slice && !drawingIn2D())
			{
				const std::vector<Eigen::Vector3d> section = crossSection(slice->matrix());
				if (!section.empty())
				{
					DepthForView depth(view);
					view.drawColoured(GL_LINE_LOOP, section, one(m_crossSection));
				}
				return;
			}
		}
		const std::vector<Eigen::Vector3d> c = corners();
		static const int edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4},
			{1, 5}, {2, 6}, {3, 7}};
		std::vector<Eigen::Vector3d> lines;
		for (const auto& e : edges)
		{
			lines.push_back(c[e[0]]);
			lines.push_back(c[e[1]]);
		}
		DepthForView depth(view);
		// corners has already applied m_matrix; passing it here would apply it twice.
		view.drawColoured(GL_LINES, lines, one(m_wireframe));
	}

	Geometry::AlignedBox GlBox::bounds() const
	{
		Geometry::AlignedBox box;
		for (const Eigen::Vector3d& p : corners())
			box.extend(p);
		return box;
	}

	GlMesh::GlMesh(const Mesh* mesh)
		: m_mesh(mesh)
	{
	}

	void GlMesh::draw(const GlView& view)
	{
		if (!m_mesh || m_mesh->numberOfTriangles() == 0)
			return;
		const bool in2D = view.type() == 0 || drawingIn2D();
		// The flag matters only in 2-D; 3-D views draw the filled triangles regardless.
		if (in2D && !m_drawIn2D)
			return;
		// Built anew on each draw, so changes to the borrowed mesh show the next time. The mesh
		// must outlive this object's use of it.
		std::vector<Eigen::Vector3d> points;
		const auto& v = m_mesh->vertices();
		for (const Eigen::Vector3i& t : m_mesh->triangles())
		{
			// A triangle (a, b, c) becomes the segments ab, bc and ca, six vertices instead of
			// three; the modulo leads the last edge back to a.
			if (in2D)
				for (int k = 0; k < 3; ++k)
				{
					points.push_back(v[size_t(t[k])].cast<double>());
					points.push_back(v[size_t(t[(k + 1) % 3])].cast<double>());
				}
			else
				for (int k = 0; k < 3; ++k)
					points.push_back(v[size_t(t[k])].cast<double>());
		}
		DepthForView depth(view);
		view.drawColoured(in2D ? GL_LINES : GL_TRIANGLES, points, one(m_colour), m_matrix);
	}

	Geometry::AlignedBox GlMesh::bounds() const
	{
		Geometry::AlignedBox box;
		// Takes every vertex, including those no triangle uses.
		if (m_mesh)
			for (const Eigen::Vector3f& p : m_mesh->vertices())
				box.extend((m_matrix * p.cast<double>().homogeneous()).hnormalized());
		return box;
	}

	GlPointCloud::GlPointCloud(const PointCloud* cloud, bool /*owned*/)
		: m_cloud(cloud)
	{
	}

	void GlPointCloud::draw(const GlView& view)
	{
		if (!m_cloud || m_cloud->points().empty())
			return;
		// In 2-D the cloud stays hidden until setShowIn2D turns it on.
		if ((view.type() == 0 || drawingIn2D()) && !m_showIn2D)
			return;
		DepthForView depth(view);
		view.drawColoured(GL_POINTS, m_cloud->points(), one(m_colour), m_matrix, m_size);
	}

	Geometry::AlignedBox GlPointCloud::bounds() const
	{
		Geometry::AlignedBox box;
		if (m_cloud)
			for (const Eigen::Vector3d& p : m_cloud->points())
				box.extend((m_matrix * p.homogeneous()).hnormalized());
		return box;
	}

	std::vector<Eigen::Vector3d> GlPointCloud::recordPoints() const
	{
		// These are the cloud's own coordinates, without m_matrix; a null cloud gives an empty
		// list.
		return m_cloud ? m_cloud->points() : std::vector<Eigen::Vector3d>{};
	}
}
