#include "ct/calibration/PointExtractionImageOps.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace Ostrelan::CT::PointExtractionOps;

namespace
{
	using Contour = std::vector<Eigen::Vector2d>;

	std::vector<Contour> contoursOf(const std::vector<float>& values, int w, int h, double level)
	{
		std::vector<Contour> contours;
		extractIsoContours(values.data(), w, h, level, contours, Eigen::Vector2d::Zero(), Eigen::Vector2d::Ones());
		return contours;
	}

	void expectPoints(const Contour& contour, const std::vector<Eigen::Vector2d>& expected)
	{
		ASSERT_EQ(contour.size(), expected.size());
		for (size_t i = 0; i < expected.size(); ++i)
			EXPECT_LT((contour[i] - expected[i]).norm(), 1e-12) << "point " << i << ": " << contour[i].transpose();
	}

	/// A w × h grid of zeros with the listed pixels set to 1.
	std::vector<float> pixels(int w, int h, const std::vector<Eigen::Vector2i>& ones)
	{
		std::vector<float> v(size_t(w) * size_t(h), 0.0f);
		for (const Eigen::Vector2i& p : ones)
			v[size_t(p.y()) * size_t(w) + size_t(p.x())] = 1.0f;
		return v;
	}

	/// A closed contour ends where it began (the two ends are computed from neighbouring cells, so they
	/// may differ in the last bits).
	bool isClosed(const Contour& c) { return c.size() > 2 && (c.front() - c.back()).norm() < 1e-9; }

	Eigen::Vector2d topLeft(const Contour& c)
	{
		Eigen::Vector2d best = c.front();
		for (const Eigen::Vector2d& p : c)
			if (p.y() < best.y() || (p.y() == best.y() && p.x() < best.x()))
				best = p;
		return best;
	}
}

TEST(IsoContours, SinglePeakGivesOneClosedSquare)
{
	const std::vector<Contour> contours = contoursOf(pixels(3, 3, {{1, 1}}), 3, 3, 0.5);
	ASSERT_EQ(contours.size(), 1u);
	expectPoints(contours[0], {{0.5, 1}, {1, 0.5}, {1.5, 1}, {1, 1.5}, {0.5, 1}});
}

TEST(IsoContours, OriginAndSpacingPlaceThePoints)
{
	std::vector<Contour> contours;
	const std::vector<float> v = pixels(3, 3, {{1, 1}});
	extractIsoContours(v.data(), 3, 3, 0.5, contours, Eigen::Vector2d(10, 20), Eigen::Vector2d(2, 3));
	ASSERT_EQ(contours.size(), 1u);
	expectPoints(contours[0], {{11, 23}, {12, 21.5}, {13, 23}, {12, 24.5}, {11, 23}});
}

TEST(IsoContours, SaddleFollowsTheCellMean)
{
	// c0 = c2 = 1, c1 = c3 = 0; the mean 0.5 lies above 0.4 (the segments cut off corners 1 and 3: edges
	// (0, 1) and (2, 3)) and below 0.6 (corners 0 and 2 cut off: edges (0, 3) and (1, 2)).
	const std::vector<float> v = {1, 0, 0, 1};
	std::vector<Contour> low = contoursOf(v, 2, 2, 0.4);
	ASSERT_EQ(low.size(), 2u);
	expectPoints(low[0], {{0.6, 0}, {1, 0.4}});
	expectPoints(low[1], {{0.4, 1}, {0, 0.6}});
	std::vector<Contour> high = contoursOf(v, 2, 2, 0.6);
	ASSERT_EQ(high.size(), 2u);
	expectPoints(high[0], {{0.4, 0}, {0, 0.4}});
	expectPoints(high[1], {{1, 0.6}, {0.6, 1}});
}

TEST(IsoContours, NothingWithoutCellsOrCrossings)
{
	EXPECT_TRUE(contoursOf({0, 1, 0, 1, 0}, 5, 1, 0.5).empty());
	EXPECT_TRUE(contoursOf({0, 1, 0, 1, 0}, 1, 5, 0.5).empty());
	EXPECT_TRUE(contoursOf(std::vector<float>(16, 2.0f), 4, 4, 0.5).empty());
	EXPECT_TRUE(contoursOf(std::vector<float>(16, 0.0f), 4, 4, 0.5).empty());
	// A value equal to the level is not above it.
	EXPECT_TRUE(contoursOf(pixels(3, 3, {{1, 1}}), 3, 3, 1.0).empty());
	std::vector<Contour> none;
	extractIsoContours(nullptr, 4, 4, 0.5, none, Eigen::Vector2d::Zero(), Eigen::Vector2d::Ones());
	EXPECT_TRUE(none.empty());
}

TEST(IsoContours, ContoursComeInTopRowThenLeftmostOrder)
{
	// Two peaks whose contours start in cell row 1, the left one listed first; a third peak reaching cell
	// row 0 comes before both.
	const std::vector<Contour> contours = contoursOf(pixels(10, 5, {{6, 2}, {2, 2}, {8, 1}}), 10, 5, 0.5);
	ASSERT_EQ(contours.size(), 3u);
	EXPECT_EQ(topLeft(contours[0]), Eigen::Vector2d(8, 0.5));
	EXPECT_EQ(topLeft(contours[1]), Eigen::Vector2d(2, 1.5));
	EXPECT_EQ(topLeft(contours[2]), Eigen::Vector2d(6, 1.5));
	for (const Contour& c : contours)
		EXPECT_TRUE(isClosed(c));
}

TEST(IsoContours, ContourThroughTheBorderIsOneOpenList)
{
	// A cap standing on the bottom row: its first cell (the topmost, leftmost) lies in the middle, so the
	// contour is traced both ways and joined from one open end to the other.
	const std::vector<Contour> contours = contoursOf(pixels(5, 4, {{1, 3}, {2, 2}, {2, 3}, {3, 3}}), 5, 4, 0.5);
	ASSERT_EQ(contours.size(), 1u);
	expectPoints(contours[0], {{0.5, 3}, {1, 2.5}, {1.5, 2}, {2, 1.5}, {2.5, 2}, {3, 2.5}, {3.5, 3}});

	// A corner cut off by the top-left corner of the grid.
	const std::vector<Contour> corner = contoursOf(pixels(4, 4, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}), 4, 4, 0.5);
	ASSERT_EQ(corner.size(), 1u);
	expectPoints(corner[0], {{1.5, 0}, {1.5, 1}, {1, 1.5}, {0, 1.5}});
}

TEST(IsoContours, ClosedContourCountMatchesOpenCVOnSeparatedBlobs)
{
	std::mt19937 rng(56);
	for (int trial = 0; trial < 6; ++trial)
	{
		SCOPED_TRACE(trial);
		const int w = 128, h = 96;
		struct Blob
		{
			double x, y, r;
		};
		std::vector<Blob> blobs;
		std::uniform_real_distribution<double> ux(10.0, w - 10.0), uy(10.0, h - 10.0), ur(1.5, 7.0);
		for (int attempt = 0; attempt < 200 && blobs.size() < 14; ++attempt)
		{
			const Blob b{ux(rng), uy(rng), ur(rng)};
			if (b.x - b.r < 2 || b.y - b.r < 2 || b.x + b.r > w - 3 || b.y + b.r > h - 3)
				continue;
			const bool apart = std::all_of(blobs.begin(), blobs.end(),
				[&](const Blob& o) { return std::hypot(o.x - b.x, o.y - b.y) > o.r + b.r + 4.0; });
			if (apart)
				blobs.push_back(b);
		}
		// Anti-aliased discs: 1 inside, 0 outside, a linear ramp of one pixel across the rim.
		std::vector<float> v(size_t(w) * size_t(h), 0.0f);
		cv::Mat binary(h, w, CV_8UC1, cv::Scalar(0));
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				double value = 0.0;
				for (const Blob& b : blobs)
					value = std::max(value, std::clamp(b.r + 0.5 - std::hypot(x - b.x, y - b.y), 0.0, 1.0));
				v[size_t(y) * w + x] = float(value);
				if (float(value) > 0.5f)
					binary.at<uint8_t>(y, x) = 255;
			}
		std::vector<std::vector<cv::Point>> reference;
		cv::findContours(binary, reference, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);

		const std::vector<Contour> contours = contoursOf(v, w, h, 0.5);
		const auto closed = std::count_if(contours.begin(), contours.end(), isClosed);
		EXPECT_EQ(size_t(closed), reference.size());
		EXPECT_EQ(contours.size(), blobs.size());
	}
}

namespace
{
	ContourSegment segment(int cell, std::vector<int> links, int e0, int e1, Eigen::Vector2d p0, Eigen::Vector2d p1)
	{
		ContourSegment s;
		s.cell = cell;
		s.links = std::move(links);
		s.edges = {uint8_t(e0), uint8_t(e1)};
		s.crossings = {p0, p1};
		return s;
	}
}

TEST(IsoContours, ContinuationEndsFromEdgesOrPositions)
{
	// Across the shared edge of cells 0 and 1, edge 1 of the left cell meets edge 3 of the right one.
	const ContourSegment current = segment(0, {1}, 0, 1, {0.5, 0}, {1, 0.5});
	ContourStore store;
	store[1].push_back(segment(1, {0}, 3, 2, {1, 0.5}, {1.5, 1}));
	ContourSegment next;
	int currentEnd = -1, nextEnd = -1;
	ASSERT_TRUE(MarchingSquares(current, next, currentEnd, nextEnd, store));
	EXPECT_EQ(next.cell, 1);
	EXPECT_EQ(currentEnd, 1);
	EXPECT_EQ(nextEnd, 0);

	// Two segments running side by side (both cross edges 1 and 3): the crossing points that meet decide.
	const ContourSegment across = segment(0, {1}, 1, 3, {1, 0.5}, {0, 0.5});
	store[1] = {segment(1, {0}, 1, 3, {2, 0.4}, {1, 0.5})};
	{
		Ostrelan::LogRecorder log(1);
		ASSERT_TRUE(MarchingSquares(across, next, currentEnd, nextEnd, store));
		EXPECT_EQ(currentEnd, 0);
		EXPECT_EQ(nextEnd, 1);
		EXPECT_FALSE(log.contains("MarchingSquares: Ambiguous case"));
	}
	// Opposite edge codes whose crossings do not meet are no continuation.
	store[1] = {segment(1, {0}, 1, 3, {2, 0.4}, {1, 0.7})};
	EXPECT_FALSE(MarchingSquares(across, next, currentEnd, nextEnd, store));
	// Both pairs meet (crossings on a cell corner): the last pair stands and a debug message says so.
	store[1] = {segment(1, {0}, 3, 1, {1, 0.5}, {1, 0.5})};
	{
		Ostrelan::LogRecorder log(1);
		ASSERT_TRUE(MarchingSquares(segment(0, {1}, 1, 3, {1, 0.5}, {1, 0.5}), next, currentEnd, nextEnd, store));
		EXPECT_EQ(currentEnd, 1);
		EXPECT_EQ(nextEnd, 1);
		EXPECT_TRUE(log.contains(1, "", "MarchingSquares: Ambiguous case"));
	}

	// In a saddle cell the segment that meets ours continues; no link, or only links to cells already
	// traced, end the chain.
	store[1] = {segment(1, {}, 0, 1, {1.5, 0}, {2, 0.5}), segment(1, {}, 2, 3, {1.5, 1}, {1, 0.5})};
	ASSERT_TRUE(MarchingSquares(current, next, currentEnd, nextEnd, store));
	EXPECT_EQ(next.edges[0], 2);
	EXPECT_EQ(currentEnd, 1);
	EXPECT_EQ(nextEnd, 1);
	EXPECT_FALSE(MarchingSquares(segment(0, {}, 0, 1, {0.5, 0}, {1, 0.5}), next, currentEnd, nextEnd, store));
	// The saddle's other segment, left alone in its cell, does not continue a contour that ended there.
	store[1] = {segment(1, {}, 0, 1, {1.5, 0}, {2, 0.5})};
	EXPECT_FALSE(MarchingSquares(current, next, currentEnd, nextEnd, store));
	store.erase(1);
	EXPECT_FALSE(MarchingSquares(current, next, currentEnd, nextEnd, store));
}

TEST(IsoContours, OpenContoursRunBetweenBorderPointsWithoutRepeats)
{
	// Random binary grids: every crossing lies on a cell edge, open contours end on the grid border, and no
	// point repeats its predecessor (a point shared by two traced directions is listed once).
	std::mt19937 rng(3);
	for (int trial = 0; trial < 40; ++trial)
	{
		SCOPED_TRACE(trial);
		const int w = 7, h = 6;
		std::vector<float> v(size_t(w) * h);
		for (float& x : v)
			x = float(rng() % 3 == 0);
		size_t points = 0, crossings = 0;
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				if (x + 1 < w && v[size_t(y) * w + x] != v[size_t(y) * w + x + 1])
					++crossings;
				if (y + 1 < h && v[size_t(y) * w + x] != v[size_t(y + 1) * w + x])
					++crossings;
			}
		for (const Contour& c : contoursOf(v, w, h, 0.5))
		{
			ASSERT_GE(c.size(), 2u);
			for (size_t i = 1; i < c.size(); ++i)
				EXPECT_GT((c[i] - c[i - 1]).norm(), 1e-9) << "point " << i;
			points += c.size() - (isClosed(c) ? 1 : 0);
			if (isClosed(c))
				continue;
			for (const Eigen::Vector2d& end : {c.front(), c.back()})
				EXPECT_TRUE(end.x() == 0 || end.y() == 0 || end.x() == w - 1 || end.y() == h - 1) << end.transpose();
		}
		// Every crossing of the grid is listed exactly once.
		EXPECT_EQ(points, crossings);
	}
}
