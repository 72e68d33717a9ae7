/*
 * Compares GPU reductions of an image to one value per channel with plain loops over the same data
 * on the CPU. Images are filled from a function of the storage index, uploaded as GlImage and
 * reduced to a mean, minimum or maximum, optionally under a mask. An empty result vector stands
 * for failure: an unknown operation, a thread without a context, or a mask that does not fit or
 * keeps nothing.
 */
#include "host/core/Log.h"
#include "host/gl/GlReduction.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::GL;

namespace
{
	// The index runs over stored values, not pixels, so with several channels neighbouring indices
	// belong to different channels. `f` is a plain function pointer, which only lambdas without
	// captures convert to.
	template <typename T>
	std::unique_ptr<TypedImage<T>> filled(const ImageDescriptor& d, double (*f)(size_t))
	{
		auto image = TypedImage<T>::create(d);
		for (size_t i = 0; i < image->size(); ++i)
			(*image)[i] = T(f(i));
		return image;
	}

	/// The mean of channel c in normalised units, by a plain loop over the stored values.
	template <typename T>
	double referenceMean(const TypedImage<T>& image, int c)
	{
		const ImageDescriptor& d = image.descriptor();
		double sum = 0.0;
		const size_t pixels = image.size() / size_t(d.channels);
		// Channels are interleaved: with 3 channels, channel 1 of pixel 2 is value 2 · 3 + 1 = 7.
		// The pixel count covers all slices.
		for (size_t p = 0; p < pixels; ++p)
			sum += GlUtils::storageToNormalized(d, double(image[p * size_t(d.channels) + size_t(c)]));
		return sum / double(pixels);
	}
}

TEST(GlReduction, MeanPerChannelInNormalisedUnits)
{
	// The three images differ in type, channel count and depth, and their odd sizes are no powers
	// of two. The signed one holds only negative values, from -30000 to -7919, so a lost sign
	// would show.
	auto u16 = filled<uint16_t>(ImageDescriptor(PixelType::UShort, 13, 7), [](size_t i) { return double((i * 7919) % 65536); });
	auto s16 = filled<int16_t>(ImageDescriptor(PixelType::Short, 9, 4, 1, 2), [](size_t i) { return double(int(i * 311 % 60000) - 30000); });
	auto f3d = filled<float>(ImageDescriptor(PixelType::Float, 5, 4, 3, 3), [](size_t i) { return 0.37 * double(i % 11) - 1.0; });

	GlReduction reduction(GlReduction::Mean);
	const uint64_t before = GlReduction::reductionCount();
	const std::vector<double> a = reduction.reduce(GlImage(*u16));
	const std::vector<double> b = reduction.reduce(GlImage(*s16));
	const std::vector<double> c = reduction.reduce(GlImage(*f3d));
	// The counter is static, so the test relies on its growth: one for each `reduce` call.
	EXPECT_EQ(GlReduction::reductionCount(), before + 3);
	ASSERT_EQ(a.size(), 1u);
	ASSERT_EQ(b.size(), 2u);
	ASSERT_EQ(c.size(), 3u);
	EXPECT_NEAR(a[0], referenceMean(*u16, 0), 1e-6);
	for (int k = 0; k < 2; ++k)
		EXPECT_NEAR(b[size_t(k)], referenceMean(*s16, k), 1e-6) << k;
	for (int k = 0; k < 3; ++k)
		EXPECT_NEAR(c[size_t(k)], referenceMean(*f3d, k), 1e-6) << k;
}

TEST(GlReduction, DeclinesUnknownOperationsAndThreadsWithoutContext)
{
	auto image = filled<float>(ImageDescriptor(PixelType::Float, 4, 4), [](size_t i) { return double(i); });
	GlImage gl(*image);
	{
		LogRecorder log;
		GlReduction unknown(3);
		EXPECT_TRUE(unknown.reduce(gl).empty());
		EXPECT_TRUE(log.contains(4, "GL.GlReduction", "Unknown reduction operation 3"));
	}
	GlReduction mean(GlReduction::Mean);
	// The vector starts non-empty, so finding it empty afterwards proves that the thread's call
	// returned an empty result.
	std::vector<double> offContext = {1.0};
	std::thread t([&] { offContext = mean.reduce(gl); });
	t.join();
	EXPECT_TRUE(offContext.empty());
	// The values 0 to 15 sum to 120, and 120 / 16 = 7.5. The same object still works here after
	// its failed call on the other thread.
	EXPECT_EQ(mean.reduce(gl), std::vector<double>{7.5});
}

TEST(GlReduction, MaskedMeanMinimumAndMaximumMatchPlainLoops)
{
	const ImageDescriptor d(PixelType::Float, 7, 5, 4, 2);
	auto image = filled<float>(d, [](size_t i) { return std::sin(0.37 * double(i)) * 10.0; });
	// The mask has one channel that applies to both image channels. (i · 7) % 5 is 0 only when i
	// is a multiple of 5, so 28 of the 140 voxels are kept.
	auto mask = filled<uint8_t>(ImageDescriptor(PixelType::UByte, 7, 5, 4, 1), [](size_t i) { return (i * 7) % 5 == 0 ? 1.0 : 0.0; });
	// Plain loops over the voxels the mask keeps.
	std::vector<double> mean(2, 0.0), lo(2, 1e300), hi(2, -1e300);
	double kept = 0.0;
	for (size_t p = 0; p < mask->size(); ++p)
	{
		if ((*mask)[p] == 0)
			continue;
		kept += 1.0;
		// Each kept voxel p owns the two values at p · 2 and p · 2 + 1.
		for (size_t c = 0; c < 2; ++c)
		{
			const double v = double((*image)[p * 2 + c]);
			mean[c] += v;
			lo[c] = std::min(lo[c], v);
			hi[c] = std::max(hi[c], v);
		}
	}
	for (double& m : mean)
		m /= kept;

	const GlImage gpuImage(*image), gpuMask(*mask);
	GlReduction average(GlReduction::Mean), minimum(GlReduction::Min), maximum(GlReduction::Max);
	const std::vector<double> a = average.reduce(gpuImage, &gpuMask);
	const std::vector<double> b = minimum.reduce(gpuImage, &gpuMask);
	const std::vector<double> c = maximum.reduce(gpuImage, &gpuMask);
	ASSERT_EQ(a.size(), 2u);
	ASSERT_EQ(b.size(), 2u);
	ASSERT_EQ(c.size(), 2u);
	for (size_t k = 0; k < 2; ++k)
	{
		EXPECT_NEAR(a[k], mean[k], 1e-5) << k;
		// The extremes are stored pixel values, so they are compared at float precision; the mean
		// is a rounded sum and gets a wider tolerance.
		EXPECT_FLOAT_EQ(float(b[k]), float(lo[k])) << k;
		EXPECT_FLOAT_EQ(float(c[k]), float(hi[k])) << k;
	}
	// Without a mask the extremes are over every voxel.
	double all = 1e300;
	// The mask's size serves only as the voxel count here, and p · 2 picks channel 0, matching
	// element 0 of the result.
	for (size_t p = 0; p < mask->size(); ++p)
		all = std::min(all, double((*image)[p * 2]));
	EXPECT_FLOAT_EQ(float(minimum.reduce(gpuImage)[0]), float(all));
}

TEST(GlReduction, MasksThatKeepNothingOrDoNotFitGiveNoValue)
{
	auto image = filled<float>(ImageDescriptor(PixelType::Float, 4, 4, 2), [](size_t i) { return double(i); });
	auto empty = filled<uint8_t>(ImageDescriptor(PixelType::UByte, 4, 4, 2), [](size_t) { return 0.0; });
	// This mask keeps every pixel but has one slice against the image's two, so only its size can
	// be the reason for the empty result.
	auto small = filled<uint8_t>(ImageDescriptor(PixelType::UByte, 4, 4, 1), [](size_t) { return 1.0; });
	const GlImage gpuImage(*image), gpuEmpty(*empty), gpuSmall(*small);
	LogRecorder log;
	GlReduction maximum(GlReduction::Max);
	// With no pixel kept there is no maximum to report, so the result is empty and not some start
	// value.
	EXPECT_TRUE(maximum.reduce(gpuImage, &gpuEmpty).empty());
	EXPECT_TRUE(log.contains(4, "GL.GlReduction", "The mask keeps no pixel"));
	EXPECT_TRUE(maximum.reduce(gpuImage, &gpuSmall).empty());
	EXPECT_TRUE(log.contains(4, "GL.GlReduction", "The mask does not fit"));
}
