#pragma once

#include "host/imagemath/GlEvaluation.h"
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

/// Plain reference loops for the total-variation tests: forward differences with a zero neighbour outside the
/// image, their transpose, and helpers that run work on a thread without GL context (the CPU path).
namespace Ostrelan::CT::TVTest
{
	struct Grid
	{
		int w, h, d;
		int axes() const { return d > 1 ? 3 : (h > 1 ? 2 : 1); }
		size_t voxels() const { return size_t(w) * size_t(h) * size_t(d); }
		size_t index(int x, int y, int z) const { return (size_t(z) * size_t(h) + size_t(y)) * size_t(w) + size_t(x); }
	};

	/// D x: per voxel, channel k holds x(p + e_k) - x(p), with x = 0 outside the image.
	inline std::vector<double> forwardDifferences(const std::vector<double>& x, const Grid& g)
	{
		const int n = g.axes();
		std::vector<double> r(g.voxels() * size_t(n), 0.0);
		for (int z = 0; z < g.d; ++z)
			for (int y = 0; y < g.h; ++y)
				for (int xx = 0; xx < g.w; ++xx)
				{
					const size_t p = g.index(xx, y, z);
					const int next[3][3] = {{xx + 1, y, z}, {xx, y + 1, z}, {xx, y, z + 1}};
					for (int k = 0; k < n; ++k)
					{
						const bool inside = next[k][0] < g.w && next[k][1] < g.h && next[k][2] < g.d;
						const double neighbour = inside ? x[g.index(next[k][0], next[k][1], next[k][2])] : 0.0;
						r[p * size_t(n) + size_t(k)] = neighbour - x[p];
					}
				}
		return r;
	}

	/// D^T r: per voxel, the sum over k of r_k(p - e_k) - r_k(p), with r = 0 outside the image.
	inline std::vector<double> adjointDifferences(const std::vector<double>& r, const Grid& g)
	{
		const int n = g.axes();
		std::vector<double> out(g.voxels(), 0.0);
		for (int z = 0; z < g.d; ++z)
			for (int y = 0; y < g.h; ++y)
				for (int x = 0; x < g.w; ++x)
				{
					const size_t p = g.index(x, y, z);
					const int previous[3][3] = {{x - 1, y, z}, {x, y - 1, z}, {x, y, z - 1}};
					double s = 0.0;
					for (int k = 0; k < n; ++k)
					{
						const bool inside = previous[k][0] >= 0 && previous[k][1] >= 0 && previous[k][2] >= 0;
						if (inside)
							s += r[g.index(previous[k][0], previous[k][1], previous[k][2]) * size_t(n) + size_t(k)];
						s -= r[p * size_t(n) + size_t(k)];
					}
					out[p] = s;
				}
		return out;
	}

	/// Runs f on a thread that holds no GL context, so every evaluation inside takes the CPU path.
	inline void onCpuThread(const std::function<void()>& f)
	{
		std::thread worker(f);
		worker.join();
	}

	/// A float set of n one-channel frames on the grid, values from a smooth, non-constant pattern that gives
	/// no zero differences.
	inline std::unique_ptr<SharedImageSet> volume(int n, const Grid& g)
	{
		return OpTest::makeSet(n, g.w, g.h, g.d, 1, [](int frame, int i) { return std::sin(0.9 * i + 1.7 * frame) * 2.0 + 0.01 * i; });
	}

	/// A float set of n frames on the grid with the given channels, every value zero.
	inline std::unique_ptr<SharedImageSet> zeros(int n, const Grid& g, int channels)
	{
		return OpTest::makeSet(n, g.w, g.h, g.d, channels);
	}

	/// Runs eval and gradient of a total-variation functional TV on two images of each grid shape (three,
	/// two and one difference channels), on the GL thread and on a thread without context, and hands the
	/// results to check(x, grad, value, grid).
	template <typename TV, typename Check>
	void forEveryGridAndThread(Check check)
	{
		for (const Grid g : {Grid{5, 4, 3}, Grid{6, 5, 1}, Grid{7, 1, 1}})
			for (const bool cpu : {false, true})
			{
				SCOPED_TRACE(std::to_string(g.w) + "x" + std::to_string(g.h) + "x" + std::to_string(g.d) +
							 (cpu ? " on the CPU" : " on the GL thread"));
				auto x = volume(2, g);
				TV tv(*x);
				EXPECT_EQ(tv.residual()->A()->createRangeSis()->get(0)->descriptor().channels, g.axes());
				auto grad = zeros(2, g, 1);
				float value = 0.f;
				Status status = Status::Failure;
				auto run = [&] {
					value = tv.eval(*x);
					status = tv.gradient(*x, *grad);
				};
				if (cpu)
					onCpuThread(run);
				else
				{
					// On the GL thread the sets live on the GPU, and so does the residual cache made after them.
					for (int i = 0; i < 2; ++i)
						ASSERT_TRUE(x->get(i)->syncGl() && grad->get(i)->syncGl());
					const auto before = ImageMath::internal::assignGlCounts();
					run();
					const auto after = ImageMath::internal::assignGlCounts();
					EXPECT_GT(after.rendered, before.rendered) << "the gradient must be drawn on the GPU";
					// One-dimensional frames are reduced on the CPU from downloaded copies.
					if (g.h > 1 || g.d > 1)
					{
						EXPECT_GT(after.reductions, before.reductions) << "the value must be reduced on the GPU";
					}
				}
				ASSERT_EQ(status, Status::Success);
				check(*x, *grad, value, g);
			}
	}
}
