/*
 * Checks photon noise statistically: constant images go through GlNoiseFilter, and the mean and
 * variance of the result are compared with those of a Poisson law. Images with a GL copy, filtered
 * on the test's own thread, take the GPU path, while images without one, filtered on a fresh
 * thread that has no current context, take the CPU path. GlFilterSet then runs the noise filter
 * over three frames, first into a new set and then in place.
 */
#include "host/core/Log.h"
#include "host/gl/GlFilterSet.h"
#include "host/gl/GlNoiseFilter.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace Ostrelan;

namespace
{
	/// Mean and variance of the stored values.
	std::pair<double, double> moments(const SharedImage& image)
	{
		const MemImage* mem = image.mem();
		double sum = 0.0, sum2 = 0.0;
		for (size_t i = 0; i < mem->size(); ++i)
		{
			// The variance is the mean of the squares minus the square of the mean, divided by n
			// and not n - 1, so a constant image of 40 gives 1600 - 1600 = 0 exactly.
			sum += mem->valueDouble(i);
			sum2 += mem->valueDouble(i) * mem->valueDouble(i);
		}
		const double n = double(mem->size());
		return {sum / n, sum2 / n - (sum / n) * (sum / n)};
	}

	template <typename T>
	std::shared_ptr<SharedImage> constant(int w, int h, int slices, T value, bool onGpu)
	{
		auto image = TypedImage<T>::create(w, h, slices, 1);
		image->fill(value);
		auto shared = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image)));
		// The GL copy is made only on request, because it is part of what steers the filter to the
		// GPU.
		if (onGpu)
		{
			EXPECT_TRUE(shared->syncGl());
		}
		return shared;
	}

	// The output must match the input in layout and also in having a GL copy, so that both images
	// suit the same path.
	std::shared_ptr<SharedImage> blankLike(const SharedImage& image)
	{
		auto copy = std::make_shared<SharedImage>(MemImage::create(image.descriptor()));
		if (image.hasGl())
		{
			EXPECT_TRUE(copy->syncGl());
		}
		return copy;
	}
}

TEST(GlNoiseFilter, PoissonMomentsOnBothDevices)
{
	// Mean λ and variance λ of the photon counts v / s, for small means (drawn exactly) and large ones.
	struct Case
	{
		float value;
		double scale;
	};
	for (bool gpu : {true, false})
		for (const Case& c : {Case{5.0f, 1.0}, Case{0.5f, 0.01}, Case{300.0f, 1.0}})
		{
			SCOPED_TRACE(std::string(gpu ? "GPU " : "CPU ") + std::to_string(c.value));
			auto in = constant<float>(64, 64, 2, c.value, gpu);
			auto out = blankLike(*in);
			GlNoiseFilter filter;
			filter.setIntensityScale(c.scale);
			// The counters are static and shared by all filters, so only the difference across one
			// call tells which path it took.
			const auto before = GlNoiseFilter::pathCounts();
			bool ok = false;
			// A new thread has no current GL context, which forces the CPU path; joining at once
			// makes `ok` ready to read.
			if (gpu)
				ok = filter.filter(*in, *out);
			else
				std::thread([&] { ok = filter.filter(*in, *out); }).join();
			ASSERT_TRUE(ok);
			const auto after = GlNoiseFilter::pathCounts();
			EXPECT_EQ(after.gpu - before.gpu, gpu ? 1 : 0);
			EXPECT_EQ(after.cpu - before.cpu, gpu ? 0 : 1);
			const double lambda = c.value / c.scale;
			// For λ = 5 the allowed error is 5 · √(5 / 8192) ≈ 0.12, five standard errors, so
			// chance alone hardly ever fails the test.
			const auto [mean, variance] = moments(*out);
			// 8192 draws: the standard error of the mean is √(λ / 8192).
			EXPECT_NEAR(mean / c.scale, lambda, 5.0 * std::sqrt(lambda / 8192.0));
			// Stored values are s times a count, so their variance is s² · λ: with v = 0.5 and s =
			// 0.01, λ is 50 and the stored variance about 0.005, which divided by 0.0001 gives 50
			// again.
			EXPECT_NEAR(variance / (c.scale * c.scale), lambda, 0.1 * lambda);
			// Counts are whole numbers of photons.
			const double first = out->mem()->valueDouble(0) / c.scale;
			EXPECT_NEAR(first, std::round(first), 1e-3);
		}
}

TEST(GlNoiseFilter, IntegerImagesInPlaceAndRefusals)
{
	// Unsigned 16-bit counts on the GPU, in place: stored values count photons.
	auto image = constant<uint16_t>(32, 32, 1, uint16_t(100), true);
	GlNoiseFilter filter;
	ASSERT_TRUE(filter.filter(*image, *image));
	const auto [mean, variance] = moments(*image);
	EXPECT_NEAR(mean, 100.0, 5.0 * std::sqrt(100.0 / 1024.0));
	EXPECT_NEAR(variance, 100.0, 20.0);
	EXPECT_EQ(image->mem()->valueDouble(3), std::round(image->mem()->valueDouble(3)));

	// Zero, negative and non-finite means give 0.
	auto zeros = constant<float>(4, 4, 1, -3.0f, false);
	std::thread([&] { EXPECT_TRUE(filter.filter(*zeros, *zeros)); }).join();
	EXPECT_EQ(moments(*zeros).first, 0.0);

	LogRecorder log;
	filter.setMode(1);
	EXPECT_EQ(filter.mode(), GlNoiseFilter::Poisson);
	// A scale of 0 would make v / s meaningless; the filter reports 1.0 afterwards.
	filter.setIntensityScale(0.0);
	EXPECT_EQ(filter.intensityScale(), 1.0);
	// The output is 5 x 4 against an input of 4 x 4, and a size mismatch makes the filter return
	// false.
	auto other = constant<float>(5, 4, 1, 1.0f, false);
	EXPECT_FALSE(filter.filter(*zeros, *other));
	EXPECT_TRUE(log.contains(Log::ERROR, "GlNoiseFilter", "not available"));

	// A seeded filter repeats its noise.
	auto a = constant<float>(8, 8, 1, 50.0f, true), b = constant<float>(8, 8, 1, 50.0f, true);
	GlNoiseFilter first, second;
	first.setSeed(7);
	second.setSeed(7);
	ASSERT_TRUE(first.filter(*a, *a) && second.filter(*b, *b));
	for (size_t i = 0; i < 64; ++i)
		EXPECT_EQ(a->mem()->valueDouble(i), b->mem()->valueDouble(i));
}

TEST(GlFilterSet, FiltersEveryFrameIntoANewSetOrInPlace)
{
	SharedImageSet input;
	for (int i = 0; i < 3; ++i)
		input.add(constant<float>(16, 16, 1, 40.0f, true));
	input.setTimestamp(2.5, 1);
	GlFilterSet filters(&input, GlFilterSet::Noise);
	ASSERT_NE(dynamic_cast<GlNoiseFilter*>(filters.filter()), nullptr);
	ASSERT_TRUE(filters.filterAll());
	EXPECT_EQ(filters.status(), Algorithm::Success);
	OwningDataList list = filters.takeOutput();
	std::unique_ptr<SharedImageSet> noisy = list.extractFirstImage();
	ASSERT_TRUE(noisy);
	ASSERT_EQ(noisy->size(), 3);
	EXPECT_EQ(noisy->timestamp(1), 2.5);
	// The input frames are constant, so a variance other than 0 can come only from added noise.
	EXPECT_NE(moments(*noisy->get(0)).second, 0.0);
	EXPECT_EQ(moments(*input.get(0)).second, 0.0); // the input is left alone
	// The output is handed over once; a second take finds no image.
	EXPECT_EQ(filters.takeOutput().extractFirstImage(), nullptr);

	ASSERT_TRUE(filters.filterAllInPlace());
	// Looking at the last frame shows that the in-place run went through to the end of the set.
	EXPECT_NE(moments(*input.get(2)).second, 0.0);

	// A kind the set cannot make: no filter, the run fails with status 2.
	LogRecorder log;
	GlFilterSet unknown(&input, 3);
	EXPECT_EQ(unknown.filter(), nullptr);
	EXPECT_FALSE(unknown.filterAll());
	EXPECT_EQ(unknown.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(log.contains(Log::ERROR, "GlFilterSet", "There is no filter of kind 3."));
}
