#pragma once

#include <Eigen/Core>

namespace Ostrelan
{
	class ImageDescriptorWorld;
}

/// A frame's detector description following its pixels when they are cropped, downsampled or turned.
/// Pixel coordinates put pixel k's centre at k; a map takes a pixel position (u, v, 1) of the old frame
/// to the position the same detector point has in the new one.
namespace Ostrelan::CT::GeometryUtils
{
	/// The map of a quarter turn of a frame of the given size (width, height), in the image operations'
	/// degrees: 270 turns left, (u, v) -> (v, w - 1 - u), and 90 right, (u, v) -> (h - 1 - v, u).
	Eigen::Matrix3d quarterTurnPixelMap(int angle, const Eigen::Vector2i& size);

	/// Describes the detector image after its pixels moved by the map from old pixel positions to new ones:
	/// the new frame has the given size (width, height; one slice) and pixel spacing, and the detector plane
	/// keeps its place, so that a point that the old frame showed at p the new one shows at map · p. The
	/// map must be one the new size and spacing agree with (the image operation's own); it is not checked.
	void followPixelMap(ImageDescriptorWorld& detector, const Eigen::Matrix3d& oldToNewPixel, const Eigen::Vector2i& newSize,
						const Eigen::Vector2d& newSpacing);
}
