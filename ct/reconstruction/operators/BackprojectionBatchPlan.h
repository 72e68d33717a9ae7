#pragma once

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	class ImageDescriptorWorld;
	class SharedImageSet;
}

// The draw plan of the backprojection, free of GL so that it can be tested without a context: which
// projections each draw reads, where it draws and which partial sum it adds. The forward projection sums
// the volumes of one projection with the same chain of draws.
namespace Ostrelan::CT::detail
{
	/// One draw into an output image.
	struct BatchDraw
	{
		/// The frames (projections, or volumes for the forward projection) the draw reads.
		std::vector<int> frames;
		/// -1 for the output image itself, else work texture 0 or 1.
		int drawInto = -1;
		/// -1 for none, else the work texture whose partial sum the draw adds.
		int accumulate = -1;
		/// The draw covers only the slab of slices its frusta reach and its slab is then copied into the
		/// running sum (work texture 0).
		bool slab = false;
	};

	struct BackprojectionBatchPlan
	{
		/// Frames per draw at most.
		int batchSize = 0;
		/// Work texture 0 holds a running sum (cleared before the first draw) that slab draws update.
		bool runningSum = false;
		std::vector<BatchDraw> draws;
	};

	/// Texture units that one backprojection draw uses besides its frames.
	struct BatchTextures
	{
		/// The implementation's texture units.
		int units = 0;
		/// Textures the input binds per frame of the batch (its set leaves of more than one image).
		int perFrame = 1;
		/// Textures bound once per draw: the input's other leaves, masks, deformations, the update's leaves.
		int fixed = 0;
	};

	/// The frames split in order into batches of L = min(frames, units - 2, (units - 2 - fixed) / perFrame)
	/// frames (two units stay for the partial sums), summed in a chain of draws that ends in the output
	/// image. Localised, with more than one batch, every batch but the last draws only its slab and keeps
	/// the sum in work texture 0; otherwise the draws alternate between the two work textures. No frames,
	/// no draws. Throws std::runtime_error when not even one frame fits.
	BackprojectionBatchPlan planBackprojectionBatches(const std::vector<int>& frames, const BatchTextures& textures, bool localize);

	/// A chain of draws over the given groups of frames, summed as planBackprojectionBatches describes.
	std::vector<BatchDraw> drawChain(const std::vector<std::vector<int>>& groups, bool localize);

	/// How one draw covers several slices of a 3-D target: side by side in a 2-D atlas, row by row.
	struct SliceAtlas
	{
		int slicesPerDraw = 1;
		int columns = 1;
		int rows = 1;
	};

	/// The slices per draw for a target of width x height x depth: as few as give one draw at least
	/// tilesWanted screen tiles of 64 x 64 pixels (a software renderer shares a draw among its threads by
	/// those tiles; a GPU is indifferent), at most the depth and within maxTextureSize per atlas side. Cells
	/// are laid out in as few rows as the width allows. Targets wider or higher than maxTextureSize get one
	/// slice per draw.
	SliceAtlas planSliceAtlas(int width, int height, int depth, int maxTextureSize, int tilesWanted);

	/// Whether every point of the box [-extent/2, extent/2] (volume millimetres, centred) lies in front of
	/// every projection's source and not beyond its detector: clip w > 0 and clip z <= w for each of the
	/// volume-to-clip matrices, with a margin for single-precision rounding. Both conditions are affine in
	/// the point, so the box's corners decide.
	bool boxInFrontOfDetectors(const std::vector<Eigen::Matrix4d>& matrices, const Eigen::Vector3d& extent);

	/// The range of slices [first, last] of a volume placed as volumeWorld that the frusta of the listed
	/// projections reach, their detectors widened by the fade-off margins; matrices are the projections'
	/// volume-to-clip matrices in the frames' order. Throws std::runtime_error for a projection without
	/// finite source.
	Eigen::Vector2i slabOfBatch(const SharedImageSet& projections, const std::vector<int>& frames,
		const std::vector<Eigen::Matrix4d>& matrices, const ImageDescriptorWorld& volumeWorld, const Eigen::Vector2d& fadeOff);
}
