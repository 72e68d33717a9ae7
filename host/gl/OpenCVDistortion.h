#pragma once

#include <Eigen/Core>

#include <array>
#include <memory>

namespace Ostrelan
{
	class GlDenseDeformation;
}

/// Conversions between OpenCV's lens model and the host's deformations.
namespace Ostrelan::OpenCV
{
	/// The inverse of a five-coefficient lens model (k1, k2, p1, p2, k3 in OpenCV's order, camera matrix K in
	/// pixels) as a dense deformation on a width × height grid: the displacement at pixel q is
	/// undistort(q) − q, undistort being OpenCV's point undistortion mapped back into pixels through K. Baking
	/// it into an image (which moves content by the inverse of a deformation) moves the content by the lens
	/// model: what sat at the undistorted position p appears at its distorted position.
	///
	/// One pixel is one world unit: the field has unit spacing and holds the pixel offsets unchanged (a frame
	/// with a physical spacing s needs the field's spacing set to s and its values multiplied by s).
	/// `centred` places the grid like a width × height frame of unit spacing with an identity matrix, its
	/// centre pixel ((w − 1)/2, (h − 1)/2) at the world origin; false puts pixel (0, 0) at the world origin, so
	/// that world coordinates are pixel coordinates.
	///
	/// Null for a grid without pixels, when a coefficient or an entry of K is not finite, when OpenCV fails,
	/// or when an undistorted position is not finite.
	std::unique_ptr<GlDenseDeformation> convertOpenCVDistortionToInverseDeformation(int width, int height,
		const std::array<double, 5>& coefficients, const Eigen::Matrix3d& K, bool centred);
}
