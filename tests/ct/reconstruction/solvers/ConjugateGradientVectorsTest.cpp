/*
 * Checks the per-channel sums and the scaled vector update used by conjugate gradients against
 * plain loops over the same values. Both tests go through each pairing of device and channel
 * count: makeSet fills the images from a formula, onDevice calls the routine under test, and
 * values reads the images back. The calling thread picks the device, as the GPU run stays on the
 * thread with the GL context and the CPU run moves to a worker without one. Frames outside the
 * selection show that they are left out.
 */
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include "ct/reconstruction/solvers/ConjugateGradientVectors.h"
#include "host/imagemath/GlEvaluation.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace ConjugateGradientVectorsTest
{
	using OpTest::makeSet;
	using OpTest::values;

	// The sums and vector updates of the conjugate-gradient recurrence against plain loops: per channel, over
	// the selected frames only, on the GPU and on the CPU.
	namespace
	{
		double aValue(int f, int k) { return 0.1 * k - 0.7 + f; }
		// The factor 7 modulo 11 scatters the values, 0, 0.35, 0.15, 0.5 for k = 0 to 3 in frame
		// 0, so a mixed-up element order changes the dot product.
		double bValue(int f, int k) { return 0.05 * ((k * 7) % 11) + 0.3 * f; }

		/// Plain per-channel sums of f(a, b) over the listed frames.
		Eigen::VectorXd plainSum(const SharedImageSet& a, const SharedImageSet& b, const std::vector<int>& frames, int channels)
		{
			Eigen::VectorXd sum = Eigen::VectorXd::Zero(channels);
			for (int f : frames)
			{
				const std::vector<double> va = values(a, f), vb = values(b, f);
				// Channels are interleaved, so with two channels the even k go to sum[0] and the
				// odd k to sum[1].
				for (size_t k = 0; k < va.size(); ++k)
					sum[int(k % size_t(channels))] += va[k] * vb[k];
			}
			return sum;
		}

		template <typename F>
		void onDevice(bool gpu, F&& f)
		{
			if (gpu)
				f();
			else
			{
				// A GL context is current per thread, so the new thread has none and the routine
				// takes its CPU path. The join has to come before the caller reads results written
				// through the lambda's references.
				std::thread worker(f);
				worker.join();
			}
		}
	}

	TEST(ConjugateGradientVectors, SumsRunPerChannelOverTheSelectedFramesOnly)
	{
		for (const bool gpu : {true, false})
			for (const int channels : {1, 2})
			{
				SCOPED_TRACE(std::string(gpu ? "GPU" : "CPU") + ", " + std::to_string(channels) + " channel(s)");
				auto a = makeSet(3, 5, 4, 3, channels, aValue);
				auto b = makeSet(3, 5, 4, 3, channels, bValue);
				// Frame 1 stands for a frame the solve does not use: its values must not count.
				a->setSelection(Selection({0, 2}));
				b->setSelection(Selection({0, 2}));
				if (gpu)
				{
					ASSERT_TRUE(a->uploadGl());
					ASSERT_TRUE(b->uploadGl());
				}
				const auto before = ImageMath::internal::assignGlCounts();
				Eigen::VectorXd squares, dot;
				onDevice(gpu, [&] {
					squares = CT::detail::selectedSquaredNorm(*a);
					dot = CT::detail::selectedDot(*a, *b);
				});
				if (gpu)
				{
					// Two sums over two selected frames make four reductions; fewer would mean
					// that the GPU did not do all of the work.
					EXPECT_GE(ImageMath::internal::assignGlCounts().reductions, before.reductions + 4) << "GPU reductions";
				}
				const Eigen::VectorXd refSquares = plainSum(*a, *a, {0, 2}, channels);
				const Eigen::VectorXd refDot = plainSum(*a, *b, {0, 2}, channels);
				ASSERT_EQ(squares.size(), channels);
				ASSERT_EQ(dot.size(), channels);
				for (int c = 0; c < channels; ++c)
				{
					EXPECT_NEAR(squares[c], refSquares[c], 1e-4 * std::abs(refSquares[c]));
					EXPECT_NEAR(dot[c], refDot[c], 1e-4 * std::abs(refDot[c]) + 1e-6);
				}
				if (channels == 2)
				{
					EXPECT_GT(std::abs(squares[0] - squares[1]), 1.0) << "the channels are summed apart";
				}
			}
	}

	TEST(ConjugateGradientVectors, AddScaledUsesOneCoefficientPerChannelOnTheSelectedFrames)
	{
		for (const bool gpu : {true, false})
			for (const int channels : {1, 3})
			{
				SCOPED_TRACE(std::string(gpu ? "GPU" : "CPU") + ", " + std::to_string(channels) + " channel(s)");
				auto a = makeSet(2, 4, 3, 2, channels, aValue);
				auto b = makeSet(2, 4, 3, 2, channels, bValue);
				auto out = makeSet(2, 4, 3, 2, channels, [](int, int) { return -5.0; });
				// Only the target carries a selection, so it alone decides that frame 1 is
				// written.
				out->setSelection(Selection({1}));
				if (gpu)
				{
					ASSERT_TRUE(out->uploadGl());
				}
				// Three channels get 0.5, -1.0 and -2.5, so a coefficient taken from the wrong
				// channel shows.
				Eigen::VectorXd c(channels);
				for (int i = 0; i < channels; ++i)
					c[i] = 0.5 - 1.5 * i;
				bool ok = false;
				onDevice(gpu, [&] { ok = CT::detail::addScaled(*out, *a, c, *b); });
				EXPECT_TRUE(ok);
				const std::vector<double> untouched = values(*out, 0), written = values(*out, 1);
				const std::vector<double> va = values(*a, 1), vb = values(*b, 1);
				for (size_t k = 0; k < written.size(); ++k)
				{
					EXPECT_EQ(untouched[k], -5.0) << "an unselected frame is not written";
					EXPECT_NEAR(written[k], va[k] + c[int(k % size_t(channels))] * vb[k], 1e-5) << "element " << k;
				}
			}
	}
}
