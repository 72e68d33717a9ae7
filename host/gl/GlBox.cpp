/*
 * Turns a centre, a full size and three axes into eight world corners, from which the wireframe,
 * the slice section and the bounds are derived. The corners already contain `m_matrix`, so the
 * draw calls pass no object matrix. The setters store and announce a value only when it differs
 * from the current one.
 */
#include "host/gl/GlBox.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/ViewDepthGuard.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	GlBox::GlBox(const Eigen::Vector3d& centre, const Eigen::Vector3d& size, const Eigen::Matrix3d& axes)
		: m_centre(centre)
		, m_size(size)
		, m_axes(axes)
	{
	}

	void GlBox::setCentre(const Eigen::Vector3d& centre)
	{
		// A listener that sets the same value again causes no further signal, which keeps linked
		// objects from signalling each other without end.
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
			// Corner 5 (bits 101) lies in the +x, -y, +z octant; the factors are halves because
			// `m_size` is the full extent.
			const Eigen::Vector3d s((i & 1) ? 0.5 : -0.5, (i & 2) ? 0.5 : -0.5, (i & 4) ? 0.5 : -0.5);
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
		// Each pair differs in one bit of the corner number: four edges along x, then four along
		// y, then four along z.
		static const int edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4},
			{1, 5}, {2, 6}, {3, 7}};
		std::vector<Eigen::Vector3d> points;
		for (const auto& e : edges)
		{
			const double da = normal.dot(c[e[0]] - origin), db = normal.dot(c[e[1]] - origin);
			// An edge counts when one end is below the plane and the other is on or above it; an
			// edge lying in the plane has 0 at both ends and is skipped.
			if ((da < 0) == (db < 0) || da == db)
				continue;
			// Distances of 1 and -3 give 1 / (1 + 3), a crossing a quarter of the way along.
			points.push_back(c[e[0]] + (c[e[1]] - c[e[0]]) * (da / (da - db)));
		}
		if (points.size() < 3)
			return {};
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		for (const auto& p : points)
			centre += p;
		centre /= double(points.size());
		const Eigen::Vector3d u = slicePose.block<3, 1>(0, 0).normalized(), v = slicePose.block<3, 1>(0, 1).normalized();
		// The section of a box is convex, so sorting by angle about its mean point puts the
		// corners in ring order for the line loop.
		std::sort(points.begin(), points.end(), [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
			return std::atan2(v.dot(a - centre), u.dot(a - centre)) < std::atan2(v.dot(b - centre), u.dot(b - centre));
		});
		return points;
	}

	void GlBox::draw(const GlView& view)
	{
		if (view.type() == 0 || drawingIn2D())
		{
			// A slice view returns from here even when the plane misses the box. When
			// `drawingIn2D()` holds, or the view is no `GlSliceView`, control falls through to the
			// edges.
			if (const auto* slice = dynamic_cast<const GlSliceView*>(&view); slice && !drawingIn2D())
			{
				const std::vector<Eigen::Vector3d> section = crossSection(slice->matrix());
				if (!section.empty())
				{
					GL::ViewDepthGuard depth(view);
					view.drawColoured(GL_LINE_LOOP, section, {m_crossSection});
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
		GL::ViewDepthGuard depth(view);
		view.drawColoured(GL_LINES, lines, {m_wireframe});
	}

	Geometry::AlignedBox GlBox::bounds() const
	{
		Geometry::AlignedBox box;
		for (const Eigen::Vector3d& p : corners())
			box.extend(p);
		return box;
	}
}
