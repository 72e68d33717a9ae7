#pragma once

#include <Eigen/Core>

namespace Ostrelan::GL
{
	/// Projection and model-view matrices with a viewport (x, y, width, height): what a scene renderer
	/// needs to place geometry, and the window mapping of OpenGL.
	class ViewState
	{
	public:
		ViewState();
		ViewState(const Eigen::Matrix4d& projection, const Eigen::Matrix4d& modelView, const Eigen::Vector4i& viewport);

		const Eigen::Matrix4d& projection() const { return m_projection; }
		const Eigen::Matrix4d& modelView() const { return m_modelView; }
		const Eigen::Vector4i& viewport() const { return m_viewport; }
		/// projection * modelView.
		Eigen::Matrix4d modelViewProjection() const;

		/// Window coordinates (x, y in pixels, z depth in [0, 1]) of an object-space point.
		Eigen::Vector3d project(const Eigen::Vector3d& object) const;
		/// The object-space point of window coordinates; the inverse of project.
		Eigen::Vector3d unproject(const Eigen::Vector3d& window) const;

		/// Sets the GL viewport to this view's, remembering the one in place (no-op without a context).
		void install();
		/// Restores the viewport in place before install().
		void restore();

	private:
		Eigen::Matrix4d m_projection;
		Eigen::Matrix4d m_modelView;
		Eigen::Vector4i m_viewport;
		Eigen::Vector4i m_savedViewport = Eigen::Vector4i::Zero();
		bool m_installed = false;
	};

	/// A perspective projection like gluPerspective, but with the vertical field of view fovy in radians;
	/// aspect = width / height.
	Eigen::Matrix4d createPerspective(double fovy, double aspect, double zNear, double zFar);
}
