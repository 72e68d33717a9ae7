#include "host/core/Log.h"
#include "host/lib/Algorithm.h"
#include "host/lib/Radon2D.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <numbers>

using namespace Ostrelan;

namespace Radon2DTest
{
	namespace
	{
		constexpr double kDeg = std::numbers::pi / 180.0;

		/// A w × h float frame whose pixel (x, y) holds f(x, y) averaged over 8 × 8 sub-samples of the pixel
		/// (pixel centres at integers).
		std::unique_ptr<SharedImageSet> frameOf(int w, int h, const std::function<double(double, double)>& f)
		{
			auto image = TypedImage<float>::create(w, h);
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					double sum = 0.0;
					for (int sy = 0; sy < 8; ++sy)
						for (int sx = 0; sx < 8; ++sx)
							sum += f(x - 0.5 + (sx + 0.5) / 8.0, y - 0.5 + (sy + 0.5) / 8.0);
					image->at(x, y) = float(sum / 64.0);
				}
			return std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		}

		/// A disc of radius r about (cx, cy) in pixel coordinates.
		std::unique_ptr<SharedImageSet> disc(int w, int h, double cx, double cy, double r)
		{
			return frameOf(w, h, [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r ? 1.0 : 0.0; });
		}

		const TypedImage<float>& sinogramOf(const SharedImageSet& set)
		{
			const auto* s = dynamic_cast<const TypedImage<float>*>(set.mem(0));
			EXPECT_NE(s, nullptr);
			return *s;
		}

		/// World (angle, offset) of a sinogram pixel.
		Eigen::Vector2d worldOf(const SharedImageSet& set, int column, int row)
		{
			return set.get(0)->pixelToWorld(Eigen::Vector3d(column, row, 0)).head<2>();
		}

		/// The row with the largest value anywhere in the sinogram, and its column.
		Eigen::Vector2i peakOf(const TypedImage<float>& s)
		{
			Eigen::Vector2i best(0, 0);
			for (int r = 0; r < s.descriptor().height; ++r)
				for (int c = 0; c < s.descriptor().width; ++c)
					if (s.at(c, r) > s.at(best.x(), best.y()))
						best = Eigen::Vector2i(c, r);
			return best;
		}
	}

	TEST(Radon2D, CentredDiscGivesTheChordSinogramInPixels)
	{
		// A disc about the frame centre (w/2, h/2): every column is the chord profile 2·sqrt(r² − o²) and sums
		// to the disc's area, in pixel units.
		const int n = 64;
		const double r = 20.0;
		auto input = disc(n, n, n / 2.0, n / 2.0, r);
		Radon2D radon;
		EXPECT_EQ(radon.status(), -1);
		auto sinogram = radon.forward(*input, 0.0f, 180.0f, 15.0f);
		ASSERT_TRUE(sinogram);
		EXPECT_EQ(radon.status(), Algorithm::Success);
		ASSERT_EQ(sinogram->size(), 1);
		const TypedImage<float>& s = sinogramOf(*sinogram);
		const int half = int(std::ceil(std::hypot(n / 2.0 + 1.0, n / 2.0 + 1.0)));
		ASSERT_EQ(s.descriptor().width, 12); // 0, 15, ..., 165
		ASSERT_EQ(s.descriptor().height, 2 * half + 1);
		for (int c = 0; c < 12; ++c)
		{
			EXPECT_NEAR(worldOf(*sinogram, c, 0).x(), 15.0 * c, 1e-9);
			double mass = 0.0;
			for (int row = 0; row < s.descriptor().height; ++row)
			{
				const double o = worldOf(*sinogram, c, row).y();
				EXPECT_NEAR(o, row - half, 1e-9);
				const double expected = std::abs(o) < r ? 2.0 * std::sqrt(r * r - o * o) : 0.0;
				const double value = s.at(c, row);
				mass += value;
				if (std::abs(o) < r - 2.0)
				{
					EXPECT_NEAR(value, expected, 0.01 * expected + 0.1) << c << " " << o;
				}
				else if (std::abs(o) > r + 2.0)
				{
					EXPECT_NEAR(value, 0.0, 1e-9) << c << " " << o;
				}
			}
			EXPECT_NEAR(mass, std::numbers::pi * r * r, 0.01 * std::numbers::pi * r * r) << c;
		}
	}

	TEST(Radon2D, BrightLinePeaksAtItsAngleAndOffsetForAnyRange)
	{
		// A line one pixel wide, (w/2, h/2) + o·(−sin θ, cos θ) + t·(cos θ, sin θ), in a 256² frame; the
		// sinogram's maximum lies at world (θ ± one step, o ± 1), also for ranges outside [0°, 180°).
		struct Case
		{
			double theta, offset;
			float min, max, step;
		};
		for (const Case& k : {Case{30.0, 40.0, 0.0f, 180.0f, 0.5f}, Case{-20.0, 40.0, -60.0f, 20.0f, 0.5f},
							  Case{250.0, 40.0, 200.0f, 275.0f, 0.5f}, Case{30.0, -25.0, 25.0f, 35.0f, 0.05f}})
		{
			SCOPED_TRACE(k.theta);
			const int n = 256;
			const double nx = -std::sin(k.theta * kDeg), ny = std::cos(k.theta * kDeg);
			auto input = frameOf(n, n, [&](double x, double y) {
				const double d = (x - n / 2.0) * nx + (y - n / 2.0) * ny - k.offset;
				return std::max(0.0, 1.0 - std::abs(d));
			});
			Radon2D radon;
			auto sinogram = radon.forward(*input, k.min, k.max, k.step);
			ASSERT_TRUE(sinogram);
			const Eigen::Vector2i peak = peakOf(sinogramOf(*sinogram));
			const Eigen::Vector2d world = worldOf(*sinogram, peak.x(), peak.y());
			EXPECT_NEAR(world.x(), k.theta, k.step + 1e-6);
			EXPECT_NEAR(world.y(), k.offset, 1.0);
			EXPECT_EQ(sinogram->get(0)->descriptor().pixelType, PixelType::Float);
			EXPECT_EQ(sinogram->get(0)->descriptor().channels, 1);
		}
	}

	TEST(Radon2D, OffCentreDiscFollowsItsSinusoidInEveryColumn)
	{
		// A small disc at (w/2 + a, h/2 + b) lies on the lines of offset o(θ) = −a·sin θ + b·cos θ; odd and
		// even frame sizes place w/2 between or on pixel centres.
		for (const Eigen::Vector2i& size : {Eigen::Vector2i(96, 80), Eigen::Vector2i(95, 81)})
		{
			const double a = 17.0, b = -9.5;
			auto input = disc(size.x(), size.y(), size.x() / 2.0 + a, size.y() / 2.0 + b, 3.0);
			Radon2D radon;
			auto sinogram = radon.forward(*input, -90.0f, 270.0f, 7.5f);
			ASSERT_TRUE(sinogram);
			const TypedImage<float>& s = sinogramOf(*sinogram);
			ASSERT_EQ(s.descriptor().width, 48);
			for (int c = 0; c < s.descriptor().width; ++c)
			{
				const double theta = worldOf(*sinogram, c, 0).x();
				double mass = 0.0, moment = 0.0;
				int peak = 0;
				for (int row = 0; row < s.descriptor().height; ++row)
				{
					mass += s.at(c, row);
					moment += s.at(c, row) * worldOf(*sinogram, c, row).y();
					if (s.at(c, row) > s.at(c, peak))
						peak = row;
				}
				const double expected = -a * std::sin(theta * kDeg) + b * std::cos(theta * kDeg);
				EXPECT_NEAR(moment / mass, expected, 0.25) << size.transpose() << " θ " << theta;
				EXPECT_NEAR(worldOf(*sinogram, c, peak).y(), expected, 1.0) << size.transpose() << " θ " << theta;
			}
		}
	}

	TEST(Radon2D, MatchesAPlainReferenceLoop)
	{
		// The clipped walk sums the same samples as an unclipped loop over the whole line, for original
		// intensities of an integer frame with a value mapping and for angles of every quadrant.
		std::mt19937 random(7);
		std::uniform_int_distribution<int> value(0, 4000);
		const int w = 13, h = 8;
		auto image = TypedImage<unsigned short>::create(w, h);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				image->at(x, y) = (unsigned short)value(random);
		image->setShift(-100.0);
		image->setScale(0.5);
		SharedImageSet input(std::unique_ptr<MemImage>(std::move(image)));
		const auto& d = input.get(0)->descriptor();
		auto original = [&](int x, int y) { return (x < 0 || y < 0 || x >= w || y >= h) ? 0.0 : d.storageToOriginal(input.mem(0)->valueDouble(size_t(y * w + x))); };
		auto bilinear = [&](double x, double y) {
			const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
			const double ax = x - x0, ay = y - y0;
			return (1 - ax) * (1 - ay) * original(x0, y0) + ax * (1 - ay) * original(x0 + 1, y0) + (1 - ax) * ay * original(x0, y0 + 1) +
				   ax * ay * original(x0 + 1, y0 + 1);
		};

		Radon2D radon;
		auto sinogram = radon.forward(input, -200.0f, 250.0f, 17.3f);
		ASSERT_TRUE(sinogram);
		const TypedImage<float>& s = sinogramOf(*sinogram);
		const int half = int(std::ceil(std::hypot(w / 2.0 + 1.0, h / 2.0 + 1.0)));
		ASSERT_EQ(s.descriptor().width, 27);
		ASSERT_EQ(s.descriptor().height, 2 * half + 1);
		for (int c = 0; c < s.descriptor().width; ++c)
		{
			const double theta = (-200.0 + c * double(17.3f)) * kDeg;
			for (int row = 0; row < s.descriptor().height; ++row)
			{
				const double o = row - half;
				double sum = 0.0;
				for (int k = -(w + h + 8); k <= w + h + 8; ++k)
					sum += bilinear(w / 2.0 - o * std::sin(theta) + k * std::cos(theta), h / 2.0 + o * std::cos(theta) + k * std::sin(theta));
				EXPECT_NEAR(s.at(c, row), sum, 1e-5 * (std::abs(sum) + 100.0)) << c << " " << row;
			}
		}
	}

	TEST(Radon2D, AngleCountsAndRefusals)
	{
		SharedImageSet input(TypedImage<float>::create(9, 9));
		Radon2D radon;
		// Half-open ranges whose single-precision ends keep their decimal count; an empty range gives the
		// minimum alone.
		struct Range
		{
			float min, max, step;
			int columns;
		};
		for (const Range& r : {Range{0.0f, 180.0f, 0.5f, 360}, Range{0.0f, 180.0f, 1.0f, 180}, Range{12.3f, 22.3f, 0.05f, 200},
							   Range{0.0f, 7.0f, 0.7f, 10}, Range{0.0f, 7.01f, 0.7f, 11}, Range{30.0f, 30.0f, 1.0f, 1},
							   Range{30.0f, 10.0f, 1.0f, 1}})
		{
			auto sinogram = radon.forward(input, r.min, r.max, r.step);
			ASSERT_TRUE(sinogram) << r.min << " " << r.max << " " << r.step;
			EXPECT_EQ(sinogram->mem(0)->descriptor().width, r.columns) << r.min << " " << r.max << " " << r.step;
			EXPECT_NEAR(worldOf(*sinogram, 0, 0).x(), r.min, 1e-9);
		}

		// Refusals: status 2, no output, an error.
		LogRecorder log;
		SharedImageSet twoChannels(TypedImage<float>::create(4, 4, 1, 2));
		SharedImageSet volume(TypedImage<float>::create(4, 4, 3));
		const float nan = std::nanf(""), inf = INFINITY;
		struct Refusal
		{
			const SharedImageSet* set;
			float min, max, step;
		};
		const SharedImageSet empty;
		for (const Refusal& r : {Refusal{&input, 0.0f, 180.0f, 0.0f}, Refusal{&input, 0.0f, 180.0f, -1.0f}, Refusal{&input, 0.0f, 180.0f, nan},
								 Refusal{&input, nan, 180.0f, 1.0f}, Refusal{&input, 0.0f, inf, 1.0f}, Refusal{&empty, 0.0f, 180.0f, 1.0f},
								 Refusal{&twoChannels, 0.0f, 180.0f, 1.0f}, Refusal{&volume, 0.0f, 180.0f, 1.0f},
								 Refusal{&input, 0.0f, 2.0e6f, 1.0f}})
		{
			radon.forward(input, 0.0f, 10.0f, 1.0f);
			ASSERT_EQ(radon.status(), Algorithm::Success);
			EXPECT_EQ(radon.forward(*r.set, r.min, r.max, r.step), nullptr) << r.min << " " << r.max << " " << r.step;
			EXPECT_EQ(radon.status(), Algorithm::InvalidInput);
		}
		EXPECT_TRUE(log.contains(Log::ERROR, "Radon2D", "single-channel 2-D image"));
		EXPECT_TRUE(log.contains(Log::ERROR, "Radon2D", "more than 1000000 angles"));
	}
}
