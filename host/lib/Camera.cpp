/*
 * Recovers a camera from a view matrix by inverting it and carrying the eye's origin and axes back
 * into world coordinates.
 */
#include "host/lib/Camera.h"

#include <Eigen/LU>

namespace Ostrelan
{
	Camera::Camera(const Eigen::Vector3d& position, const Eigen::Vector3d& lookVector, const Eigen::Vector3d& upVector)
		: m_position(position)
		, m_lookVector(lookVector)
		, m_upVector(upVector)
	{
	}

	Camera Camera::fromGlViewMatrix(const Eigen::Matrix4d& view)
	{
		Eigen::Matrix4d inverse;
		bool invertible = false;
		view.computeInverseWithCheck(inverse, invertible);
		if (!invertible || !inverse.allFinite())
			return Camera();
		const Eigen::Vector4d eye = inverse * Eigen::Vector4d(0, 0, 0, 1);
		const Eigen::Vector3d position = eye.head<3>() / eye.w();
		// With w = 0 the translation drops out. The result is not normalised, so a scale in the
		// matrix shows up in the vector's length.
		const Eigen::Vector3d look = (inverse * Eigen::Vector4d(0, 0, -1, 0)).head<3>();
		const Eigen::Vector3d up = (inverse * Eigen::Vector4d(0, 1, 0, 0)).head<3>();
		return Camera(position, look, up);
	}
}
