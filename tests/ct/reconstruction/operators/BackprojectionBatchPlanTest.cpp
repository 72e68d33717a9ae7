#include "ct/reconstruction/operators/BackprojectionBatchPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>

using namespace Ostrelan::CT::detail;

namespace
{
	std::vector<int> range(int n, int first = 0)
	{
		std::vector<int> v(static_cast<size_t>(n));
		std::iota(v.begin(), v.end(), first);
		return v;
	}

	/// Runs the plan's draws on one voxel that every draw reaches, frame f contributing 2^f (so a frame
	/// counted twice or lost shows), and returns what the output image ends with.
	double simulate(const BackprojectionBatchPlan& plan)
	{
		double work[2] = {-1e9, -1e9}; // uninitialised textures
		if (plan.runningSum)
			work[0] = 0.0;
		double output = -1e9;
		for (const BatchDraw& draw : plan.draws)
		{
			double value = draw.accumulate >= 0 ? work[draw.accumulate] : 0.0;
			for (int f : draw.frames)
				value += std::ldexp(1.0, f);
			(draw.drawInto < 0 ? output : work[draw.drawInto]) = value;
			if (draw.slab)
				work[0] = work[draw.drawInto];
		}
		return output;
	}

	double expectedSum(const std::vector<int>& frames)
	{
		double s = 0.0;
		for (int f : frames)
			s += std::ldexp(1.0, f);
		return s;
	}
}

TEST(BackprojectionBatchPlanTest, BatchSizeFollowsTheTextureUnits)
{
	struct Case
	{
		int frames;
		BatchTextures textures;
		int batchSize;
		int draws;
	};
	// Two units stay for the partial sums; set leaves bind one texture per frame, the rest once.
	const Case cases[] = {
		{1, {16, 1, 0}, 1, 1},	 // one frame
		{13, {16, 1, 0}, 13, 1}, // below the limit
		{14, {16, 1, 0}, 14, 1}, // at the limit
		{15, {16, 1, 0}, 14, 2}, // one above
		{28, {16, 1, 0}, 14, 2},
		{29, {16, 1, 0}, 14, 3},
		{20, {16, 2, 3}, 5, 4},	 // two set leaves and three fixed textures: (16 - 2 - 3) / 2
		{20, {16, 0, 3}, 11, 2}, // no set leaf: what the fixed textures leave
		{6, {16, 1, 13}, 1, 6},	 // room for one frame only
		{40, {32, 1, 0}, 30, 2},
	};
	for (const Case& c : cases)
	{
		const std::vector<int> frames = range(c.frames);
		const BackprojectionBatchPlan plan = planBackprojectionBatches(frames, c.textures, false);
		SCOPED_TRACE(::testing::Message() << c.frames << " frames, " << c.textures.units << " units, " << c.textures.perFrame << " per frame, "
										  << c.textures.fixed << " fixed");
		EXPECT_EQ(plan.batchSize, c.batchSize);
		ASSERT_EQ(int(plan.draws.size()), c.draws);
		std::vector<int> seen;
		for (const BatchDraw& draw : plan.draws)
		{
			EXPECT_LE(int(draw.frames.size()), c.batchSize);
			seen.insert(seen.end(), draw.frames.begin(), draw.frames.end());
		}
		EXPECT_EQ(seen, frames);
		EXPECT_EQ(simulate(plan), expectedSum(frames));
	}
}

TEST(BackprojectionBatchPlanTest, OneFrameIsOneDrawIntoTheOutput)
{
	for (bool localize : {false, true})
	{
		const BackprojectionBatchPlan plan = planBackprojectionBatches({7}, {16, 1, 0}, localize);
		ASSERT_EQ(plan.draws.size(), 1u);
		EXPECT_FALSE(plan.runningSum);
		EXPECT_EQ(plan.draws[0].frames, std::vector<int>{7});
		EXPECT_EQ(plan.draws[0].drawInto, -1);
		EXPECT_EQ(plan.draws[0].accumulate, -1);
		EXPECT_FALSE(plan.draws[0].slab);
	}
}

TEST(BackprojectionBatchPlanTest, WithoutLocalisationTheDrawsAlternateBetweenTheWorkTextures)
{
	const std::vector<int> frames = {0, 2, 3, 5, 8, 9, 11, 12, 20, 21}; // a selection
	const BackprojectionBatchPlan plan = planBackprojectionBatches(frames, {5, 1, 0}, false);
	EXPECT_EQ(plan.batchSize, 3);
	EXPECT_FALSE(plan.runningSum);
	ASSERT_EQ(plan.draws.size(), 4u);
	const int into[] = {0, 1, 0, -1}, from[] = {-1, 0, 1, 0};
	for (size_t b = 0; b < plan.draws.size(); ++b)
	{
		EXPECT_EQ(plan.draws[b].drawInto, into[b]) << b;
		EXPECT_EQ(plan.draws[b].accumulate, from[b]) << b;
		EXPECT_FALSE(plan.draws[b].slab);
	}
	EXPECT_EQ(plan.draws.back().frames, std::vector<int>{21});
	EXPECT_EQ(simulate(plan), expectedSum(frames));
}

TEST(BackprojectionBatchPlanTest, WithLocalisationSlabDrawsUpdateARunningSum)
{
	const std::vector<int> frames = range(10);
	const BackprojectionBatchPlan plan = planBackprojectionBatches(frames, {5, 1, 0}, true);
	EXPECT_TRUE(plan.runningSum);
	ASSERT_EQ(plan.draws.size(), 4u);
	for (size_t b = 0; b + 1 < plan.draws.size(); ++b)
	{
		EXPECT_EQ(plan.draws[b].drawInto, 1);
		EXPECT_EQ(plan.draws[b].accumulate, 0);
		EXPECT_TRUE(plan.draws[b].slab);
	}
	// The last draw covers the whole output image, so no voxel of it keeps a stale value.
	EXPECT_EQ(plan.draws.back().drawInto, -1);
	EXPECT_EQ(plan.draws.back().accumulate, 0);
	EXPECT_FALSE(plan.draws.back().slab);
	EXPECT_EQ(simulate(plan), expectedSum(frames));
}

TEST(BackprojectionBatchPlanTest, NoFramesNoDrawsAndTooFewUnitsThrow)
{
	EXPECT_TRUE(planBackprojectionBatches({}, {0, 1, 0}, true).draws.empty());
	EXPECT_THROW(planBackprojectionBatches({0}, {16, 1, 14}, false), std::runtime_error);
	EXPECT_THROW(planBackprojectionBatches({0, 1}, {2, 1, 0}, false), std::runtime_error);
}

TEST(BackprojectionBatchPlanTest, ForwardChainSumsOneVolumePerDraw)
{
	const std::vector<std::vector<int>> volumes = {{0}, {1}, {2}};
	const std::vector<BatchDraw> chain = drawChain(volumes, false);
	ASSERT_EQ(chain.size(), 3u);
	BackprojectionBatchPlan plan;
	plan.draws = chain;
	EXPECT_EQ(simulate(plan), 7.0);
	EXPECT_EQ(chain.back().drawInto, -1);
}

TEST(BackprojectionBatchPlanTest, SliceAtlasCoversTheWantedTilesWithinTheLimits)
{
	struct Case
	{
		int width, height, depth, maxTexture, tilesWanted;
		int slices, columns, rows;
	};
	const Case cases[] = {
		{128, 128, 128, 16384, 64, 16, 16, 1}, // 4 tiles per slice
		{256, 256, 256, 16384, 64, 4, 4, 1},   // 16 tiles per slice
		{100, 100, 300, 16384, 63, 16, 16, 1}, // partial tiles count whole: 4 per slice, rounded up
		{64, 64, 10, 16384, 64, 10, 10, 1},    // never more than the depth
		{128, 128, 128, 512, 64, 16, 4, 4},    // four cells per row fit, so four rows
		{128, 128, 128, 256, 64, 4, 2, 2},     // the texture limit caps the slices
		{512, 512, 64, 16384, 8, 1, 1, 1},     // one slice already has the tiles
		{128, 128, 1, 16384, 64, 1, 1, 1},     // a 2-D target
		{128, 128, 64, 100, 64, 1, 1, 1},      // wider than the limit: one slice per draw
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.depth << " limit " << c.maxTexture);
		const SliceAtlas a = planSliceAtlas(c.width, c.height, c.depth, c.maxTexture, c.tilesWanted);
		EXPECT_EQ(a.slicesPerDraw, c.slices);
		EXPECT_EQ(a.columns, c.columns);
		EXPECT_EQ(a.rows, c.rows);
		EXPECT_GE(a.columns * a.rows, a.slicesPerDraw);
		if (a.slicesPerDraw > 1)
		{
			EXPECT_LE(a.columns * c.width, c.maxTexture);
			EXPECT_LE(a.rows * c.height, c.maxTexture);
		}
	}
}

TEST(BackprojectionBatchPlanTest, BoxInFrontOfDetectorsNeedsEveryCornerBetweenSourceAndDetector)
{
	// A pinhole looking along +z: the source at z = -s, the detector plane at z = +d (clip depth z_c / w = 1
	// there), w the distance from the source's plane.
	const auto pinhole = [](double s, double d) {
		Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
		m(0, 0) = 1.0;
		m(1, 1) = 1.0;
		m(2, 2) = 2.0;
		m(2, 3) = s - d;
		m(3, 2) = 1.0;
		m(3, 3) = s;
		return m;
	};
	struct Case
	{
		std::vector<Eigen::Matrix4d> matrices;
		Eigen::Vector3d extent;
		bool inFront;
	};
	const Case cases[] = {
		{{pinhole(400, 400)}, {100, 100, 100}, true},
		{{pinhole(400, 400)}, {100, 100, 801}, false},                   // the far face is beyond the detector
		{{pinhole(40, 400)}, {100, 100, 100}, false},                    // the source lies inside the box
		{{pinhole(400, 400)}, {100, 100, 800}, false},                   // a face on the detector: kept for rounding
		{{pinhole(400, 400), pinhole(40, 400)}, {100, 100, 100}, false}, // one projection of the draw decides
		{{}, {100, 100, 100}, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << c.matrices.size() << " matrices, extent " << c.extent.transpose());
		EXPECT_EQ(boxInFrontOfDetectors(c.matrices, c.extent), c.inFront);
	}
}
