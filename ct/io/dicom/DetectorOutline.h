#pragma once

#include <Eigen/Core>

namespace Ostrelan::CT
{
	/// A flat detector given by its four outer corners and the X-ray source, in world coordinates (mm).
	/// The corners are named as the image shows them: the top row of the image runs from `topLeft` to
	/// `topRight`, its left column from `topLeft` down to `bottomLeft`.
	struct DetectorOutline
	{
		Eigen::Vector3d topLeft = Eigen::Vector3d::Zero();
		Eigen::Vector3d topRight = Eigen::Vector3d::Zero();
		Eigen::Vector3d bottomRight = Eigen::Vector3d::Zero();
		Eigen::Vector3d bottomLeft = Eigen::Vector3d::Zero();
		Eigen::Vector3d source = Eigen::Vector3d::Zero();

		/// Pulls the corners towards their mean: the extent along the image's width by `widthFactor`, the
		/// extent along its height by `heightFactor` (a rectangle stays a rectangle of the same centre).
		void shrink(double widthFactor, double heightFactor);

		/// The OpenGL projection and model-view matrices of the camera at the source whose 1 × 1 image is
		/// spanned by the corners (near plane 10, far plane 10000). False, leaving the outputs unchanged,
		/// when the corners and the source give no camera or the matrices would not be finite.
		bool computeMatrices(Eigen::Matrix4d& projection, Eigen::Matrix4d& modelView) const;
	};
}
