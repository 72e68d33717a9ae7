#include "ct/reconstruction/frontend/OuterRegionGrid.h"

#include <algorithm>
#include <cmath>

namespace Ostrelan::CT
{
	namespace
	{
		/// Ratios of lengths that are meant to be whole numbers come out a hair above them after rounding
		/// (0.3 mm voxels, say); such a hair must not cost a whole extra cell.
		int ceilOfRatio(double numerator, double denominator)
		{
			const double ratio = numerator / denominator;
			return int(std::ceil(ratio - 1e-9 * std::max(1.0, std::abs(ratio))));
		}
	}

	OuterRegionGrid OuterRegionGrid::derive(const ImageDescriptorWorld& volume, const ImageDescriptorWorld& requested)
	{
		const Eigen::Vector3d volumeCentre = volume.matrixToWorld().block<3, 1>(0, 3);
		const Eigen::Vector3d volumeExtent = volume.extent();
		const Eigen::Vector3d requestedCentre = requested.matrixToWorld().block<3, 1>(0, 3);
		const Eigen::Vector3d requestedExtent = requested.extent();

		OuterRegionGrid grid;
		Eigen::Vector3d cellSize, centre;
		Eigen::Vector3i dimensions;
		for (int k = 0; k < 3; ++k)
		{
			const double vmin = volumeCentre[k] - volumeExtent[k] / 2, vmax = volumeCentre[k] + volumeExtent[k] / 2;
			const double omin = requestedCentre[k] - requestedExtent[k] / 2, omax = requestedCentre[k] + requestedExtent[k] / 2;
			const int n = std::max(1, ceilOfRatio(volumeExtent[k], requested.spacing[k]));
			const double s = volumeExtent[k] > 0 ? volumeExtent[k] / n : requested.spacing[k];
			// A side the request does not reach beyond gets no cells, rather than cutting into the volume.
			const int lo = std::max(0, ceilOfRatio(vmin - omin, s));
			const int hi = std::max(0, ceilOfRatio(omax - vmax, s));
			const double nmin = vmin - lo * s, nmax = vmax + hi * s;
			grid.volumeCells[k] = n;
			grid.lowerBorder[k] = lo;
			grid.upperBorder[k] = hi;
			dimensions[k] = lo + n + hi;
			cellSize[k] = s;
			centre[k] = (nmin + nmax) / 2;
		}

		ImageDescriptor descriptor = requested.descriptor();
		descriptor.setDimensions(dimensions, false);
		descriptor.setSpacing(cellSize, requested.isMetric);
		Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
		toWorld.block<3, 1>(0, 3) = centre;
		grid.descriptor = ImageDescriptorWorld(descriptor, toWorld);
		return grid;
	}
}
