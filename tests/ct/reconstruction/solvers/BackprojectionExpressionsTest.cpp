/*
 * Tests the building blocks of a backprojection: the split of projection frames into subset
 * windows, and the image expressions for a centre ball, for normalisation and for accumulation.
 * Each expression runs on the GPU and on the CPU and is compared voxel by voxel with values worked
 * out by hand. The GPU runs upload the target first; the CPU runs use a new thread, which has no
 * GL context.
 */
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include "ct/reconstruction/solvers/BackprojectionWindows.h"
#include "ct/reconstruction/solvers/GeneralizedBackprojectionExpressions.h"
#include "host/imagemath/GlEvaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace BackprojectionExpressionsTest
{
	using OpTest::makeSet;
	using OpTest::values;

	namespace
	{
		using Windows = std::vector<std::vector<int>>;

		// Assigning the tree to a leaf over the target is what evaluates it. The target may also
		// be an operand of the tree, as the normalisation test does.
		template <typename Tree>
		void evaluate(bool gpu, const Tree& tree, SharedImageSet& target)
		{
			ImageMath::Array<SharedImageSet> leaf(&target);
			if (gpu)
			{
				ASSERT_TRUE(target.uploadGl());
				// The draw counter must rise across the assignment; otherwise a silent fallback to
				// the CPU would pass as a GPU result.
				const auto before = ImageMath::internal::assignGlCounts();
				leaf = tree;
				EXPECT_GT(ImageMath::internal::assignGlCounts().rendered, before.rendered) << "the GPU path must have drawn";
			}
			else
			{
				std::thread worker([&] {
					ImageMath::Array<SharedImageSet> cpuLeaf(&target);
					cpuLeaf = tree;
				});
				// Joining here keeps the captured tree and target alive for the whole evaluation
				// and lets the caller read the result at once.
				worker.join();
			}
		}
	}

	TEST(BackprojectionWindows, ConsecutiveWindowsHoldTheSelectedFrames)
	{
		struct Case
		{
			const char* name;
			// An empty list selects every frame.
			std::vector<int> selected;
			int frames, subsetSize;
			Windows expected;
		};
		// Windows are cut from the full frame range and then filtered. Frames 1, 5 and 6 of 10
		// with size 4 fall into 0-3, 4-7 and 8-9, and the last window is kept although it is
		// empty. A size of zero or less gives no windows.
		const Case cases[] = {
			{"everything, size 3", {}, 10, 3, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9}}},
			{"frames 1, 5, 6 of 10, size 4", {1, 5, 6}, 10, 4, {{1}, {5, 6}, {}}},
			{"size beyond the frame count", {2, 3}, 5, 100, {{2, 3}}},
			{"size 0", {}, 5, 0, {}},
			{"negative size", {}, 5, -2, {}},
			{"no frames", {}, 0, 3, {}},
		};
		for (const Case& c : cases)
			EXPECT_EQ(CT::detail::backprojectionWindows(Selection(c.selected), c.frames, c.subsetSize), c.expected) << c.name;
	}

	// 27 voxels within radius 2 of the centre (the indices centre ± 1 on every axis, distance at most √3);
	// distance exactly 2 is outside.
	TEST(BackprojectionExpressions, CentreBallCoversTwentySevenVoxels)
	{
		for (const bool gpu : {true, false})
		{
			SCOPED_TRACE(gpu ? "GPU" : "CPU");
			// Starting from -1, which is neither 0 nor 1, shows that voxels outside the ball are
			// written as well.
			auto volume = makeSet(1, 8, 8, 8, 1, [](int, int) { return -1.0; });
			evaluate(gpu, CT::detail::centreBall(*volume, {4.0, 4.0, 4.0}), *volume);
			const std::vector<double> v = values(*volume, 0);
			int inside = 0;
			for (int k = 0; k < 512; ++k)
			{
				// The x index runs fastest, then y, then z, in a cube of edge 8.
				const int x = k % 8, y = (k / 8) % 8, z = k / 64;
				const bool expected = std::abs(x - 4) <= 1 && std::abs(y - 4) <= 1 && std::abs(z - 4) <= 1;
				EXPECT_EQ(v[size_t(k)], expected ? 1.0 : 0.0) << x << " " << y << " " << z;
				inside += v[size_t(k)] == 1.0;
			}
			EXPECT_EQ(inside, 27);
			// Voxel (6, 4, 4) lies two steps from the centre along x, which pins the boundary as
			// exclusive.
			EXPECT_EQ(v[size_t(4 * 64 + 4 * 8 + 6)], 0.0) << "distance exactly 2";
		}
	}

	// x · n / N where N ≠ 0, 0 where N = 0, whatever x holds there.
	TEST(BackprojectionExpressions, NormalisationTable)
	{
		struct Case
		{
			double x, ones;
			int frames;
			double expected;
		};
		// For example 3 · 4 / 2 = 6 and -1.5 · 4 / 8 = -0.75; the first row has ones = 0 and must
		// give 0, not a division by zero.
		const Case cases[] = {{5.0, 0.0, 4, 0.0}, {3.0, 2.0, 4, 6.0}, {-1.5, 8.0, 4, -0.75}, {0.0, 0.0, 1, 0.0}, {2.0, 1.0, 10, 20.0}};
		const int n = int(std::size(cases));
		for (const int frames : {4, 10, 1})
			for (const bool gpu : {true, false})
			{
				SCOPED_TRACE(std::string(gpu ? "GPU" : "CPU") + ", n = " + std::to_string(frames));
				auto x = makeSet(1, n, 1, 1, 1, [&](int, int k) { return cases[k].x; });
				auto ones = makeSet(1, n, 1, 1, 1, [&](int, int k) { return cases[k].ones; });
				evaluate(gpu, CT::detail::backprojectionNormalisation(*x, *ones, frames), *x);
				const std::vector<double> v = values(*x, 0);
				for (int k = 0; k < n; ++k)
				{
					// All rows are evaluated with the current frame count, but only those whose
					// expected value was worked out for that count are compared.
					if (cases[k].frames == frames)
					{
						EXPECT_NEAR(v[size_t(k)], cases[k].expected, 1e-5) << "case " << k;
					}
				}
			}

		// An unsigned 16-bit solution is rounded half away from zero: 3 / (2 / 1) = 1.5 → 2.
		auto x = makeSet(1, 1, 1, 1, 1, [](int, int) { return 3.0; }, PixelType::UShort);
		auto ones = makeSet(1, 1, 1, 1, 1, [](int, int) { return 2.0; }, PixelType::UShort);
		evaluate(false, CT::detail::backprojectionNormalisation(*x, *ones, 1), *x);
		EXPECT_EQ(values(*x, 0)[0], 2.0);
	}

	TEST(BackprojectionExpressions, AccumulationAddsTheResult)
	{
		for (const bool gpu : {true, false})
		{
			SCOPED_TRACE(gpu ? "GPU" : "CPU");
			auto x = makeSet(1, 4, 3, 2, 1, [](int, int k) { return 0.5 * k; });
			auto result = makeSet(1, 4, 3, 2, 1, [](int, int k) { return 1.0 - 0.25 * k; });
			// The expression is built from x alone; the result to be added is passed as an
			// argument when it is evaluated.
			const auto wrapped = CT::detail::backprojectionAccumulation(*x).uniquePolyWrapper();
			ImageMath::Array<SharedImageSet> leaf(x.get());
			if (gpu)
			{
				ASSERT_TRUE(x->uploadGl());
				EXPECT_TRUE(wrapped->eval(leaf, result.get()));
			}
			else
			{
				std::thread worker([&] { EXPECT_TRUE(wrapped->eval(leaf, result.get())); });
				worker.join();
			}
			const std::vector<double> v = values(*x, 0);
			// The sum is 1 + 0.25 k, so voxel 4 holds 2 + 0 = 2.
			for (int k = 0; k < 24; ++k)
				EXPECT_NEAR(v[size_t(k)], 0.5 * k + 1.0 - 0.25 * k, 1e-6);
		}
	}
}
