/*
 * Keeps a circle as a centre and a start point, with a normal and a unit direction beside them,
 * and draws the outline computed from these. The radius is not stored but measured between the two
 * points, so the setters read it before they replace the points.
 */
#include "host/gl/GlCircle.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/GlView.h"
#include "host/gl/ViewDepthGuard.h"

#include <Eigen/Geometry>

#include <cmath>
#include <numbers>

namespace Ostrelan
{
	GlCircle::GlCircle(const Eigen::Vector3d& centre, double radius, const Eigen::Vector3d& normal)
		: m_normal(normal)
	{
		// A zero normal is replaced by z here, and `outline` makes the same replacement, so the
		// start direction fits the drawn plane.
		Eigen::Vector3d n = normal.norm() > 0 ? normal.normalized() : Eigen::Vector3d::UnitZ();
		Eigen::Vector3d u = n.unitOrthogonal();
		m_direction = u;
		m_points = {centre, centre + radius * u};
	}

	Eigen::Vector3d GlCircle::center() const { return m_points.empty() ? Eigen::Vector3d::Zero() : m_points[0]; }

	void GlCircle::setCenter(const Eigen::Vector3d& centre)
	{
		const double r = radius();
		m_points = {centre, centre + r * m_direction};
	}

	void GlCircle::setRadius(double radius)
	{
		const Eigen::Vector3d c = center();
		m_points = {c, c + radius * m_direction};
	}

	void GlCircle::setAxes(const Eigen::Vector3d& first, const Eigen::Vector3d& second)
	{
		const Eigen::Vector3d n = first.cross(second);
		// Written as a negation so that a NaN length is refused too.
		if (!(n.norm() > 0) || !n.allFinite())
			return;
		const double r = radius();
		const Eigen::Vector3d c = center();
		m_normal = n.normalized();
		m_direction = first.normalized();
		m_points = {c, c + r * m_direction};
	}

	double GlCircle::radius() const { return m_points.size() < 2 ? 0.0 : (m_points[1] - m_points[0]).norm(); }

	std::vector<Eigen::Vector3d> GlCircle::outline() const
	{
		std::vector<Eigen::Vector3d> out;
		if (m_points.size() < 2)
			return out;
		const Eigen::Vector3d n = m_normal.norm() > 0 ? m_normal.normalized() : Eigen::Vector3d::UnitZ();
		Eigen::Vector3d u = m_points[1] - m_points[0];
		// Drops the part along the normal, so the outline stays in the plane: an offset of (3, 0,
		// 4) with normal z draws radius 3, while `radius()` gives 5.
		u -= n * n.dot(u);
		if (u.norm() == 0.0)
			return out;
		const double r = u.norm();
		u.normalize();
		const Eigen::Vector3d v = n.cross(u);
		for (int i = 0; i < 64; ++i)
		{
			// Step 16 is a quarter turn, along `v`; the start is not repeated after step 63
			// because the line loop closes itself.
			const double a = 2.0 * std::numbers::pi * i / 64.0;
			out.push_back(m_points[0] + r * (std::cos(a) * u + std::sin(a) * v));
		}
		return out;
	}

	void GlCircle::draw(const GlView& view)
	{
		const std::vector<Eigen::Vector3d> points = outline();
		if (points.empty())
			return;
		GL::ViewDepthGuard depth(view);
		view.drawColoured(GL_LINE_LOOP, points, {m_colour}, m_matrix);
	}
}
