#include "host/gl/GlImageMetric.h"

#include "host/core/Log.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace Ostrelan;

namespace GlImageMetricTest
{
	namespace
	{
		using Volume = TypedImage<float>;

		std::unique_ptr<Volume> volume(int w, int h, int d, const std::function<double(int, int, int)>& f)
		{
			auto image = Volume::create(ImageDescriptor(PixelType::Float, w, h, d, 1));
			for (int z = 0; z < d; ++z)
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
						(*image)[(size_t(z) * size_t(h) + size_t(y)) * size_t(w) + size_t(x)] = float(f(x, y, z));
			return image;
		}

		double ball(int x, int y, int z, double radius)
		{
			const double r = std::sqrt((x - 11.5) * (x - 11.5) + (y - 10.0) * (y - 10.0) + (z - 8.0) * (z - 8.0));
			return 0.2 + (r < radius ? 1.0 : 0.0);
		}

		/// Plain loop of the documented formula, in double.
		double referenceSharpness(const Volume& image, bool thresholds, double lo, double hi, double border)
		{
			const ImageDescriptor& d = image.descriptor();
			auto at = [&](int x, int y, int z) {
				x = std::clamp(x, 0, d.width - 1);
				y = std::clamp(y, 0, d.height - 1);
				z = std::clamp(z, 0, d.slices - 1);
				return double(image[(size_t(z) * size_t(d.height) + size_t(y)) * size_t(d.width) + size_t(x)]);
			};
			auto inside = [&](int i, int n) { return i >= border && n - 1 - i >= border; };
			double g2 = 0.0, sum = 0.0, count = 0.0;
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
					{
						const double v = at(x, y, z);
						if (thresholds && (!inside(x, d.width) || !inside(y, d.height) || !inside(z, d.slices) || v < lo || v > hi))
							continue;
						const double gx = 0.5 * (at(x + 1, y, z) - at(x - 1, y, z));
						const double gy = 0.5 * (at(x, y + 1, z) - at(x, y - 1, z));
						const double gz = 0.5 * (at(x, y, z + 1) - at(x, y, z - 1));
						g2 += gx * gx + gy * gy + gz * gz;
						sum += v;
						count += 1.0;
					}
			if (count == 0.0 || sum == 0.0)
				return 0.0;
			const double mean = sum / count;
			return g2 / count / (mean * mean);
		}

		double measure(GlImageMetric& metric, const Volume& image)
		{
			return metric.compute(GlImage(image));
		}
	}

	TEST(GlImageMetric, SharpnessMatchesAPlainLoop)
	{
		auto sharp = volume(24, 20, 16, [](int x, int y, int z) { return ball(x, y, z, 5.0) + 0.01 * ((x * 7 + y * 3 + z) % 5); });
		GlImageMetric metric(GlImageMetric::Sharpness);
		const uint64_t before = GlImageMetric::computeCount();
		struct Case
		{
			bool thresholds;
			double lo, hi, border;
		};
		for (const Case& c : {Case{false, 0, 1, 0}, Case{true, 0.1, 2.0, 0}, Case{true, 0.5, 2.0, 2.5}, Case{true, 0.0, 0.25, 3}})
		{
			SCOPED_TRACE(testing::Message() << c.thresholds << " " << c.lo << " " << c.hi << " " << c.border);
			metric.setThresholdsEnabled(c.thresholds);
			metric.setSharpnessMinIntensity(c.lo);
			metric.setSharpnessMaxIntensity(c.hi);
			metric.setSharpnessBorder(c.border);
			const double expected = referenceSharpness(*sharp, c.thresholds, c.lo, c.hi, c.border);
			ASSERT_GT(expected, 0.0);
			EXPECT_NEAR(measure(metric, *sharp), expected, 1e-4 * expected);
		}
		// Computed on the GPU.
		EXPECT_EQ(GlImageMetric::computeCount(), before + 4);
	}

	TEST(GlImageMetric, ConstantIsZeroAndSharperIsHigher)
	{
		GlImageMetric metric(GlImageMetric::Sharpness);
		EXPECT_EQ(measure(metric, *volume(16, 16, 16, [](int, int, int) { return 3.5; })), 0.0);

		auto sharp = volume(24, 20, 16, [](int x, int y, int z) { return ball(x, y, z, 5.0); });
		// The same ball blurred with a Gaussian (σ = 1.5 voxels), by a plain separable loop.
		auto blurred = volume(24, 20, 16, [&](int x, int y, int z) {
			double sum = 0.0, weights = 0.0;
			for (int dz = -4; dz <= 4; ++dz)
				for (int dy = -4; dy <= 4; ++dy)
					for (int dx = -4; dx <= 4; ++dx)
					{
						const double w = std::exp(-(dx * dx + dy * dy + dz * dz) / (2.0 * 1.5 * 1.5));
						sum += w * ball(x + dx, y + dy, z + dz, 5.0);
						weights += w;
					}
			return sum / weights;
		});
		EXPECT_GT(measure(metric, *sharp), 1.5 * measure(metric, *blurred));
	}

	TEST(GlImageMetric, VoxelsOutsideTheWindowOrInTheBorderDoNotCount)
	{
		// A ball, and a block above the window (values 8); the second volume changes the voxels next to the
		// faces (inside the border of 3) and the inner voxels of the block (above the window, and not
		// neighbours of any voxel that takes part), which must not change the measure.
		auto inBlock = [](int x, int y, int z, int margin) {
			return std::min({x, y, z}) >= 4 + margin && std::max({x, y, z}) <= 8 - margin;
		};
		auto base = volume(20, 20, 20, [&](int x, int y, int z) { return inBlock(x, y, z, 0) ? 8.0 : ball(x, y, z, 4.0); });
		auto changed = volume(20, 20, 20, [&](int x, int y, int z) {
			if (std::min({x, y, z, 19 - x, 19 - y, 19 - z}) < 2)
				return double((x * 13 + y * 7 + z * 3) % 11) - 5.0;
			if (inBlock(x, y, z, 1))
				return 6.0 + double((x * 5 + y * 3 + z) % 7);
			return inBlock(x, y, z, 0) ? 8.0 : ball(x, y, z, 4.0);
		});
		GlImageMetric metric(GlImageMetric::Sharpness);
		metric.setThresholdsEnabled(true);
		metric.setSharpnessMinIntensity(0.0);
		metric.setSharpnessMaxIntensity(5.0);
		metric.setSharpnessBorder(3.0);
		const double a = measure(metric, *base);
		EXPECT_GT(a, 0.0);
		EXPECT_NEAR(measure(metric, *changed), a, 1e-6 * a);
		// Without the thresholds every voxel counts.
		metric.setThresholdsEnabled(false);
		EXPECT_NE(measure(metric, *changed), measure(metric, *base));
	}

	TEST(GlImageMetric, UnknownModeIsRefused)
	{
		LogRecorder log;
		GlImageMetric metric(7);
		EXPECT_TRUE(std::isnan(measure(metric, *volume(4, 4, 4, [](int, int, int) { return 1.0; }))));
		EXPECT_TRUE(log.contains(4, "GL.GlImageMetric", "mode"));
	}
}
