#include "host/lib/FiducialExtraction.h"

#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Ostrelan;

namespace
{
	struct Disc
	{
		double x, y, r;
	};

	/// A 16-bit image of the background with dark discs of the given value, anti-aliased by 16 × 16
	/// samples per pixel.
	std::shared_ptr<TypedImage<uint16_t>> render(int w, int h, double background, double value, const std::vector<Disc>& discs)
	{
		auto image = std::make_shared<TypedImage<uint16_t>>(w, h);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				int covered = 0;
				for (int j = 0; j < 16; ++j)
					for (int i = 0; i < 16; ++i)
					{
						const double sx = x - 0.5 + (i + 0.5) / 16.0, sy = y - 0.5 + (j + 0.5) / 16.0;
						for (const Disc& d : discs)
							if (std::hypot(sx - d.x, sy - d.y) < d.r)
							{
								++covered;
								break;
							}
					}
				const double c = covered / 256.0;
				image->at(x, y) = uint16_t(std::lround(background * (1.0 - c) + value * c));
			}
		return image;
	}
}

TEST(FiducialExtraction, FindsCentreAndRadiusOfAnAntiAliasedDisc)
{
	const std::vector<Disc> discs = {{20.3, 17.8, 5.0}, {41.6, 22.25, 8.5}, {30.0, 40.0, 3.5}};
	SharedImage shared(render(64, 56, 50000.0, 15000.0, discs));
	FiducialExtraction finder(&shared);
	EXPECT_FLOAT_EQ(finder.minimumContrast(), 0.1f);
	for (const Disc& d : discs)
	{
		SCOPED_TRACE(d.r);
		Eigen::Vector2d centre(0, 0);
		double radius = 0;
		// A window that hugs the disc (as the contour's bounding box does) and is off-centre by a pixel.
		const Eigen::Vector2i windowCentre(int(d.x) + 1, int(d.y));
		ASSERT_TRUE(finder.findCircle(windowCentre, Eigen::Vector2d(2 * d.r + 2, 2 * d.r + 2), centre, radius));
		EXPECT_NEAR(centre.x(), d.x, 0.02);
		EXPECT_NEAR(centre.y(), d.y, 0.02);
		EXPECT_NEAR(radius, d.r, 0.02);
	}
}

TEST(FiducialExtraction, NeighbourInTheWindowIsLeftOut)
{
	// Two discs 13 pixels apart; a window on the first that reaches into the second.
	SharedImage shared(render(64, 40, 40000.0, 5000.0, {{20.0, 20.0, 5.0}, {33.0, 20.4, 5.0}}));
	FiducialExtraction finder(&shared);
	Eigen::Vector2d centre;
	double radius = 0;
	ASSERT_TRUE(finder.findCircle({20, 20}, {16, 16}, centre, radius));
	EXPECT_NEAR(centre.x(), 20.0, 0.02);
	EXPECT_NEAR(centre.y(), 20.0, 0.02);
	EXPECT_NEAR(radius, 5.0, 0.02);
}

TEST(FiducialExtraction, RefusesFlatOrFaintWindowsAndStaysInsideTheImage)
{
	Eigen::Vector2d centre(-7, -7);
	double radius = -7;
	SharedImage flat(render(32, 32, 30000.0, 30000.0, {}));
	EXPECT_FALSE(FiducialExtraction(&flat).findCircle({16, 16}, {10, 10}, centre, radius));
	EXPECT_EQ(radius, -7);

	// 8 % contrast: below the default 10 %, accepted with 5 %.
	SharedImage faint(render(32, 32, 30000.0, 27600.0, {{16.0, 16.0, 5.0}}));
	FiducialExtraction finder(&faint);
	EXPECT_FALSE(finder.findCircle({16, 16}, {12, 12}, centre, radius));
	finder.setMinimumContrast(0.05f);
	EXPECT_TRUE(finder.findCircle({16, 16}, {12, 12}, centre, radius));

	// Discs cut by the image corner and windows that stick out of the image (the sanitizer watches the
	// reads); the darkness-weighted centre lies inside the visible part.
	SharedImage corner(render(24, 24, 30000.0, 1000.0, {{0.5, 1.0, 5.0}, {23.0, 23.0, 4.0}}));
	FiducialExtraction cornerFinder(&corner);
	ASSERT_TRUE(cornerFinder.findCircle({0, 1}, {12, 12}, centre, radius));
	EXPECT_GT(centre.x(), 0.5);
	ASSERT_TRUE(cornerFinder.findCircle({23, 23}, {40, 40}, centre, radius));
	EXPECT_LT(centre.x(), 23.0);
	EXPECT_FALSE(cornerFinder.findCircle({200, 200}, {10, 10}, centre, radius));

	FiducialExtraction none(nullptr);
	EXPECT_FALSE(none.findCircle({1, 1}, {4, 4}, centre, radius));
}
