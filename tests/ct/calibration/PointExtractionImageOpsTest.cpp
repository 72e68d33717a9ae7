#include "ct/calibration/PointExtractionImageOps.h"

#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT::PointExtractionOps;

namespace
{
	template <typename T>
	std::unique_ptr<TypedImage<T>> imageOf(int w, int h, const std::vector<double>& rowMajor)
	{
		auto image = std::make_unique<TypedImage<T>>(w, h);
		for (size_t i = 0; i < rowMajor.size(); ++i)
			(*image)[i] = T(rowMajor[i]);
		return image;
	}

	std::map<int, int> regionAreas(const TypedImage<uint16_t>& labels)
	{
		std::map<int, int> areas;
		for (size_t i = 0; i < labels.size(); ++i)
			++areas[labels[i]];
		return areas;
	}

	/// Two cones separated by a wall of 9 in column 3 of a 7 × 5 image: the left one has its minimum 1 at
	/// (1, 2), the right one the image minimum 0 at (5, 2). Values rise by 1 per step (city-block).
	std::vector<double> twoCones()
	{
		std::vector<double> v;
		for (int y = 0; y < 5; ++y)
			for (int x = 0; x < 7; ++x)
			{
				if (x == 3)
					v.push_back(9);
				else if (x < 3)
					v.push_back(1 + std::abs(x - 1) + std::abs(y - 2));
				else
					v.push_back(std::abs(x - 5) + std::abs(y - 2));
			}
		return v;
	}

	template <typename T>
	class WatershedTyped : public testing::Test
	{
	};
	using PixelTypes = testing::Types<uint8_t, uint16_t, float>;
	TYPED_TEST_SUITE(WatershedTyped, PixelTypes);
}

TYPED_TEST(WatershedTyped, ConstantImageIsOnePlateau)
{
	auto values = imageOf<TypeParam>(6, 4, std::vector<double>(24, 7.0));
	TypedImage<uint16_t> labels(6, 4);
	EXPECT_EQ(computeWatershedLabels(*values, labels), 2);
	for (size_t i = 0; i < labels.size(); ++i)
		EXPECT_EQ(labels[i], 1) << i;
}

TYPED_TEST(WatershedTyped, TwoBasinsSplitAtTheWall)
{
	// The plateau at the image minimum (the right cone's bottom) is region 1; the left cone opens region 2.
	// The wall descends towards its lower side, the right: columns 3 … 6 are region 1 (20 pixels), columns
	// 0 … 2 region 2 (15 pixels).
	auto values = imageOf<TypeParam>(7, 5, twoCones());
	TypedImage<uint16_t> labels(7, 5);
	EXPECT_EQ(computeWatershedLabels(*values, labels), 3);
	for (int y = 0; y < 5; ++y)
		for (int x = 0; x < 7; ++x)
			EXPECT_EQ(labels.at(x, y), x < 3 ? 2 : 1) << x << "," << y;
	EXPECT_EQ(regionAreas(labels), (std::map<int, int>{{1, 20}, {2, 15}}));
}

TEST(Watershed, DescentsFollowTheNeighbourOrder)
{
	// One row 4 3 2 3 4 3 2 1 2: the minimum plateau (column 7) is region 1; column 0 descends into the
	// left basin, which opens region 2; the ridge at column 4 joins its left neighbour (scanned first).
	auto values = imageOf<float>(9, 1, {4, 3, 2, 3, 4, 3, 2, 1, 2});
	TypedImage<uint16_t> labels(9, 1);
	EXPECT_EQ(computeWatershedLabels(*values, labels), 3);
	const std::vector<int> expected = {2, 2, 2, 2, 2, 1, 1, 1, 1};
	for (int x = 0; x < 9; ++x)
		EXPECT_EQ(labels.at(x, 0), expected[size_t(x)]) << x;
}

TEST(Watershed, MinimumPlateausAreEightConnectedAndNumberedInScanOrder)
{
	// Two plateaus at the minimum 0 (the diagonal pair is one): regions 1 and 2. The local minimum 1 in the
	// middle is reached from a flat pixel already joined to region 1, so it opens no region of its own.
	auto values = imageOf<float>(7, 3, {0, 5, 5, 5, 5, 5, 5,  //
										 5, 0, 5, 1, 5, 5, 5,  //
										 5, 5, 5, 5, 5, 5, 0});
	TypedImage<uint16_t> labels(7, 3);
	EXPECT_EQ(computeWatershedLabels(*values, labels), 3);
	EXPECT_EQ(labels.at(0, 0), 1);
	EXPECT_EQ(labels.at(1, 1), 1);
	EXPECT_EQ(labels.at(6, 2), 2);
	EXPECT_EQ(labels.at(3, 1), 1);
}

TEST(Threshold, ModesAndUnknownMode)
{
	auto values = imageOf<float>(5, 1, {1, 2, 3, 4, 5});
	struct Case
	{
		int mode;
		float low, high;
		std::vector<int> expected;
	};
	const std::vector<Case> cases = {
		{0, 2.0f, 0.0f, {1, 1, 0, 0, 0}},
		{1, 4.0f, 0.0f, {0, 0, 0, 1, 1}},
		{2, 2.0f, 4.0f, {0, 1, 1, 1, 0}},
		{2, 3.0f, 3.0f, {0, 0, 1, 0, 0}},
		{3, 0.0f, 10.0f, {7, 7, 7, 7, 7}},
		{-1, 0.0f, 10.0f, {7, 7, 7, 7, 7}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.mode);
		TypedImage<uint16_t> result(5, 1);
		result.fill(7);
		thresholdImage(*values, result, c.low, c.high, c.mode);
		for (int x = 0; x < 5; ++x)
			EXPECT_EQ(result.at(x, 0), c.expected[size_t(x)]) << x;
	}
	auto bytes = imageOf<uint8_t>(3, 1, {10, 20, 30});
	TypedImage<uint16_t> result(3, 1);
	thresholdImage<uint8_t>(*bytes, result, 15, 25, 2);
	EXPECT_EQ(result.at(0, 0) + 2 * result.at(1, 0) + 4 * result.at(2, 0), 2);
}

namespace
{
	/// One column of the given values with the given rows masked, interpolated along columns.
	template <typename T>
	std::vector<double> interpolateColumn(const std::vector<double>& column, const std::vector<int>& maskedRows, int mode = 2)
	{
		const int h = int(column.size());
		auto values = imageOf<T>(1, h, column);
		TypedImage<T> result(1, h);
		TypedImage<uint8_t> mask(1, h);
		for (int r : maskedRows)
			mask.at(0, r) = 1;
		interpolateMaskedRuns(*values, result, mask, mode);
		std::vector<double> out;
		for (int y = 0; y < h; ++y)
			out.push_back(double(result.at(0, y)));
		return out;
	}
}

TEST(MaskedRuns, ColumnRunsFollowTheRules)
{
	// A 4-pixel run between (10, 20) above and (40, 50) below: a ramp from 15 to 45.
	EXPECT_EQ(interpolateColumn<float>({10, 20, 0, 0, 0, 0, 40, 50}, {2, 3, 4, 5}), (std::vector<double>{10, 20, 15, 25, 35, 45, 40, 50}));
	// One masked pixel keeps its value.
	EXPECT_EQ(interpolateColumn<float>({10, 20, 99, 40, 50}, {2}), (std::vector<double>{10, 20, 99, 40, 50}));
	// A run reaching the last row keeps its values.
	EXPECT_EQ(interpolateColumn<float>({10, 20, 30, 7, 8}, {3, 4}), (std::vector<double>{10, 20, 30, 7, 8}));
	// A run starting in row 0 takes the end value throughout.
	EXPECT_EQ(interpolateColumn<float>({1, 2, 3, 40, 50}, {0, 1, 2}), (std::vector<double>{45, 45, 45, 40, 50}));
	// One pixel before the run (start = it) and one after (end = it).
	EXPECT_EQ(interpolateColumn<float>({10, 0, 0, 0, 40}, {1, 2, 3}), (std::vector<double>{10, 10, 25, 40, 40}));
	// Nothing masked, or an unknown mode: a plain copy.
	EXPECT_EQ(interpolateColumn<float>({1, 2, 3}, {}), (std::vector<double>{1, 2, 3}));
	EXPECT_EQ(interpolateColumn<float>({10, 20, 0, 0, 0, 0, 40, 50}, {2, 3, 4, 5}, 7), (std::vector<double>{10, 20, 0, 0, 0, 0, 40, 50}));
	// Rows only (mode 1) leave a single column alone.
	EXPECT_EQ(interpolateColumn<float>({10, 20, 0, 0, 40, 50}, {2, 3}, 1), (std::vector<double>{10, 20, 0, 0, 40, 50}));
}

TEST(MaskedRuns, IntegerPixelsTruncate)
{
	// Ends (10 + 21) / 2 = 15.5 → 15 and (40 + 51) / 2 = 45.5 → 45; every ramp value truncated.
	const std::vector<double> got = interpolateColumn<uint16_t>({10, 21, 0, 0, 0, 0, 40, 51}, {2, 3, 4, 5});
	const std::vector<double> expected = {10, 21, std::trunc(15.0), std::trunc(15.0 * (2.0 / 3.0) + 45.0 * (1.0 / 3.0)),
										  std::trunc(15.0 * (1.0 - 2.0 / 3.0) + 45.0 * (2.0 / 3.0)), 45, 40, 51};
	EXPECT_EQ(got, expected);
	EXPECT_EQ(interpolateColumn<uint8_t>({9, 0, 0, 20}, {1, 2}), (std::vector<double>{9, 9, 20, 20}));
}

TEST(MaskedRuns, RowsAndBoth)
{
	// A 5 × 5 image of x + 10·y with the centre 3 × 3 masked. Rows: each interior row is a ramp between its
	// outer pixels; columns likewise. In mode 3 the centre pixels lie in both closed runs and take the mean.
	std::vector<double> v;
	for (int y = 0; y < 5; ++y)
		for (int x = 0; x < 5; ++x)
			v.push_back(x + 10 * y);
	auto values = imageOf<float>(5, 5, v);
	TypedImage<uint8_t> mask(5, 5);
	for (int y = 1; y < 4; ++y)
		for (int x = 1; x < 4; ++x)
			mask.at(x, y) = 1;
	mask.at(4, 0) = 1; // a run at the end of row 0 and column 4: never closed
	TypedImage<float> rows(5, 5), both(5, 5);
	interpolateMaskedRuns(*values, rows, mask, 1);
	interpolateMaskedRuns(*values, both, mask, 3);
	for (int y = 0; y < 5; ++y)
		for (int x = 0; x < 5; ++x)
		{
			SCOPED_TRACE(testing::Message() << x << "," << y);
			const double original = x + 10 * y;
			const bool centre = x >= 1 && x <= 3 && y >= 1 && y <= 3;
			// Row run 1 … 3 of row y: start = value at 0, end = value at 4, so a ramp 10y … 10y + 4 over 3 pixels.
			const double rowRamp = 10.0 * y + 4.0 * double(x - 1) / 2.0;
			const double columnRamp = double(x) + 40.0 * double(y - 1) / 2.0;
			EXPECT_FLOAT_EQ(rows.at(x, y), centre ? rowRamp : original);
			EXPECT_FLOAT_EQ(both.at(x, y), centre ? (rowRamp + columnRamp) / 2.0 : original);
		}
}
