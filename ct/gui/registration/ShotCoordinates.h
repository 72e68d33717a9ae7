#pragma once

#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

/// Where the initialisation panels meet the key-point store: the store keeps a shot's key point in the
/// shot image's own coordinates (centred, millimetres, rows down), while the shot view, the epipolar lines
/// and the rays work with world points of the shot's image plane. These two functions are the only place
/// where one becomes the other, so that a point clicked, stored and drawn again lands where it was.
namespace Ostrelan::CT::ShotCoordinates
{
	/// A world point of the shot view (frame `shot` of the set) in that frame's image coordinates.
	inline Eigen::Vector3d viewToImage(const SharedImageSet& shots, int shot, const Eigen::Vector3d& world)
	{
		const Eigen::Vector4d h = shots.get(shot)->matrix() * world.homogeneous();
		return h.head<3>() / h.w();
	}

	/// A point in the image coordinates of frame `shot` as a world point of the shot view.
	inline Eigen::Vector3d imageToView(const SharedImageSet& shots, int shot, const Eigen::Vector3d& image)
	{
		const Eigen::Vector4d h = shots.get(shot)->matrixToWorld() * image.homogeneous();
		return h.head<3>() / h.w();
	}

	/// A world point of the shot view as the frame's texture position (x, y), as the back-projection takes it.
	inline Eigen::Vector2d viewToTexture(const SharedImageSet& shots, int shot, const Eigen::Vector3d& world)
	{
		const Eigen::Vector4d h = shots.get(shot)->worldToTextureMatrix() * world.homogeneous();
		return h.head<2>() / h.w();
	}
}
