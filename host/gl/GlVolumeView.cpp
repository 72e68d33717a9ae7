/*
 * Places a perspective camera around a box and turns the placement into GL matrices. lookAt()
 * stores the camera-to-world matrix together with near and far distances that match it;
 * prepareViewState() later inverts that matrix and pairs it with the projection. The 30° field of
 * view stands in both methods, so it must be changed in both.
 */
#include "host/gl/GlVolumeView.h"

#include "host/gl/GlObject.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Ostrelan
{
	GlVolumeView::GlVolumeView()
	{
		lookAt(Geometry::AlignedBox(Eigen::Vector3d::Constant(-50.0), Eigen::Vector3d::Constant(50.0)));
	}

	void GlVolumeView::lookAt(const Geometry::AlignedBox& box, const Eigen::Vector3d& direction, const Eigen::Vector3d& up)
	{
		// An empty box or a zero direction leaves the previous camera as it was.
		if (box.isEmpty() || direction.norm() == 0.0)
			return;
		const Eigen::Vector3d centre = box.center();
		const double radius = std::max(box.extent().norm() / 2.0, 1e-3);
		const double fov = std::numbers::pi / 6.0;
		// The box's bounding sphere touches the view cone at radius / sin(15°), and 5% is margin.
		// The default 100-unit cube has radius 86.6, so distance is about 351, near 178 and far
		// 525.
		const double distance = radius / std::sin(fov / 2.0) * 1.05;
		const Eigen::Vector3d z = -direction.normalized();
		Eigen::Vector3d x = up.cross(z);
		// Looking along up leaves no sideways axis, so world x takes its place.
		if (x.norm() < 1e-9)
			x = Eigen::Vector3d::UnitX().cross(z);
		x.normalize();
		const Eigen::Vector3d y = z.cross(x);
		Eigen::Matrix4d camera = Eigen::Matrix4d::Identity();
		camera.block<3, 1>(0, 0) = x;
		camera.block<3, 1>(0, 1) = y;
		camera.block<3, 1>(0, 2) = z;
		camera.block<3, 1>(0, 3) = centre + z * distance;
		m_matrix = camera;
		m_near = std::max(distance - 2.0 * radius, distance * 1e-3);
		m_far = distance + 2.0 * radius;
	}

	Geometry::AlignedBox GlVolumeView::sceneBounds() const
	{
		Geometry::AlignedBox box;
		for (const GlObject* object : objects())
			if (object->visible())
				box.extend(object->bounds());
		return box;
	}

	void GlVolumeView::prepareViewState()
	{
		const Eigen::Matrix4d projection =
			GL::createPerspective(std::numbers::pi / 6.0, double(m_width) / double(m_height), m_near, m_far);
		setViewState(GL::ViewState(projection, m_matrix.inverse(), Eigen::Vector4i(0, 0, m_width, m_height)));
	}
}
