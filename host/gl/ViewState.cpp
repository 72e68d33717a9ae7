/*
 * Maps points between object space and window pixels through two matrices and a viewport, and can
 * put that viewport into GL. The mappings are computed on the CPU and need no context. Installing
 * and restoring form a pair that shares the saved rectangle and the installed flag.
 */
#include "host/gl/ViewState.h"

#include "host/gl/GlHeaders.h"
#include "host/lib/GlContextQuery.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace Ostrelan::GL
{
	ViewState::ViewState()
		: m_projection(Eigen::Matrix4d::Identity())
		, m_modelView(Eigen::Matrix4d::Identity())
		, m_viewport(0, 0, 1, 1)
	{
	}

	ViewState::ViewState(const Eigen::Matrix4d& projection, const Eigen::Matrix4d& modelView,
		const Eigen::Vector4i& viewport)
		: m_projection(projection)
		, m_modelView(modelView)
		, m_viewport(viewport)
	{
	}

	Eigen::Matrix4d ViewState::modelViewProjection() const
	{
		return m_projection * m_modelView;
	}

	// With the default state the origin has ndc (0, 0, 0) and lands at window (0.5, 0.5, 0.5).
	Eigen::Vector3d ViewState::project(const Eigen::Vector3d& object) const
	{
		const Eigen::Vector4d clip = modelViewProjection() * object.homogeneous();
		// The perspective divide needs a nonzero w; under createPerspective w is 0 for points in
		// the camera's own plane.
		const Eigen::Vector3d ndc = clip.head<3>() / clip.w();
		return Eigen::Vector3d(m_viewport[0] + (ndc.x() + 1.0) * 0.5 * m_viewport[2],
			m_viewport[1] + (ndc.y() + 1.0) * 0.5 * m_viewport[3], (ndc.z() + 1.0) * 0.5);
	}

	Eigen::Vector3d ViewState::unproject(const Eigen::Vector3d& window) const
	{
		// Undoes the window mapping, so the viewport's width and height must not be zero.
		const Eigen::Vector4d ndc(2.0 * (window.x() - m_viewport[0]) / m_viewport[2] - 1.0,
			2.0 * (window.y() - m_viewport[1]) / m_viewport[3] - 1.0, 2.0 * window.z() - 1.0, 1.0);
		const Eigen::Vector4d object = modelViewProjection().inverse() * ndc;
		return object.head<3>() / object.w();
	}

	void ViewState::install()
	{
		if (!hasCurrentContext())
			return;
		// Call restore before installing again, since a second install overwrites the saved
		// rectangle.
		glGetIntegerv(GL_VIEWPORT, m_savedViewport.data());
		glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
		m_installed = true;
	}

	void ViewState::restore()
	{
		if (!m_installed || !hasCurrentContext())
			return;
		glViewport(m_savedViewport[0], m_savedViewport[1], m_savedViewport[2], m_savedViewport[3]);
		m_installed = false;
	}

	// The camera looks down −z. With zNear 1 and zFar 3 the z row holds −2 and −3: eye z −1 gives
	// (2 − 3) / 1 = −1, and eye z −3 gives (6 − 3) / 3 = 1.
	Eigen::Matrix4d createPerspective(double fovy, double aspect, double zNear, double zFar)
	{
		const double f = 1.0 / std::tan(fovy / 2.0);
		Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
		m(0, 0) = f / aspect;
		m(1, 1) = f;
		m(2, 2) = (zFar + zNear) / (zNear - zFar);
		m(2, 3) = 2.0 * zFar * zNear / (zNear - zFar);
		m(3, 2) = -1.0;
		return m;
	}
}
