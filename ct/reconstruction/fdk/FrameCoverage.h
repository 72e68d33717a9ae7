#pragma once

#include <Eigen/Core>

#include <functional>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT::FrameCoverage
{
	/// Whether the coverage of `volumes` by the taking-part frames of `projections` can be counted from the
	/// geometry alone: a flat detector, no masks, no deformation on either side, one-channel volumes.
	/// Anything else (a curved detector maps its pixels differently, a mask or a deformation decides per
	/// pixel what a frame sees) needs the backprojection of a constant.
	bool countable(const SharedImageSet& projections, const SharedImageSet& volumes);

	/// The frame matrices of the taking-part frames of `projections` for volume image `volume` of `volumes`,
	/// as the backprojection uses them: image coordinates (millimetres, origin at the centre) to a frame's
	/// clip coordinates.
	std::vector<Eigen::Matrix4d> matrices(const SharedImageSet& projections, const SharedImageSet& volumes, int volume);

	/// For every row of voxels of a volume image of the dimensions and extent, how many of `matrices` see
	/// each voxel's centre: visit(y, z, counts) with the row's x entries, rows visited from several threads
	/// at once. A frame sees a point whose clip coordinates have w > 0, z <= w and |x|, |y| <= w, the
	/// backprojection's own test: in front of the source, not beyond the detector, on the detector.
	///
	/// Along a row the clip coordinates are affine in the voxel's index, so each frame sees one interval of
	/// the row; the count adds the intervals instead of testing every voxel against every frame.
	///
	/// `stop`, when given, is asked on the calling thread before the walk and before each slice of rows that
	/// thread takes; once it says yes no further slice is begun (the slices under way end), so a cancel or an
	/// answer already found ends the walk within about a slice per thread. Returns whether every row was
	/// visited.
	bool forEachRow(const std::vector<Eigen::Matrix4d>& matrices, const Eigen::Vector3i& dimensions, const Eigen::Vector3d& extent,
		const std::function<void(int y, int z, const int* counts)>& visit, const std::function<bool()>& stop = {});

	/// The same counts for the whole image, written to `out` in the order of its pixels (x fastest).
	void count(const std::vector<Eigen::Matrix4d>& matrices, const Eigen::Vector3i& dimensions, const Eigen::Vector3d& extent, float* out);
}
