#pragma once

#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Core>

namespace Ostrelan::CT
{
	/// The coarse grid actually laid around a reconstruction volume for a requested outer region: its
	/// cells tile the volume exactly (n cells across it per axis) and reach out by whole cells to the
	/// requested border on each side. The grid is axis-aligned and centred on the middle of its box.
	struct OuterRegionGrid
	{
		/// Pixel type, channels and value mapping of the request; the derived dimensions, spacing and
		/// placement.
		ImageDescriptorWorld descriptor;
		/// Cells of the outer grid covered by the volume, per axis.
		Eigen::Vector3i volumeCells = Eigen::Vector3i::Zero();
		/// Whole cells below and above the volume, per axis; never negative. The cells between them are
		/// exactly the ones the volume covers.
		Eigen::Vector3i lowerBorder = Eigen::Vector3i::Zero();
		Eigen::Vector3i upperBorder = Eigen::Vector3i::Zero();

		/// Derives the grid from the volume grid and the requested outer region. A request that does not
		/// reach beyond the volume on a side gets no cells there (the outer region always encloses the
		/// volume).
		static OuterRegionGrid derive(const ImageDescriptorWorld& volume, const ImageDescriptorWorld& requested);
	};
}
