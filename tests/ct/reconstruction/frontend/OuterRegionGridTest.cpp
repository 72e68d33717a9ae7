/*
 * Checks how a volume grid and a requested outer grid are combined into one axis-aligned grid
 * whose cells tile the volume exactly. Both inputs are built from cell counts, spacing and centre,
 * passed to the static derive call, and the result is compared with hand-worked counts, borders
 * and placement. A second case covers what is taken from the request (the pixel type) and what is
 * left out (the volume's rotation).
 */
#include "ct/reconstruction/frontend/OuterRegionGrid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	// The centre goes into the translation column, so the matrix places the middle of the box and
	// not its first voxel. The tests rely on this when they subtract half the extent to get the
	// low corner.
	ImageDescriptorWorld grid(const Eigen::Vector3i& size, const Eigen::Vector3d& spacing, const Eigen::Vector3d& centre)
	{
		ImageDescriptor d(PixelType::Float, size, 1);
		d.setSpacing(spacing, true);
		Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
		toWorld.block<3, 1>(0, 3) = centre;
		return ImageDescriptorWorld(d, toWorld);
	}
}

// Expected values worked out by hand from the volume box [c - E/2, c + E/2], n = ceil(E / s_requested) cells
// across it, s = E / n, and whole cells out to the requested border on each side.
TEST(OuterRegionGrid, CellsTileTheVolumeAndReachTheRequestedBorder)
{
	struct Row
	{
		std::string name;
		ImageDescriptorWorld volume, requested;
		Eigen::Vector3i volumeCells, lower, upper;
		Eigen::Vector3d cellSize, centre;
	};
	const Eigen::Vector3d origin = Eigen::Vector3d::Zero();
	// Off-centre row, x axis: the volume spans [-3, 17] and the request [-25, 25]. That gives
	// ceil(20 / 5) = 4 cells, ceil(22 / 5) = 5 below and ceil(8 / 5) = 2 above. The 11 cells span
	// [-28, 27], whose centre is -0.5.
	const std::vector<Row> rows = {
		{"defaults: 512 voxels of 1 mm, 128 cells of 8 mm", grid({512, 512, 512}, {1, 1, 1}, origin),
			grid({128, 128, 128}, {8, 8, 8}, origin), {64, 64, 64}, {32, 32, 32}, {32, 32, 32}, {8, 8, 8}, origin},
		{"an extent of 500 needs 63 cells of 500/63", grid({500, 512, 512}, {1, 1, 1}, origin),
			grid({128, 128, 128}, {8, 8, 8}, origin), {63, 64, 64}, {34, 32, 32}, {34, 32, 32}, {500.0 / 63, 8, 8}, origin},
		{"an off-centre volume keeps its cells aligned", grid({10, 10, 10}, {2, 2, 2}, {7, 0, -3}),
			grid({10, 10, 10}, {5, 5, 5}, origin), {4, 4, 4}, {5, 3, 3}, {2, 3, 4}, {5, 5, 5}, {-0.5, 0, -0.5}},
		{"a request inside the volume adds no cells", grid({20, 20, 20}, {1, 1, 1}, origin),
			grid({2, 2, 2}, {4, 4, 4}, {1, 0, 0}), {5, 5, 5}, {0, 0, 0}, {0, 0, 0}, {4, 4, 4}, origin},
		{"a request off to one side grows that side only", grid({8, 8, 8}, {1, 1, 1}, origin),
			grid({4, 8, 8}, {2, 1, 1}, {10, 0, 0}), {4, 8, 8}, {0, 0, 0}, {5, 0, 0}, {2, 1, 1}, {5, 0, 0}},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		const OuterRegionGrid g = OuterRegionGrid::derive(row.volume, row.requested);
		EXPECT_EQ(g.volumeCells, row.volumeCells);
		EXPECT_EQ(g.lowerBorder, row.lower);
		EXPECT_EQ(g.upperBorder, row.upper);
		EXPECT_EQ(g.descriptor.dimensions(), row.lower + row.volumeCells + row.upper);
		EXPECT_TRUE(g.descriptor.spacing.isApprox(row.cellSize, 1e-12));
		EXPECT_TRUE((g.descriptor.matrixToWorld().block<3, 1>(0, 3) - row.centre).isZero(1e-9));
		EXPECT_TRUE((g.descriptor.matrixToWorld().block<3, 3>(0, 0).isIdentity()));
		// The inner box of lower..lower+n cells is exactly the volume.
		const Eigen::Vector3d gridLow = g.descriptor.matrixToWorld().block<3, 1>(0, 3) - g.descriptor.extent() / 2;
		const Eigen::Vector3d volumeLow = row.volume.matrixToWorld().block<3, 1>(0, 3) - row.volume.extent() / 2;
		EXPECT_TRUE((gridLow + row.lower.cast<double>().cwiseProduct(row.cellSize) - volumeLow).isZero(1e-9));
	}
}

TEST(OuterRegionGrid, KeepsTheRequestedTypeAndIgnoresTheVolumeRotation)
{
	ImageDescriptorWorld volume = grid({16, 16, 16}, {1, 1, 1}, Eigen::Vector3d::Zero());
	Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
	// A quarter turn about z. The volume is a cube centred on the origin, so it fills the same box
	// either way and only the axes could differ in the result.
	turned.block<2, 2>(0, 0) << 0, -1, 1, 0;
	volume.setMatrixToWorld(turned);
	ImageDescriptorWorld requested = grid({8, 8, 8}, {4, 4, 4}, Eigen::Vector3d::Zero());
	requested.pixelType = PixelType::UShort;
	const OuterRegionGrid g = OuterRegionGrid::derive(volume, requested);
	EXPECT_EQ(g.descriptor.pixelType, PixelType::UShort);
	EXPECT_TRUE(g.descriptor.matrixToWorld().isIdentity());
	// The volume is 16 mm wide, so 4 cells of 4 mm; the request reaches 8 mm further on each side,
	// which adds 2 + 2 cells.
	EXPECT_EQ(g.descriptor.dimensions(), Eigen::Vector3i(8, 8, 8));
}
