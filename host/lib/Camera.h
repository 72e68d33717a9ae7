#pragma once

#include <Eigen/Core>

namespace Ostrelan
{
	/// A viewing camera in world coordinates: where it is and where it looks.
	class Camera
	{
	public:
		Camera() = default;
		Camera(const Eigen::Vector3d& position, const Eigen::Vector3d& lookVector, const Eigen::Vector3d& upVector);

		/// The camera of an OpenGL view (model-view) matrix, which maps world coordinates into eye
		/// coordinates (eye at the origin looking along −z, y up). A singular matrix gives the default camera.
		static Camera fromGlViewMatrix(const Eigen::Matrix4d& view);

		const Eigen::Vector3d& position() const { return m_position; }
		/// Viewing direction in world coordinates, unit length for a rigid view matrix.
		const Eigen::Vector3d& lookVector() const { return m_lookVector; }
		const Eigen::Vector3d& upVector() const { return m_upVector; }

	private:
		Eigen::Vector3d m_position = Eigen::Vector3d::Zero();
		Eigen::Vector3d m_lookVector = -Eigen::Vector3d::UnitZ();
		Eigen::Vector3d m_upVector = Eigen::Vector3d::UnitY();
	};
}
