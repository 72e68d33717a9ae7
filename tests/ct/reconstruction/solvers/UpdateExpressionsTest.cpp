/*
 * Checks update formulas of two iterative reconstruction methods by running each expression tree
 * twice, once on the GPU and once on the CPU. Each test fills small image sets from functions of
 * frame and element index, so the expected numbers can be recomputed from the same functions. A
 * shared helper evaluates the tree into a target set, and a second one compares that target frame
 * by frame. Inputs are rebuilt for each device, since some updates overwrite their own input.
 * Zeros are planted in the divisors to exercise the guarded divisions.
 */
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include "ct/reconstruction/solvers/MlemExpressions.h"
#include "ct/reconstruction/solvers/SartExpressions.h"
#include "host/imagemath/GlEvaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace UpdateExpressionsTest
{
	using OpTest::makeSet;
	using OpTest::values;

	// The fused SART and MLEM expressions, evaluated the way an operator does (Variable bound to its result),
	// on the GPU and on the CPU, against the formulas written out here element by element.
	namespace
	{
		/// a / d, and 0 where d is 0.
		double guarded(double a, double d) { return d == 0.0 ? 0.0 : a / d; }

		/// Evaluates the tree into every frame of target with its Variable bound to result (when given): on the
		/// GPU (target uploaded, calling thread; asserts that it drew) or on a thread without GL context.
		template <typename Tree>
		void evaluate(bool gpu, const Tree& tree, SharedImageSet& target, const SharedImageSet* result)
		{
			const auto wrapped = tree.uniquePolyWrapper();
			ImageMath::Array<SharedImageSet> leaf(&target);
			if (gpu)
			{
				// A failed assertion leaves only this helper; the calling test carries on and
				// compares its values anyway.
				ASSERT_TRUE(target.uploadGl());
				// The counter is read before and after, so draws by earlier tests don't count:
				// three frames must raise it by at least three.
				const auto before = ImageMath::internal::assignGlCounts();
				EXPECT_TRUE(wrapped->eval(leaf, result));
				EXPECT_GE(ImageMath::internal::assignGlCounts().rendered, before.rendered + uint64_t(target.size())) << "every frame on the GPU";
			}
			else
			{
				bool ok = false;
				// A GL context is current per thread, so a new thread has none. The flag is
				// captured by reference and read only after the join.
				std::thread worker([&] { ok = wrapped->eval(leaf, result); });
				worker.join();
				EXPECT_TRUE(ok);
			}
		}

		void expectValues(const SharedImageSet& set, int frame, const std::vector<double>& expected, double tol = 1e-5)
		{
			const std::vector<double> v = values(set, frame);
			ASSERT_EQ(v.size(), expected.size());
			// The tolerance is absolute near zero and relative for large values: an expected 9
			// allows an error of 1e-4.
			for (size_t k = 0; k < v.size(); ++k)
				EXPECT_NEAR(v[k], expected[k], tol * (1.0 + std::fabs(expected[k]))) << "frame " << frame << ", element " << k;
		}

		const char* deviceName(bool gpu) { return gpu ? "GPU" : "CPU"; }

		// Values with zeros where the guards matter.
		double bValue(int f, int k) { return 0.5 * f + 0.25 * k + 1.0; }
		// The zeros move with the frame: pixels 0, 4, 8 in frame 0, but 3, 7, 11 in frame 1.
		// Mixed-up frames therefore show.
		double rowSum(int f, int k) { return (k + f) % 4 == 0 ? 0.0 : 0.5 + 0.1 * k; }
	}

	TEST(SartExpressions, ForwardInputStacksTheVolumeAndOnes)
	{
		for (const bool gpu : {true, false})
		{
			SCOPED_TRACE(deviceName(gpu));
			auto x = makeSet(1, 4, 3, 2, 1, [](int, int k) { return 0.3 * k - 1.0; });
			auto out = makeSet(1, 4, 3, 2, 2);
			evaluate(gpu, CT::detail::sartForwardInput(ImageMath::Array<SharedImageSet>(x.get())), *out, nullptr);
			std::vector<double> expected;
			// Channels are interleaved, so 24 voxels give 48 expected values.
			for (int k = 0; k < 24; ++k)
			{
				expected.push_back(0.3 * k - 1.0);
				expected.push_back(1.0);
			}
			expectValues(*out, 0, expected);
		}
	}

	TEST(SartExpressions, ForwardUpdateWritesResidualAndRowSums)
	{
		for (const bool gpu : {true, false})
		{
			SCOPED_TRACE(deviceName(gpu));
			auto b = makeSet(3, 4, 3, 1, 1, bValue);
			// Here k counts interleaved elements: even ones are the projection, odd ones the row
			// sum of pixel k / 2.
			auto result = makeSet(3, 4, 3, 1, 2, [](int f, int k) { return k % 2 == 0 ? 2.0 * f + 0.1 * k : rowSum(f, k / 2); });
			auto window = makeSet(3, 4, 3, 1, 2);
			evaluate(gpu, CT::detail::sartForwardUpdate(*b), *window, result.get());
			for (int f = 0; f < 3; ++f)
			{
				std::vector<double> expected;
				for (int p = 0; p < 12; ++p)
				{
					// Pixel p has its projection at element 2p. For f = 1, p = 3: 2.6 − 2.25 =
					// 0.35.
					expected.push_back(2.0 * f + 0.1 * (2 * p) - bValue(f, p));
					expected.push_back(rowSum(f, p));
				}
				expectValues(*window, f, expected);
			}
		}
	}

	TEST(SartExpressions, BackwardInputNormalisesRowsAndSkipsEmptyOnes)
	{
		for (const bool gpu : {true, false})
		{
			SCOPED_TRACE(deviceName(gpu));
			auto window = makeSet(3, 4, 3, 1, 2, [](int f, int k) { return k % 2 == 0 ? 1.5 * f - 0.2 * k : rowSum(f, k / 2); });
			// The prefill differs from every expected value, so a skipped pixel fails: empty rows
			// must be written as 0.
			auto out = makeSet(3, 4, 3, 1, 1, [](int, int) { return -9.0; });
			evaluate(gpu, CT::detail::sartBackwardInput(*window), *out, nullptr);
			for (int f = 0; f < 3; ++f)
			{
				std::vector<double> expected;
				for (int p = 0; p < 12; ++p)
					expected.push_back(guarded(1.5 * f - 0.2 * (2 * p), rowSum(f, p)));
				expectValues(*out, f, expected);
			}
		}
	}

	// x ← x − s · R / V, in place, with empty columns left alone; s is read when the evaluation runs.
	TEST(SartExpressions, BackwardUpdateCorrectsTheVolumeInPlace)
	{
		const auto x0 = [](int, int k) { return 1.0 + 0.05 * k; };
		const auto column = [](int, int k) { return k % 5 == 0 ? 0.0 : 0.2 * (k % 7) + 0.3; };
		const auto backprojected = [](int, int k) { return 0.01 * k - 0.1; };
		for (const bool gpu : {true, false})
		{
			SCOPED_TRACE(deviceName(gpu));
			auto x = makeSet(1, 4, 4, 3, 1, x0);
			auto columns = makeSet(1, 4, 4, 3, 1, column);
			auto result = makeSet(1, 4, 4, 3, 1, backprojected);
			if (gpu)
			{
				// The helper uploads only its target, so this operand is uploaded here.
				ASSERT_TRUE(columns->uploadGl());
			}
			double s = 0.0;
			const auto update = CT::detail::sartBackwardUpdate(ImageMath::Array<SharedImageSet>(x.get()), s, *columns);
			// Changed after the tree is built: a copied 0 would leave the volume as it was. Voxel
			// 1 gives 1.05 − 36 · (−0.09 / 0.5) = 7.53; voxel 0 has an empty column and stays 1.
			s = 36.0;
			evaluate(gpu, update, *x, result.get());
			// Computed from the start function, because x itself now holds the result.
			std::vector<double> expected;
			for (int k = 0; k < 48; ++k)
				expected.push_back(x0(0, k) - 36.0 * guarded(backprojected(0, k), column(0, k)));
			expectValues(*x, 0, expected);
		}
	}

	TEST(MlemExpressions, RatioOfMeasuredToProjectedIsZeroWhereNothingWasProjected)
	{
		for (const bool gpu : {true, false})
		{
			SCOPED_TRACE(deviceName(gpu));
			auto b = makeSet(3, 4, 3, 1, 1, bValue);
			auto projected = makeSet(3, 4, 3, 1, 1, rowSum);
			// Measured values are at least 1, so an expected 0 comes only from the guard; −9 would
			// reveal an unwritten pixel.
			auto window = makeSet(3, 4, 3, 1, 1, [](int, int) { return -9.0; });
			evaluate(gpu, CT::detail::mlemRatio(*b), *window, projected.get());
			for (int f = 0; f < 3; ++f)
			{
				std::vector<double> expected;
				for (int p = 0; p < 12; ++p)
					expected.push_back(guarded(bValue(f, p), rowSum(f, p)));
				expectValues(*window, f, expected);
			}
		}
	}

	// x ← x where sens = 0, else ((s · x) · R) / sens.
	TEST(MlemExpressions, MultiplicativeUpdateKeepsUnreachedVoxels)
	{
		const auto x0 = [](int, int k) { return 1.0 + 0.05 * k; };
		// Zero at every sixth voxel, otherwise 0.5 to 0.8.
		const auto sensitivity = [](int, int k) { return k % 6 == 0 ? 0.0 : 0.5 + 0.1 * (k % 4); };
		const auto backprojected = [](int, int k) { return 0.2 + 0.01 * k; };
		for (const bool gpu : {true, false})
		{
			SCOPED_TRACE(deviceName(gpu));
			auto x = makeSet(1, 4, 4, 3, 1, x0);
			auto sens = makeSet(1, 4, 4, 3, 1, sensitivity);
			auto result = makeSet(1, 4, 4, 3, 1, backprojected);
			if (gpu)
			{
				ASSERT_TRUE(sens->uploadGl());
			}
			double s = 1.0;
			const auto update = CT::detail::mlemUpdate(*x, *sens, s);
			// Set after building, as the tree must see the new value: voxel 1 gives 10/3 · 1.05 ·
			// 0.21 / 0.6 = 1.225, against 0.3675 with the old factor. Voxel 6 keeps 1.3.
			s = 10.0 / 3.0;
			evaluate(gpu, update, *x, result.get());
			std::vector<double> expected;
			for (int k = 0; k < 48; ++k)
				expected.push_back(sensitivity(0, k) == 0.0 ? x0(0, k) : s * x0(0, k) * backprojected(0, k) / sensitivity(0, k));
			expectValues(*x, 0, expected);
		}
	}
}
