/*
 * Compares the 2D fast marching distances with a brute-force search over the seeds, then checks
 * the cap at the limit and the refused arguments. Distances go row by row into a buffer owned by
 * the caller, which the tests fill with -1 beforehand to tell written pixels from untouched ones.
 */
#include "host/lib/LevelSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace Ostrelan;

TEST(LevelSet, FastMarchingGivesTheEuclideanDistanceToTheNearestSeed)
{
	const int w = 37, h = 23;
	std::mt19937 rng(7);
	// These ranges round to pixels 0 … w - 1 and 0 … h - 1, so all six random seeds count.
	std::uniform_real_distribution<double> ux(-0.4, w - 0.6), uy(-0.4, h - 0.6);
	std::vector<Eigen::Vector2d> seeds;
	for (int i = 0; i < 6; ++i)
		seeds.push_back(Eigen::Vector2d{ux(rng), uy(rng)});
	seeds.emplace_back(-5.0, 3.0); // outside: ignored
	std::vector<float> distances(size_t(w) * h, -1.0f);
	// Far above the grid's diagonal of about 42, so no distance is capped.
	const float limit = 1000.0f;
	ASSERT_TRUE(LevelSet::FastMarching2D<float>(distances.data(), w, h, seeds, nullptr, Eigen::Vector2i(-1, -1), limit));
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			// Plain reference: the nearest seed pixel (seeds rounded to their pixels).
			double best = std::numeric_limits<double>::infinity();
			// Stops before the last seed, the one outside the grid.
			for (size_t s = 0; s + 1 < seeds.size(); ++s)
			{
				const double sx = std::floor(seeds[s].x() + 0.5), sy = std::floor(seeds[s].y() + 0.5);
				best = std::min(best, std::hypot(x - sx, y - sy));
			}
			EXPECT_NEAR(distances[size_t(y) * w + x], best, 1e-3) << x << "," << y;
		}
}

TEST(LevelSet, FastMarchingClampsAtTheLimitAndRefusesWhatItDoesNotOffer)
{
	std::vector<float> distances(100, -1.0f);
	ASSERT_TRUE(LevelSet::FastMarching2D<float>(distances.data(), 10, 10, {{0.0, 0.0}}, nullptr, {-1, -1}, 6.0f));
	EXPECT_FLOAT_EQ(distances[0], 0.0f);
	EXPECT_FLOAT_EQ(distances[5], 5.0f);
	// Pixel (9, 9) is √162 ≈ 12.7 away and is capped to 6.
	EXPECT_FLOAT_EQ(distances[99], 6.0f);
	EXPECT_LT(distances[size_t(4 * 10 + 4)], 6.0f); // √32 ≈ 5.66

	// No seed inside the grid: everything at the limit.
	ASSERT_TRUE(LevelSet::FastMarching2D<float>(distances.data(), 10, 10, {}, nullptr, {-1, -1}, 6.0f));
	for (float d : distances)
		EXPECT_EQ(d, 6.0f);

	std::vector<float> speed(100, 1.0f);
	// Refilled so that the loop at the end can show that refused calls write nothing.
	distances.assign(100, -1.0f);
	EXPECT_FALSE(LevelSet::FastMarching2D<float>(distances.data(), 10, 10, {{1, 1}}, speed.data(), {-1, -1}, 6.0f));
	EXPECT_FALSE(LevelSet::FastMarching2D<float>(distances.data(), 10, 10, {{1, 1}}, nullptr, {3, 3}, 6.0f));
	EXPECT_FALSE(LevelSet::FastMarching2D<float>(nullptr, 10, 10, {{1, 1}}, nullptr, {-1, -1}, 6.0f));
	EXPECT_FALSE(LevelSet::FastMarching2D<float>(distances.data(), 0, 10, {{1, 1}}, nullptr, {-1, -1}, 6.0f));
	for (float d : distances)
		EXPECT_EQ(d, -1.0f);
}
