/*
 * Compares the GPU smoothing filter with values worked out on the CPU: its taps with the Gaussian
 * formula, its output pixels with a separable convolution in double precision. That convolution
 * uses the filter's own taps, so the pixel test cannot notice wrong taps; the kernel test has to.
 * Tests that run the filter need a current GL context.
 */
#include "host/gl/GlSmoothingFilter.h"

#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Ostrelan;

namespace
{
	/// Plain separable convolution with edge-clamped samples, the reference for the GPU filter.
	std::vector<double> referenceSmooth(const TypedImage<float>& in, const std::vector<float>& taps)
	{
		// d centres the kernel: with 7 taps it is 3, so k = 3 reads the pixel itself and k = 0 and
		// 6 read three pixels to either side.
		const int w = in.dimensions().x(), h = in.dimensions().y(), n = int(taps.size()), d = (n - 1) / 2;
		std::vector<double> rows(size_t(w * h), 0.0), out(size_t(w * h), 0.0);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				for (int k = 0; k < n; ++k)
					rows[size_t(y * w + x)] += taps[size_t(k)] * in.at(std::clamp(x - k + d, 0, w - 1), y);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				for (int k = 0; k < n; ++k)
					out[size_t(y * w + x)] += taps[size_t(k)] * rows[size_t(std::clamp(y - k + d, 0, h - 1) * w + x)];
		return out;
	}

	std::shared_ptr<TypedImage<float>> randomImage(int w, int h)
	{
		auto image = std::make_shared<TypedImage<float>>(w, h, 1, 1);
		// The fixed seed makes a failure repeatable, and the range crosses zero and exceeds 1, so
		// output clamped to 0..1 would not pass.
		std::mt19937 rng(11);
		std::uniform_real_distribution<float> value(-2.f, 5.f);
		for (size_t i = 0; i < image->descriptor().pixelCount(); ++i)
			(*image)[i] = value(rng);
		return image;
	}
}

TEST(GlSmoothingFilter, KernelIsANormalisedGaussianOfTheSize)
{
	GlSmoothingFilter filter;
	struct Row
	{
		int size;
		double sigma;
		int taps;
		double usedSigma;
	};
	// A negative sigma is derived from the size as 0.3 * (half - 1) + 0.8: 15 taps have half 7 and
	// give 2.6, one tap has half 0 and gives 0.5. The even size 4 becomes 5 taps.
	for (const Row r : {Row{5, 1.0, 5, 1.0}, Row{15, -1.0, 15, 0.3 * 6 + 0.8}, Row{4, 2.0, 5, 2.0}, Row{1, -1.0, 1, 0.5}})
	{
		ASSERT_TRUE(filter.setKernelSize(r.size, r.sigma));
		ASSERT_EQ(filter.kernelSize(), r.taps);
		EXPECT_NEAR(filter.sigma(), r.usedSigma, 1e-12);
		const int half = (r.taps - 1) / 2;
		double sum = 0.0;
		for (int k = -half; k <= half; ++k)
			sum += std::exp(-k * k / (2 * r.usedSigma * r.usedSigma));
		for (int k = -half; k <= half; ++k)
			EXPECT_NEAR(filter.kernel()[size_t(k + half)], std::exp(-k * k / (2 * r.usedSigma * r.usedSigma)) / sum, 1e-7);
	}
	// A refused size must leave the kernel as it was, here the single tap of the last row.
	EXPECT_FALSE(filter.setKernelSize(0, 1.0));
	EXPECT_EQ(filter.kernelSize(), 1);
}

TEST(GlSmoothingFilter, SmoothsWithClampedEdgesAndFiltersOnlyWhereTheMaskIsOne)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const int w = 23, h = 17;
	auto inCpu = randomImage(w, h);
	GlSmoothingFilter filter;
	ASSERT_TRUE(filter.setKernelSize(7, 1.5));
	const std::vector<double> want = referenceSmooth(*inCpu, filter.kernel());

	SharedImage in(inCpu);
	SharedImage out(std::make_shared<TypedImage<float>>(w, h, 1, 1));
	ASSERT_TRUE(filter.compute(in, out));
	auto plain = std::dynamic_pointer_cast<TypedImage<float>>(out.sharedMem());
	ASSERT_TRUE(plain);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			EXPECT_NEAR(plain->at(x, y), want[size_t(y * w + x)], 1e-4) << x << ", " << y;

	// Mask values 1 (filtered), 4 and 0 (copied): a block of ones touching the image's edge.
	auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(w, h, 1), 4);
	for (int y = 0; y < 6; ++y)
		for (int x = 15; x < w; ++x)
			mask->maskImageTyped()->at(x, y) = 1;
	mask->maskImageTyped()->at(2, 10) = 0;
	// The mask chooses which pixels are written, not which are sampled: ones at the block's border
	// still expect the unmasked reference, whose taps reach three pixels outside.
	in.setMask(mask);
	SharedImage masked(std::make_shared<TypedImage<float>>(w, h, 1, 1));
	ASSERT_TRUE(filter.compute(in, masked));
	auto result = std::dynamic_pointer_cast<TypedImage<float>>(masked.sharedMem());
	ASSERT_TRUE(result);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			if (mask->maskImageTyped()->at(x, y) == 1)
				EXPECT_NEAR(result->at(x, y), want[size_t(y * w + x)], 1e-4) << x << ", " << y;
			else
				EXPECT_EQ(result->at(x, y), inCpu->at(x, y)) << x << ", " << y;
		}
}

TEST(GlSmoothingFilter, RefusesTheSameImageAndMismatchedSizes)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	GlSmoothingFilter filter;
	SharedImage in(randomImage(8, 6));
	// Only the height differs from the input, 5 against 6, so it alone must cause the refusal.
	SharedImage other(std::make_shared<TypedImage<float>>(8, 5, 1, 1));
	EXPECT_FALSE(filter.compute(in, in));
	EXPECT_FALSE(filter.compute(in, other));
}
