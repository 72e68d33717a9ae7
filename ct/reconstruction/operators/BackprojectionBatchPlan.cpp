/*
 * Plans how a backprojection is split into draws, using arithmetic on frame lists, matrices and
 * sizes without touching GL. The batch planner sizes the groups by the texture units and passes
 * them to drawChain, which decides where each draw writes and which partial sum it reads. The
 * remaining functions answer separate geometric questions: whether a box needs the in-front test,
 * which slices a batch reaches, and how slices are tiled into an atlas.
 */
#include "ct/reconstruction/operators/BackprojectionBatchPlan.h"

#include "ct/data/GeometryUtils.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Ostrelan::CT::detail
{
	BackprojectionBatchPlan planBackprojectionBatches(const std::vector<int>& frames, const BatchTextures& textures, bool localize)
	{
		BackprojectionBatchPlan plan;
		if (frames.empty())
			return plan;
		const int available = textures.units - 2 - textures.fixed;
		// With 32 units, 2 fixed textures and 1 per frame, 28 units are available, so 60 frames
		// give batches of 28, 28 and 4. With 2 textures per frame the limit is 14.
		plan.batchSize = std::min({int(frames.size()), textures.units - 2, textures.perFrame > 0 ? available / textures.perFrame : available});
		if (plan.batchSize < 1)
			throw std::runtime_error("The GL implementation offers too few texture units for the backprojection");
		std::vector<std::vector<int>> groups;
		for (size_t n = 0; n < frames.size(); n += size_t(plan.batchSize))
			groups.emplace_back(frames.begin() + std::ptrdiff_t(n), frames.begin() + std::ptrdiff_t(std::min(frames.size(), n + size_t(plan.batchSize))));
		plan.runningSum = localize && groups.size() > 1;
		plan.draws = drawChain(groups, localize);
		return plan;
	}

	std::vector<BatchDraw> drawChain(const std::vector<std::vector<int>>& groups, bool localize)
	{
		// With a running sum, voxels outside a slab keep the sum so far; the last draw covers the whole
		// image, so no voxel of the output keeps a stale value.
		const bool runningSum = localize && groups.size() > 1;
		std::vector<BatchDraw> draws;
		for (size_t b = 0; b < groups.size(); ++b)
		{
			BatchDraw draw;
			draw.frames = groups[b];
			const bool last = b + 1 == groups.size();
			if (runningSum)
			{
				// Slab draws read the sum in texture 0 and write to texture 1, because a draw must
				// not sample the texture it renders into.
				draw.drawInto = last ? -1 : 1;
				draw.accumulate = 0;
				draw.slab = !last;
			}
			else
			{
				// Four groups write to 0, 1, 0 and the output, and add nothing, 0, 1 and 0: each
				// draw reads what the one before it wrote.
				draw.drawInto = last ? -1 : int(b % 2);
				draw.accumulate = b > 0 ? int((b - 1) % 2) : -1;
			}
			draws.push_back(std::move(draw));
		}
		return draws;
	}

	bool boxInFrontOfDetectors(const std::vector<Eigen::Matrix4d>& matrices, const Eigen::Vector3d& extent)
	{
		// The shader tests in single precision; a corner closer to either plane than this relative margin
		// keeps the test.
		constexpr double margin = 1e-4;
		for (const Eigen::Matrix4d& m : matrices)
			for (int corner = 0; corner < 8; ++corner)
			{
				// The three bits of the corner index choose the sign along x, y and z, so 0 to 7
				// visit the eight corners.
				const Eigen::Vector4d point((corner & 1 ? 0.5 : -0.5) * extent.x(), (corner & 2 ? 0.5 : -0.5) * extent.y(),
					(corner & 4 ? 0.5 : -0.5) * extent.z(), 1.0);
				const Eigen::Vector4d clip = m * point;
				const double scale = std::abs(clip.z()) + std::abs(clip.w());
				// The negated comparisons make a NaN coordinate fail as well.
				if (!(clip.w() > margin * scale) || !(clip.w() - clip.z() > margin * scale))
					return false;
			}
		return true;
	}

	// Needs at least one frame, as the bounds start at infinity, and one matrix per frame. The
	// result is not clamped to the volume's slices.
	Eigen::Vector2i slabOfBatch(const SharedImageSet& projections, const std::vector<int>& frames,
		const std::vector<Eigen::Matrix4d>& matrices, const ImageDescriptorWorld& volumeWorld, const Eigen::Vector2d& fadeOff)
	{
		const Eigen::Vector2d margin = fadeOff.cwiseAbs();
		// Half of each margin goes to either side: a margin of 0.1 widens the range 0 to 1 to
		// -0.05 to 1.05.
		const Eigen::Vector2d corners[4] = {{-margin.x() / 2, 1 + margin.y() / 2}, {1 + margin.x() / 2, -margin.y() / 2},
			{1 + margin.x() / 2, 1 + margin.y() / 2}, {-margin.x() / 2, -margin.y() / 2}};
		double zMin = std::numeric_limits<double>::infinity();
		double zMax = -zMin;
		for (size_t q = 0; q < frames.size(); ++q)
		{
			const double depth = GeometryUtils::sourceToDetectorDistance(projections, frames[q]);
			for (const Eigen::Vector2d& p : corners)
			{
				Eigen::Vector3d source, point;
				if (!ProjectiveGeometry::reproject(matrices[q], p, depth, source, point))
					throw std::runtime_error("A projection of the batch has no finite source");
				// A frustum is the convex hull of its source and detector corners, so these points
				// give its extreme slices.
				for (const Eigen::Vector3d& v : {source, point})
				{
					const double z = volumeWorld.imageToPixel(v).z();
					zMin = std::min(zMin, z);
					zMax = std::max(zMax, z);
				}
			}
		}
		return Eigen::Vector2i(int(std::floor(zMin)), int(std::ceil(zMax)));
	}

	SliceAtlas planSliceAtlas(int width, int height, int depth, int maxTextureSize, int tilesWanted)
	{
		SliceAtlas atlas;
		// This check also keeps the divisions below from yielding zero columns or rows.
		if (width < 1 || height < 1 || depth <= 1 || width > maxTextureSize || height > maxTextureSize)
			return atlas;
		constexpr int tile = 64;
		const int tilesPerSlice = ((width + tile - 1) / tile) * ((height + tile - 1) / tile);
		// Rounded up: slices of 512 x 512 have 64 tiles, so 200 wanted tiles need 4 slices. With a
		// texture limit of 1024 they are laid out as 2 columns and 2 rows.
		const int wanted = std::clamp((tilesWanted + tilesPerSlice - 1) / tilesPerSlice, 1, depth);
		const int maxColumns = maxTextureSize / width;
		const int maxRows = maxTextureSize / height;
		atlas.slicesPerDraw = std::min(wanted, maxColumns * maxRows);
		atlas.columns = std::min(atlas.slicesPerDraw, maxColumns);
		atlas.rows = (atlas.slicesPerDraw + atlas.columns - 1) / atlas.columns;
		return atlas;
	}
}
