/*
 * Works on the four corners of a flat detector seen from a point source: one method scales the
 * outline about its mean, the other turns corners and source into an OpenGL camera. Shrinking
 * rewrites the corners in place and leaves the source alone, so matrices computed afterwards
 * describe the smaller detector.
 */
#include "ct/io/dicom/DetectorOutline.h"

#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>

namespace Ostrelan::CT
{
	void DetectorOutline::shrink(double widthFactor, double heightFactor)
	{
		// Each corner is the mean plus half the width vector, half the height vector and a quarter of the
		// twist (zero for a parallelogram), with the corner's signs.
		const Eigen::Vector3d mean = (topLeft + topRight + bottomRight + bottomLeft) / 4.0;
		const Eigen::Vector3d width = (topRight + bottomRight - topLeft - bottomLeft) / 2.0;
		const Eigen::Vector3d height = (topLeft + topRight - bottomRight - bottomLeft) / 2.0;
		const Eigen::Vector3d twist = topRight + bottomLeft - topLeft - bottomRight;
		const double twistFactor = (widthFactor + heightFactor) / 2.0;
		// The vectors above are evaluated copies, so overwriting the corners below cannot disturb
		// a later one; `right` and `up` are ±1.
		const auto corner = [&](double right, double up) {
			return Eigen::Vector3d(mean + right * widthFactor * width / 2.0 + up * heightFactor * height / 2.0 +
								   right * up * twistFactor * twist / 4.0);
		};
		topLeft = corner(-1, 1);
		topRight = corner(1, 1);
		bottomRight = corner(1, -1);
		bottomLeft = corner(-1, -1);
	}

	bool DetectorOutline::computeMatrices(Eigen::Matrix4d& projection, Eigen::Matrix4d& modelView) const
	{
		Eigen::Matrix3d K, R;
		Eigen::Vector3d t;
		if (!ProjectiveGeometry::computeProjectionMatrix(source, topLeft, topRight, bottomRight, bottomLeft, 1, 1, K, R, t))
			return false;
		// Locals take the results first, so an infinite or NaN entry never reaches the caller's
		// matrices.
		Eigen::Matrix4d p, mv;
		ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, 1, 1, 10.0, 10000.0, p, mv, false);
		if (!p.allFinite() || !mv.allFinite())
			return false;
		projection = p;
		modelView = mv;
		return true;
	}
}
