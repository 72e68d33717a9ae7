/*
 * Checks how frame numbers are split into subsets: exact lists for the interleaved and paired
 * modes, and for the random mode the properties that hold for any shuffle. A mode set with setMode
 * takes effect at the next compute. A compute that cannot make a split leaves the previous subsets
 * in place, so a new object stays empty after it.
 */
#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/reconstruction/solvers/ProjectionSets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using namespace Ostrelan::CT;

namespace
{
	std::vector<std::vector<int>> all(const ProjectionSets& sets)
	{
		std::vector<std::vector<int>> out;
		for (int i = 0; i < sets.size(); ++i)
			out.push_back(sets[i]);
		return out;
	}
}

TEST(ProjectionSets, InterleavedOffsets)
{
	struct Case
	{
		int m;
		std::vector<int> offsets;
	};
	const std::vector<Case> cases{
		{1, {0}},
		{4, {0, 2, 1, 3}},
		{8, {0, 4, 2, 6, 3, 7, 5, 1}},
		{10, {0, 5, 2, 7, 3, 8, 6, 1, 9, 4}},
		{16, {0, 8, 4, 12, 6, 14, 10, 2, 11, 3, 13, 5, 15, 7, 1, 9}},
	};
	for (const Case& c : cases)
		EXPECT_EQ(ProjectionSets::interleavedOffsets(c.m), c.offsets) << c.m;

	// Every count gives a permutation of 0 .. m - 1.
	for (int m = 1; m <= 400; ++m)
	{
		std::vector<int> offsets = ProjectionSets::interleavedOffsets(m);
		std::sort(offsets.begin(), offsets.end());
		std::vector<int> expected(static_cast<size_t>(m));
		std::iota(expected.begin(), expected.end(), 0);
		ASSERT_EQ(offsets, expected) << m;
	}
}

TEST(ProjectionSets, Splits)
{
	ConeBeamGeometry twoSweeps;
	// Frames 0 to 8 rise from 0 to 330 degrees and frames 9 to 11 fall from 240 to 60. Each paired
	// subset expected below takes two frames from the rise, then two from the fall, so frames may
	// repeat: 9 is in four subsets.
	twoSweeps.m_angles = {0, 45, 90, 135, 180, 225, 270, 315, 330, 240, 150, 60};

	struct Case
	{
		const char* name;
		ProjectionSets::SetMode mode;
		int n;
		int k;
		std::vector<std::vector<int>> expected;
	};
	// For 10 by 3, 10 / 3 rounds up to 4 subsets; the offsets 0, 2, 1, 3 are then continued in
	// steps of 4, so offset 2 gives {2, 6}.
	const std::vector<Case> cases{
		{"interleaved 8 by 2", ProjectionSets::Interleaved, 8, 2, {{0, 4}, {2, 6}, {1, 5}, {3, 7}}},
		{"interleaved 10 by 3", ProjectionSets::Interleaved, 10, 3, {{0, 4, 8}, {2, 6}, {1, 5, 9}, {3, 7}}},
		{"interleaved k >= n", ProjectionSets::Interleaved, 5, 7, {{0, 1, 2, 3, 4}}},
		{"paired sweeps", ProjectionSets::PairedSweeps, 12, 4, {{0, 5, 11, 9}, {2, 7, 11, 9}, {1, 6, 11, 9}, {3, 8, 10, 9}, {4, 4, 10, 10}}},
		{"interleaved k = 0", ProjectionSets::Interleaved, 10, 0, {}},
		{"paired k = 1", ProjectionSets::PairedSweeps, 12, 1, {}},
		{"paired wrong angle count", ProjectionSets::PairedSweeps, 10, 4, {}},
	};
	for (const Case& c : cases)
	{
		// A new object for each case: after a failed compute a reused one would still show the
		// subsets of the case before instead of the expected empty list.
		ProjectionSets sets(&twoSweeps);
		sets.setMode(c.mode);
		sets.compute(c.n, c.k);
		EXPECT_EQ(all(sets), c.expected) << c.name;
	}

	// 360 frames in subsets of 10.
	ProjectionSets sets(nullptr);
	sets.compute(360, 10);
	ASSERT_EQ(sets.size(), 36);
	EXPECT_EQ(sets[0], (std::vector<int>{0, 36, 72, 108, 144, 180, 216, 252, 288, 324}));
	EXPECT_EQ(sets[3], (std::vector<int>{27, 63, 99, 135, 171, 207, 243, 279, 315, 351}));
}

TEST(ProjectionSets, RandomSplitsArePermutationsThatDiffer)
{
	ProjectionSets sets(nullptr);
	sets.setMode(ProjectionSets::Random);
	sets.compute(10, 3);
	ASSERT_EQ(sets.size(), 4);
	EXPECT_EQ(sets[0].size(), 3u);
	// The last subset takes the remainder, 10 - 3 * 3 = 1, where interleaving gives sizes 3, 2, 3,
	// 2.
	EXPECT_EQ(sets[3].size(), 1u);
	std::vector<int> flat;
	for (const auto& s : all(sets))
		flat.insert(flat.end(), s.begin(), s.end());
	std::vector<int> sorted = flat;
	std::sort(sorted.begin(), sorted.end());
	EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

	// Two calls give different orders (60 frames: equal orders by chance are out of reach).
	sets.compute(60, 60);
	// One subset holds all 60 frames, so only their order can differ; the copy outlives the next
	// compute.
	const std::vector<int> first = sets[0];
	sets.compute(60, 60);
	EXPECT_NE(sets[0], first);
}

TEST(ProjectionSets, KeepsItsSubsetsWhenNothingCanBeComputed)
{
	ProjectionSets sets(nullptr);
	sets.compute(8, 2);
	const auto before = all(sets);
	sets.compute(0, 2);
	EXPECT_EQ(all(sets), before);
	sets.compute(-3, 2);
	EXPECT_EQ(all(sets), before);
	sets.setMode(ProjectionSets::PairedSweeps);
	EXPECT_EQ(all(sets), before); // setMode alone changes nothing
	sets.compute(8, 2);			  // no geometry
	EXPECT_EQ(all(sets), before);
}
