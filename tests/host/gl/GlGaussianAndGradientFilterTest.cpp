// The filter set's smoothing (kind 1) and gradient-magnitude (kind 10) filters, both GPU-only, checked
// against plain loops over the volume.

#include "host/core/Log.h"
#include "host/gl/GlFilterSet.h"
#include "host/gl/GlGradientFilter.h"
#include "host/gl/GlGaussianFilter.h"
#include "host/lib/DataList.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Ostrelan;

namespace GlGaussianAndGradientFilterTest
{
	namespace
	{
		constexpr int kN = 12;

		/// A float kN³ volume set (spacing 2 mm along z) holding f, on the GPU.
		std::unique_ptr<SharedImageSet> volume(const std::function<float(int, int, int)>& f)
		{
			ImageDescriptor d(PixelType::Float, kN, kN, kN);
			// The spacing differs only along z, which lets the metric test tell millimetres from
			// pixels.
			d.setSpacing(1.0, 1.0, 2.0, true);
			auto image = std::make_unique<TypedImage<float>>(d);
			for (int z = 0; z < kN; ++z)
				for (int y = 0; y < kN; ++y)
					for (int x = 0; x < kN; ++x)
						image->pointer()[d.index(x, y, z)] = f(x, y, z);
			auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
			EXPECT_TRUE(set->uploadGl());
			return set;
		}

		float at(const SharedImageSet& set, int x, int y, int z)
		{
			const MemImage* mem = set.get(0)->mem();
			return float(mem->valueDouble(size_t(mem->descriptor().index(x, y, z))));
		}

		double total(const SharedImageSet& set)
		{
			// Summed in double, so that adding 1728 voxels brings in no float rounding of its own.
			double sum = 0.0;
			const MemImage* mem = set.get(0)->mem();
			for (size_t i = 0; i < mem->size(); ++i)
				sum += mem->valueDouble(i);
			return sum;
		}

		std::unique_ptr<SharedImageSet> run(GlFilterSet& filters)
		{
			filters.compute();
			EXPECT_EQ(filters.status(), Algorithm::Success);
			return filters.takeOutput().extractFirstImage();
		}

		class GlFilterKindsTest : public ::testing::Test
		{
		protected:
			// A fatal failure here keeps the test body from running, so no filter is tried without
			// a context.
			void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()); }
		};
	}

	TEST_F(GlFilterKindsTest, SmoothingKeepsConstantsAndAnImpulsesSumAndFollowsTheGaussian)
	{
		auto constant = volume([](int, int, int) { return 2.5f; });
		GlFilterSet smoothing(constant.get(), GlFilterSet::Smoothing);
		ASSERT_NE(dynamic_cast<GlGaussianFilter*>(smoothing.filter()), nullptr);
		smoothing.setHalfKernelSize(3.0);
		auto smoothed = run(smoothing);
		ASSERT_NE(smoothed, nullptr);
		// 5 and 7 share no factor with 12, so x, y and z each take every value from 0 to 11 once.
		// The twelve samples therefore include border voxels, where the kernel reaches outside the
		// volume and a constant must still come out unchanged.
		for (int i = 0; i < kN; ++i)
			ASSERT_NEAR(at(*smoothed, i, (i * 5) % kN, (i * 7) % kN), 2.5f, 1e-5f);

		// An impulse in the middle: the sum stays, and along x the profile is the normalised Gaussian of
		// standard deviation h / 3 = 1 pixel, cut at radius h = 3.
		auto impulse = volume([](int x, int y, int z) { return x == 6 && y == 6 && z == 6 ? 1000.0f : 0.0f; });
		smoothing.setInput(DataList({impulse.get()}));
		// The result now replaces the voxels of the impulse volume itself, so compute() is called
		// directly here: run() would go on to extract an image from an output that is empty.
		smoothing.setInPlace(true);
		smoothing.compute();
		ASSERT_EQ(smoothing.status(), Algorithm::Success);
		EXPECT_TRUE(smoothing.takeOutput().empty()) << "in place hands out nothing";
		// The kernel reaches from 3 to 9 around voxel 6, well inside 0 to 11, so no weight is lost
		// at a border and the sum can be kept.
		EXPECT_NEAR(total(*impulse), 1000.0, 1e-2);
		const double centre = at(*impulse, 6, 6, 6);
		// Dividing by the centre value cancels the normalisation factor and the weights along y
		// and z, leaving about 0.607, 0.135 and 0.011 for k = 1, 2 and 3.
		for (int k = 1; k <= 3; ++k)
			EXPECT_NEAR(at(*impulse, 6 + k, 6, 6) / centre, std::exp(-0.5 * k * k), 1e-4) << k;
		// Voxel 10 is 4 away from the impulse, beyond the radius of 3, so it must be exactly zero
		// and not merely small.
		EXPECT_EQ(at(*impulse, 10, 6, 6), 0.0f);

		// Metric mode: 3 mm are 1.5 pixels along z (spacing 2), so the z profile is narrower than the x one.
		auto metric = volume([](int x, int y, int z) { return x == 6 && y == 6 && z == 6 ? 1000.0f : 0.0f; });
		GlFilterSet millimetres(metric.get(), GlFilterSet::Smoothing);
		millimetres.setHalfKernelSize(3.0);
		millimetres.setMetricMode(true);
		auto m = run(millimetres);
		ASSERT_NE(m, nullptr);
		// 1.5 pixels divided by 3 give the 0.5, so the neighbour along z holds exp(-2), about
		// 0.135 of the centre. Along x the spacing is 1 and the ratio stays at exp(-0.5), about
		// 0.607.
		EXPECT_NEAR(at(*m, 6, 6, 7) / at(*m, 6, 6, 6), std::exp(-0.5 / 0.25), 1e-4) << "σ = 0.5 pixel along z";
		EXPECT_NEAR(at(*m, 7, 6, 6) / at(*m, 6, 6, 6), std::exp(-0.5), 1e-4);
		EXPECT_EQ(at(*m, 6, 6, 9), 0.0f) << "radius ceil(1.5) = 2 along z";
	}

	TEST_F(GlFilterKindsTest, GradientMagnitudeIsZeroOnConstantsAndLargestAtAStep)
	{
		auto constant = volume([](int, int, int) { return 4.0f; });
		GlFilterSet gradient(constant.get(), GlFilterSet::GradientMagnitude);
		ASSERT_NE(dynamic_cast<GlGradientFilter*>(gradient.filter()), nullptr);
		auto flat = run(gradient);
		ASSERT_NE(flat, nullptr);
		// Differences of equal values are exactly zero, so no tolerance is needed.
		EXPECT_EQ(total(*flat), 0.0);

		// A step of 3 between x = 5 and x = 6 plus a gentle ramp along y: central differences by hand.
		const auto f = [](int x, int y, int) { return (x >= 6 ? 3.0f : 0.0f) + 0.1f * float(y); };
		auto step = volume(f);
		gradient.setInput(step.get());
		auto g = run(gradient);
		ASSERT_NE(g, nullptr);
		for (int z = 0; z < kN; z += 5)
			for (int y = 0; y < kN; ++y)
				for (int x = 0; x < kN; ++x)
				{
					// Neighbours are clamped to the volume and the difference is divided by their
					// real distance: 2 inside, but 1 at x = 0 or x = 11, where it becomes
					// one-sided.
					const int x0 = std::max(x - 1, 0), x1 = std::min(x + 1, kN - 1);
					const int y0 = std::max(y - 1, 0), y1 = std::min(y + 1, kN - 1);
					// At x = 5 this is (3 - 0) / 2 = 1.5, and with 0.1 from the ramp the magnitude
					// is about 1.503; at x = 2 only the ramp's 0.1 is left. f ignores z, so there
					// is no third term.
					const double dx = (f(x1, y, z) - f(x0, y, z)) / double(x1 - x0);
					const double dy = (f(x, y1, z) - f(x, y0, z)) / double(y1 - y0);
					ASSERT_NEAR(at(*g, x, y, z), std::sqrt(dx * dx + dy * dy), 1e-5) << x << " " << y << " " << z;
				}
		EXPECT_GT(at(*g, 5, 4, 4), at(*g, 2, 4, 4));
	}

	TEST_F(GlFilterKindsTest, FiltersDeclineImagesThatDoNotFit)
	{
		auto a = volume([](int, int, int) { return 1.0f; });
		// 4 voxels a side against the 12 of the input, with the same pixel type, so the size alone
		// is what does not fit.
		SharedImage other(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4, 4)));
		// Created ahead of the filter calls, so that it is in place when the refusal is logged.
		LogRecorder log;
		GlGaussianFilter smoothing;
		EXPECT_FALSE(smoothing.filter(*a->get(0), other));
		GlGradientFilter gradient;
		EXPECT_FALSE(gradient.filter(*a->get(0), other));
		EXPECT_TRUE(log.contains(Log::ERROR, "GlGradientFilter", "Input and output images differ in type, size or channels."));
	}
}
