#include "ct/data/DetectorPixelMap.h"

#include "host/lib/ImageDescriptorWorld.h"

namespace Ostrelan::CT::GeometryUtils
{
	Eigen::Matrix3d quarterTurnPixelMap(int angle, const Eigen::Vector2i& size)
	{
		Eigen::Matrix3d turn;
		if (angle == 270)
			turn << 0, 1, 0, -1, 0, size.x() - 1, 0, 0, 1;
		else
			turn << 0, -1, size.y() - 1, 1, 0, 0, 0, 0, 1;
		return turn;
	}

	void followPixelMap(ImageDescriptorWorld& detector, const Eigen::Matrix3d& oldToNewPixel, const Eigen::Vector2i& newSize,
						const Eigen::Vector2d& newSpacing)
	{
		// Old image coordinates to old pixels, the map, then new pixels to new image coordinates: the image
		// turns and shifts in the detector plane while the detector stays where it is.
		const Eigen::Matrix4d toPixel = detector.imageToPixelMatrix();
		detector.setDimensions(Eigen::Vector3i(newSize.x(), newSize.y(), 1), false);
		detector.setSpacing(Eigen::Vector3d(newSpacing.x(), newSpacing.y(), detector.spacing.z()), false);
		Eigen::Matrix4d map = Eigen::Matrix4d::Identity();
		const int idx[3] = {0, 1, 3};
		for (int a = 0; a < 3; ++a)
			for (int b = 0; b < 3; ++b)
				map(idx[a], idx[b]) = oldToNewPixel(a, b);
		detector.setMatrixFromWorld(detector.pixelToImageMatrix() * map * toPixel * detector.matrixFromWorld());
	}
}
