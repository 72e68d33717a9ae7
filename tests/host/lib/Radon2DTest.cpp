#include "host/core/Log.h"
#include "host/lib/Algorithm.h"
#include "host/lib/Radon2D.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;

namespace
{
	/// A disc of radius r (mm) about the image centre, each pixel holding the covered fraction of its
	/// area (8 × 8 sub-samples), so that the sinogram follows the disc's chords.
	std::unique_ptr<SharedImageSet> disc(int n, double spacing, double r)
	{
		auto image = TypedImage<float>::create(n, n);
		image->setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				int inside = 0;
				for (int sy = 0; sy < 8; ++sy)
					for (int sx = 0; sx < 8; ++sx)
					{
						const double px = (x - 0.5 * (n - 1) + (sx + 0.5) / 8.0 - 0.5) * spacing;
						const double py = (y - 0.5 * (n - 1) + (sy + 0.5) / 8.0 - 0.5) * spacing;
						inside += px * px + py * py < r * r;
					}
				image->at(x, y) = float(inside / 64.0);
			}
		return std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
	}
}

TEST(Radon2D, CentredDiscGivesTheChordSinogram)
{
	const double spacing = 0.5, r = 12.0;
	auto input = disc(64, spacing, r);
	Radon2D radon;
	EXPECT_EQ(radon.status(), -1);
	auto sinogram = radon.forward(*input, 0.0f, 180.0f, 15.0f);
	ASSERT_TRUE(sinogram);
	EXPECT_EQ(radon.status(), Algorithm::Success);
	ASSERT_EQ(sinogram->size(), 1);
	const auto* s = dynamic_cast<const TypedImage<float>*>(sinogram->mem(0));
	ASSERT_NE(s, nullptr);
	const int bins = s->descriptor().width;
	EXPECT_EQ(s->descriptor().height, 12); // 0, 15, ..., 165
	EXPECT_EQ(bins % 2, 1);
	EXPECT_DOUBLE_EQ(s->descriptor().spacing.x(), spacing);
	EXPECT_DOUBLE_EQ(s->descriptor().spacing.y(), 15.0);
	EXPECT_GE((bins - 1) / 2 * spacing, 0.5 * std::hypot(32.0, 32.0));
	for (int a = 0; a < 12; ++a)
	{
		double mass = 0.0;
		for (int j = 0; j < bins; ++j)
		{
			const double t = (j - (bins - 1) / 2) * spacing;
			const double expected = std::abs(t) < r ? 2.0 * std::sqrt(r * r - t * t) : 0.0;
			const double value = s->at(j, a);
			mass += value * spacing;
			if (std::abs(t) < r - 2.0)
				EXPECT_NEAR(value, expected, 0.01 * expected + 0.05) << a << " " << t;
			else if (std::abs(t) > r + 1.0)
			{
				EXPECT_NEAR(value, 0.0, 1e-9) << a << " " << t;
			}
		}
		EXPECT_NEAR(mass, M_PI * r * r, 0.01 * M_PI * r * r) << a;
	}
}

TEST(Radon2D, OrientationAndRefusals)
{
	// A bright pixel right of the centre: at 0° it lies at t = +x, at 90° at t = 0.
	auto image = TypedImage<float>::create(9, 9);
	image->at(7, 4) = 1.0f;
	SharedImageSet input(std::unique_ptr<MemImage>(std::move(image)));
	Radon2D radon;
	auto sinogram = radon.forward(input, 0.0f, 91.0f, 90.0f);
	ASSERT_TRUE(sinogram);
	const auto* s = dynamic_cast<const TypedImage<float>*>(sinogram->mem(0));
	const int centre = (s->descriptor().width - 1) / 2;
	EXPECT_NEAR(s->at(centre + 3, 0), 1.0, 1e-6);
	EXPECT_NEAR(s->at(centre, 1), 1.0, 1e-6);

	// An empty range gives the first angle alone; a step of 0, an empty set or two channels fail.
	sinogram = radon.forward(input, 30.0f, 30.0f, 1.0f);
	ASSERT_TRUE(sinogram);
	EXPECT_EQ(sinogram->mem(0)->descriptor().height, 1);
	LogRecorder log;
	EXPECT_EQ(radon.forward(input, 0.0f, 180.0f, 0.0f), nullptr);
	EXPECT_EQ(radon.status(), Algorithm::InvalidInput);
	EXPECT_EQ(radon.forward(SharedImageSet(), 0.0f, 180.0f, 1.0f), nullptr);
	SharedImageSet twoChannels(TypedImage<float>::create(4, 4, 1, 2));
	EXPECT_EQ(radon.forward(twoChannels, 0.0f, 180.0f, 1.0f), nullptr);
	EXPECT_TRUE(log.contains(Log::ERROR, "Radon2D", "single-channel 2-D image"));
}
