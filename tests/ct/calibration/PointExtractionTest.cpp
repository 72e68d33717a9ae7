/*
 * Renders synthetic frames with discs at known places and checks that PointExtraction finds them,
 * then exercises its separate steps one at a time. The frame tests pass renderFrame's image
 * through extract() and compare by index in expectDiscs(), so expected discs must stand in
 * detection order, not merely be the right set. The check tests bypass detection: they use
 * hand-filled images, bare coordinates or lists from circles(), with values placed on either side
 * of a limit. LogRecorder objects live in narrow scopes, so that message counts cover just the
 * calls made there.
 */
#include "ct/calibration/PointExtraction.h"

#include "tests/ct/calibration/MarkerFrameRendering.h"

#include "host/core/Log.h"
#include "host/lib/Mask.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::MarkerFrameRendering;

namespace PointExtractionTest
{
	namespace
	{
		using PointInfo = ConeBeamCalibration::PointInfo;

		// Runs an extraction with the settings shared by most frame tests: marker diameters from 7
		// to 30 pixels and no contrast enhancement. The list starts empty, so the returned total
		// equals the number of markers found in this frame.
		std::vector<PointInfo> extract(const MemImage& frame, const Mask* mask = nullptr, double pointContrast = 0.05)
		{
			std::vector<PointInfo> points;
			const int n = PointExtraction::extractPoints(&frame, points, 7.0, 30.0, 0.08, 0.8, pointContrast, true, false, mask);
			EXPECT_EQ(n, int(points.size()));
			return points;
		}

		/// Six discs of radius 5 at sub-pixel centres; listed top to bottom (the contour order), the two on
		/// the same row left to right.
		const std::vector<Disc> kSixDiscs = {{130.3, 30.6, 5.0}, {40.7, 70.2, 5.0}, {200.45, 105.8, 5.0},
											 {60.2, 150.35, 5.0}, {180.6, 150.35, 5.0}, {110.85, 215.1, 5.0}};

		// Compares point j with disc j, including its number, which counts down to 0: of six discs
		// the first has id 5 and the last id 0.
		void expectDiscs(const std::vector<PointInfo>& points, const std::vector<Disc>& discs, double centreTolerance, double radiusTolerance)
		{
			// A mismatch returns from this helper before the loop can index past the shorter list;
			// the calling test itself goes on.
			ASSERT_EQ(points.size(), discs.size());
			for (size_t j = 0; j < discs.size(); ++j)
			{
				SCOPED_TRACE(j);
				EXPECT_NEAR(points[j].center.x(), discs[j].x, centreTolerance);
				EXPECT_NEAR(points[j].center.y(), discs[j].y, centreTolerance);
				EXPECT_NEAR(points[j].radius, discs[j].r, radiusTolerance);
				EXPECT_EQ(points[j].trackId, int(discs.size() - 1 - j));
			}
		}

		/// Leaves out the pixels of one rectangle (inclusive bounds).
		class RectangleOut : public Mask
		{
		public:
			RectangleOut(int x0, int y0, int x1, int y1)
				: m_x0(x0)
				, m_y0(y0)
				, m_x1(x1)
				, m_y1(y1)
			{
			}
			// Only x and y decide, so the rectangle applies whatever the third coordinate is. 0
			// leaves a pixel out, 1 keeps it.
			uint8_t maskValue(const Eigen::Vector3i& p, const Eigen::Vector4f&) const override
			{
				return p.x() >= m_x0 && p.x() <= m_x1 && p.y() >= m_y0 && p.y() <= m_y1 ? 0 : 1;
			}

		private:
			int m_x0, m_y0, m_x1, m_y1;
		};
	}

	TEST(PointExtraction, FindsSixDiscsInContourOrder)
	{
		const auto frame = renderFrame(256, 256, kSixDiscs);
		expectDiscs(extract(*frame), kSixDiscs, 0.15, 0.3);
	}

	TEST(PointExtraction, FindsDiscsUnderNoise)
	{
		const auto frame = renderFrame(256, 256, kSixDiscs, 50000.0, 15000.0, 50.0, 11);
		// Noise is allowed to move the centres further, 0.25 instead of 0.15 pixels, while the
		// radius tolerance stays the same.
		expectDiscs(extract(*frame), kSixDiscs, 0.25, 0.3);
	}

	TEST(PointExtraction, SmallestMarkerSizeAndEmptyFrames)
	{
		// Diameter 6 lies below the smallest 7 pixels; diameter 8 is found.
		EXPECT_TRUE(extract(*renderFrame(64, 64, {{30.4, 31.7, 3.0}})).empty());
		const std::vector<PointInfo> four = extract(*renderFrame(64, 64, {{30.4, 31.7, 4.0}}));
		ASSERT_EQ(four.size(), 1u);
		EXPECT_NEAR(four[0].radius, 4.0, 0.3);
		EXPECT_EQ(four[0].trackId, 0);

		EXPECT_TRUE(extract(*renderFrame(64, 64, {})).empty());
		TypedImage<float> constant(40, 30);
		constant.fill(0.5f);
		EXPECT_TRUE(extract(constant).empty());
	}

	TEST(PointExtraction, MaskedPixelsYieldNoMarker)
	{
		// The third disc (200.45, 105.8) lies in the left-out rectangle; the others keep their order and ids
		// 4 … 0.
		const auto frame = renderFrame(256, 256, kSixDiscs);
		// The rectangle holds the whole disc with room to spare: it spans about 195 to 205 in x
		// and 101 to 111 in y.
		const RectangleOut mask(185, 90, 215, 120);
		std::vector<Disc> expected = kSixDiscs;
		expected.erase(expected.begin() + 2);
		expectDiscs(extract(*frame, &mask), expected, 0.15, 0.3);
	}

	TEST(PointExtraction, AppendsToTheListAndNumbersTheWholeList)
	{
		const auto frame = renderFrame(96, 96, {{30.2, 30.7, 5.0}, {60.8, 62.3, 6.0}});
		std::vector<PointInfo> points(1);
		points[0].center = Eigen::Vector2d(5, 5);
		// Diameter 2 is below the 7-pixel minimum, yet this entry survives: points already in the
		// list are counted and renumbered but not filtered by size.
		points[0].radius = 1.0;
		EXPECT_EQ(PointExtraction::extractPoints(frame.get(), points, 7.0, 30.0, 0.08, 0.8, 0.05, true, false, nullptr), 3);
		EXPECT_EQ(points[0].trackId, 2);
		EXPECT_EQ(points[1].trackId, 1);
		EXPECT_EQ(points[2].trackId, 0);
		EXPECT_NEAR(points[2].radius, 6.0, 0.3);

		TypedImage<uint16_t> twoChannels(8, 8, 1, 2);
		LogRecorder log(4);
		// A refused frame still returns the size of the list, here the 3 points from before, so
		// the return value alone does not tell failure from success.
		EXPECT_EQ(PointExtraction::extractPoints(&twoChannels, points, 7.0, 30.0, 0.08, 0.8, 0.05, true, false, nullptr), 3);
		EXPECT_TRUE(log.contains(4, PointExtraction::kCategory, "single-channel"));
		EXPECT_EQ(PointExtraction::extractPoints(nullptr, points, 7.0, 30.0, 0.08, 0.8, 0.05, true, false, nullptr), 3);
		EXPECT_TRUE(log.contains(4, PointExtraction::kCategory, "no frame"));
	}

	TEST(PointExtraction, FindsDiscsWithContrastEnhancementUnderAColumnGain)
	{
		// Every column scaled by a gain from 0.6 to 1.0; the enhancement divides it out again.
		auto frame = renderFrame(256, 256, kSixDiscs);
		for (int y = 0; y < 256; ++y)
			for (int x = 0; x < 256; ++x)
				frame->at(x, y) = uint16_t(std::lround(frame->at(x, y) * (0.6 + 0.4 * x / 255.0)));
		std::vector<PointInfo> points;
		// Called directly because extract() passes false for the enhancement flag.
		PointExtraction::extractPoints(frame.get(), points, 7.0, 30.0, 0.08, 0.8, 0.05, true, true, nullptr);
		expectDiscs(points, kSixDiscs, 0.15, 0.3);
	}

	TEST(PointExtraction, ContrastEnhancementNormalisesColumns)
	{
		// Column 0: unmasked values 0.2 0.4 0.6 0.8 and 0.995 (saturated, left out): the scale is the value at
		// index int(0.75 · 4) = 3, 0.8. Column 1: every value above 0.99, scale 1, clamped. Column 2: rows
		// 1 … 4 are left out by the mask, so the scale is row 0's 0.5.
		TypedImage<float> image(3, 5);
		// The values are out of order on purpose: without sorting, index 3 of the four values left
		// after dropping 0.995 would be 0.4 instead of 0.8.
		const float column0[5] = {0.6f, 0.2f, 0.995f, 0.8f, 0.4f};
		for (int y = 0; y < 5; ++y)
		{
			image.at(0, y) = column0[y];
			image.at(1, y) = 1.5f;
			image.at(2, y) = 0.5f * float(y + 1);
		}
		const RectangleOut mask(2, 1, 2, 4);
		PointExtraction::enhanceContrast(image, &mask);
		for (int y = 0; y < 5; ++y)
		{
			// Dividing by 0.8 gives 0.75, 0.25, 1, 1 and 0.5. The saturated 0.995 has no say in
			// the scale but is still divided, to about 1.24, and clamped.
			EXPECT_FLOAT_EQ(image.at(0, y), std::min(column0[y] / 0.8f, 1.0f)) << y;
			EXPECT_FLOAT_EQ(image.at(1, y), 1.0f) << y;
			// The left-out rows are scaled too: 1.0 to 2.5 divided by 0.5 give 2 to 5, all clamped
			// to 1.
			EXPECT_FLOAT_EQ(image.at(2, y), std::min(0.5f * float(y + 1) / 0.5f, 1.0f)) << y;
		}
	}

	TEST(PointExtractionChecks, BorderMarginIsHalfTheRadius)
	{
		const int w = 100, h = 80;
		struct Case
		{
			double x, y, r;
			bool kept;
		};
		// Radius 4 needs a margin of 2 and is kept at exactly 2; radius 4.2 needs 2.1 and is
		// refused. On the far sides the distance counts from the last pixel index, so x = 97 is 2
		// away from 99.
		const std::vector<Case> cases = {
			{2.0, 40.0, 4.0, true},       {2.0, 40.0, 4.2, false},      {w - 1 - 2.0, 40.0, 4.0, true}, {w - 1 - 2.0, 40.0, 4.2, false},
			{50.0, 2.0, 4.0, true},       {50.0, 2.0, 4.2, false},      {50.0, h - 1 - 2.0, 4.0, true}, {50.0, h - 1 - 2.0, 4.2, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.r);
			LogRecorder log(3);
			EXPECT_EQ(PointExtraction::isAwayFromBorder({c.x, c.y}, c.r, w, h), c.kept);
			std::ostringstream text;
			text << "Discarding point close to image border (" << c.x << "," << c.y << "," << c.r << ")";
			EXPECT_EQ(log.contains(3, "CT.Calibration.PointExtraction", text.str()), !c.kept);
			EXPECT_EQ(log.count(), c.kept ? 0u : 1u);
		}
	}

	TEST(PointExtractionChecks, RingContrastAgainstTheInnerMean)
	{
		// Centre (20, 20), radius 4: the inner disc (squared distance below 14.4) holds 1000, everything else
		// 1050; the first ring sample is pixel (26, 20).
		TypedImage<float> image(40, 40);
		for (int y = 0; y < 40; ++y)
			for (int x = 0; x < 40; ++x)
				image.at(x, y) = (x - 20) * (x - 20) + (y - 20) * (y - 20) < 14.4 ? 1000.0f : 1050.0f;
		const Eigen::Vector2d centre(20.0, 20.0);
		{
			LogRecorder log(3);
			EXPECT_TRUE(PointExtraction::hasBorderContrast(image, centre, 4.0, 0.05));
			EXPECT_EQ(log.count(), 0u);
		}
		// One low sample is enough to refuse the point: 1049 is just 4.9 % above the inner mean of
		// 1000. The pixel lies 6 from the centre, outside the inner disc, so that mean does not
		// change.
		image.at(26, 20) = 1049.0f;
		{
			LogRecorder log(3);
			EXPECT_FALSE(PointExtraction::hasBorderContrast(image, centre, 4.0, 0.05));
			EXPECT_TRUE(log.contains(3, "CT.Calibration.PointExtraction",
									 "Discarding point with bad border contrast (20,20,4). If wrong, try to tune Point Contrast parameter"));
			// Diameter 8 is within 7 to 30 and the centre is far from the border, so the ring
			// contrast is what refuses the circle.
			EXPECT_FALSE(PointExtraction::acceptCircle(image, centre, 4.0, 0.05, 7.0, 30.0));
		}
		// Point contrast 0 (or below) does not look at the ring.
		EXPECT_TRUE(PointExtraction::hasBorderContrast(image, centre, 4.0, 0.0));
		EXPECT_TRUE(PointExtraction::hasBorderContrast(image, centre, 4.0, -1.0));
		// Samples outside the image are skipped: a ring wholly outside passes whatever the values.
		TypedImage<float> small(10, 10);
		small.fill(0.0f);
		// A bright centre on black fails at any ring sample inside the image. With radius 8 there
		// is none, as the farthest pixel, (0, 0), is about 7.1 away.
		small.at(5, 5) = 1000.0f;
		EXPECT_TRUE(PointExtraction::hasBorderContrast(small, {5.0, 5.0}, 8.0, 0.05));
		EXPECT_FALSE(PointExtraction::hasBorderContrast(small, {5.0, 5.0}, 2.0, 0.05));
	}

	TEST(PointExtractionChecks, MarkerSizeBoundsAreInclusive)
	{
		// The first argument is a radius while the limits are diameters: 3.5 gives 7 and 15 gives
		// 30.
		EXPECT_TRUE(PointExtraction::hasMarkerSize(3.5, 7.0, 30.0));
		EXPECT_TRUE(PointExtraction::hasMarkerSize(15.0, 7.0, 30.0));
		EXPECT_FALSE(PointExtraction::hasMarkerSize(15.0001, 7.0, 30.0));
		EXPECT_FALSE(PointExtraction::hasMarkerSize(3.4999, 7.0, 30.0));
	}

	namespace
	{
		// Builds the list in the given order and leaves trackId unset, so a test that looks at ids
		// must call assignTrackIds first.
		std::vector<PointInfo> circles(const std::vector<Disc>& discs)
		{
			std::vector<PointInfo> points;
			for (const Disc& d : discs)
			{
				PointInfo p;
				p.center = Eigen::Vector2d(d.x, d.y);
				p.radius = d.r;
				points.push_back(p);
			}
			return points;
		}
	}

	TEST(PointExtractionChecks, NumberingAndOverlapRemoval)
	{
		std::vector<PointInfo> five = circles({{10, 10, 3}, {50, 10, 5}, {54, 10, 3}, {90, 10, 3}, {130, 10, 3}});
		PointExtraction::assignTrackIds(five);
		for (size_t j = 0; j < five.size(); ++j)
			EXPECT_EQ(five[j].trackId, int(4 - j));
		{
			LogRecorder log(3);
			// Both circles of a pair go, not just the smaller. A distance of 4 is below the radius
			// 5 of one though above the 3 of the other, so the larger radius decides.
			PointExtraction::removeOverlappingPoints(five);
			EXPECT_EQ(log.count("CT.Calibration.PointExtraction"), 1u);
			EXPECT_TRUE(log.contains(3, "CT.Calibration.PointExtraction",
									 "Discarding points that are too close to each other: (50,10,5) and (54,10,3)"));
		}
		ASSERT_EQ(five.size(), 3u);
		// Survivors keep the ids given before the removal, which leaves a gap where 3 and 2 were.
		EXPECT_EQ(five[0].trackId, 4);
		EXPECT_EQ(five[1].trackId, 1);
		EXPECT_EQ(five[2].trackId, 0);

		// A circle overlapping two others goes once; one warning per pair.
		std::vector<PointInfo> chain = circles({{0, 0, 2}, {5, 0, 6}, {10, 0, 2}, {40, 0, 2}});
		{
			LogRecorder log(3);
			// The middle circle, radius 6, is 5 away from each neighbour, which makes two pairs;
			// the outer two are 10 apart and make none. All three go.
			PointExtraction::removeOverlappingPoints(chain);
			EXPECT_EQ(log.count("CT.Calibration.PointExtraction"), 2u);
		}
		ASSERT_EQ(chain.size(), 1u);
		EXPECT_EQ(chain[0].center.x(), 40.0);

		// Two circles of radius 5 with centres 4 apart; touching circles (distance equal to a radius) stay.
		std::vector<PointInfo> pair = circles({{0, 0, 5}, {4, 0, 5}, {20, 0, 5}, {25, 0, 5}});
		PointExtraction::removeOverlappingPoints(pair);
		ASSERT_EQ(pair.size(), 2u);
		EXPECT_EQ(pair[0].center.x(), 20.0);
	}
}
