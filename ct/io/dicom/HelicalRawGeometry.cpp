/*
 * Builds the camera matrices of a helical frame from its distances, detector size and offsets:
 * frustum, view and volume placement. The work is done in single precision and cast to double only
 * at the end.
 */
#include "ct/io/dicom/HelicalRawGeometry.h"

#include <Eigen/Geometry>

namespace Ostrelan::CT
{
	Eigen::Matrix4d HelicalRawGeometry::projection() const
	{
		const float far = sourceDetDistance + detectorDepthShift;
		// With the near plane at half the far distance, detector extents are halved as well: far
		// 1000 and a centred width of 400 give ±100 at near 500, so p(0, 0) = 5.
		const float near = far / 2.0f;
		const float shift = cylindrical ? 0.0f : centreOffsetX();
		const float w = detectorWidth(), h = detectorHeight(), cy = centreOffsetY();
		const float left = (sourceShift - w / 2.0f + shift) / 2.0f;
		const float right = (sourceShift + w / 2.0f + shift) / 2.0f;
		const float top = (cy - h / 2.0f) / 2.0f;
		const float bottom = (cy + h / 2.0f) / 2.0f;

		Eigen::Matrix4f p = Eigen::Matrix4f::Zero();
		p(0, 0) = 2.0f * near / (right - left);
		p(0, 2) = (right + left) / (right - left);
		p(1, 1) = 2.0f * near / (top - bottom);
		p(1, 2) = (bottom + top) / (top - bottom);
		p(2, 2) = -(far + near) / (far - near);
		p(2, 3) = -2.0f * far * near / (far - near);
		p(3, 2) = -1.0f;
		return p.cast<double>();
	}

	Eigen::Matrix4d HelicalRawGeometry::modelView() const
	{
		const float halfPi = float(EIGEN_PI / 2.0);
		// The rightmost factor acts first: with f3 = 600, f4 = 1000 and f7 = 0 the origin moves to
		// x = 400, turns onto z and ends at z = −600, which is f3 in front of the camera.
		Eigen::Affine3f v = Eigen::Translation3f(sourceShift, 0.0f, -(sourceDetDistance + detectorDepthShift)) *
							Eigen::AngleAxisf(halfPi, Eigen::Vector3f(0.0f, 0.0f, -1.0f)) *
							Eigen::AngleAxisf(halfPi, Eigen::Vector3f(0.0f, -1.0f, 0.0f)) *
							Eigen::Translation3f(sourceDetDistance - sourceIsoDistance, 0.0f, 0.0f);
		return v.matrix().cast<double>();
	}

	Eigen::Matrix4d HelicalRawGeometry::isoMatrix() const
	{
		Eigen::Affine3f iso = Eigen::AngleAxisf(tableAngle, Eigen::Vector3f::UnitZ()) *
							  Eigen::Translation3f(0.0f, 0.0f, tablePosition);
		return iso.matrix().cast<double>();
	}
}
