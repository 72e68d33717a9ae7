// Combination of per-image maxima and minima into one extreme per channel with its position, alone and
// inside the set reductions (unselected images hold the start value).

#include "host/imagemath/ImageMath.h"
#include "tests/host/imagemath/ImageMathTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace
{
	constexpr double kLowest = std::numeric_limits<double>::lowest();
	constexpr double kHighest = std::numeric_limits<double>::max();
	const double kNaN = std::numeric_limits<double>::quiet_NaN();

	/// Per-image positions of one channel: column j = (10 + j, 20 + j, 30 + j, j), or −1 for unreduced ones.
	internal::ImagePositions positionsOf(int channels, int images, const std::vector<int>& unreduced = {})
	{
		internal::ImagePositions p(size_t(channels), Eigen::Matrix<int, 4, Eigen::Dynamic>(4, images));
		for (int k = 0; k < channels; ++k)
			for (int j = 0; j < images; ++j)
			{
				const bool skipped = std::find(unreduced.begin(), unreduced.end(), j) != unreduced.end();
				p[size_t(k)].col(j) = skipped ? Eigen::Vector4i(-1, -1, -1, -1) : Eigen::Vector4i(10 + j + 100 * k, 20 + j, 30 + j, j);
			}
		return p;
	}
}

TEST(ExtremumCombination, TableOfRows)
{
	struct Case
	{
		const char* name;
		bool maximum;
		std::vector<double> row;
		std::vector<int> unreduced;
		double value;
		int image; // −1: the position is (−1, −1, −1, −1)
	};
	const std::vector<Case> cases = {
		{"ties keep the first", true, {3.0, 7.5, 7.5}, {}, 7.5, 1},
		{"ties keep the first (minimum)", false, {3.0, 1.5, 1.5}, {}, 1.5, 1},
		{"first image unselected", true, {kLowest, 2.0}, {0}, 2.0, 1},
		{"first image unselected (minimum)", false, {kHighest, -2.0}, {0}, -2.0, 1},
		{"every image unselected", true, {kLowest, kLowest}, {0, 1}, kLowest, -1},
		{"every image unselected (minimum)", false, {kHighest, kHighest}, {0, 1}, kHighest, -1},
		{"NaN later never wins", true, {1.0, kNaN, 0.5}, {}, 1.0, 0},
	};
	for (const Case& c : cases)
	{
		Eigen::MatrixXd r(1, Eigen::Index(c.row.size()));
		for (size_t j = 0; j < c.row.size(); ++j)
			r(0, Eigen::Index(j)) = c.row[j];
		const auto p = positionsOf(1, int(c.row.size()), c.unreduced);
		std::vector<Eigen::Vector4i> where;
		const Eigen::VectorXd v = c.maximum ? internal::vec4argmax(r, p, &where) : internal::vec4argmin(r, p, &where);
		ASSERT_EQ(v.size(), 1) << c.name;
		EXPECT_EQ(v[0], c.value) << c.name;
		ASSERT_EQ(where.size(), 1u) << c.name;
		const Eigen::Vector4i expected = c.image < 0 ? Eigen::Vector4i(-1, -1, -1, -1) : Eigen::Vector4i(10 + c.image, 20 + c.image, 30 + c.image, c.image);
		EXPECT_EQ(where[0], expected) << c.name;
		// Without positions the values are the same.
		EXPECT_EQ((c.maximum ? internal::vec4argmax(r, p) : internal::vec4argmin(r, p))[0], c.value) << c.name;
	}

	// A NaN of image 0 stays.
	Eigen::MatrixXd r(1, 2);
	r << kNaN, 4.0;
	EXPECT_TRUE(std::isnan(internal::vec4argmax(r, positionsOf(1, 2))[0]));
}

TEST(ExtremumCombination, PositionsAreAppendedPerChannel)
{
	Eigen::MatrixXd r(2, 3);
	r << 1.0, 5.0, 2.0, //
		9.0, 0.0, 9.5;
	std::vector<Eigen::Vector4i> where = {Eigen::Vector4i(7, 7, 7, 7)};
	const Eigen::VectorXd v = internal::vec4argmax(r, positionsOf(2, 3), &where);
	EXPECT_EQ(v, Eigen::Vector2d(5.0, 9.5));
	ASSERT_EQ(where.size(), 3u);
	EXPECT_EQ(where[0], Eigen::Vector4i(7, 7, 7, 7));
	EXPECT_EQ(where[1], Eigen::Vector4i(11, 21, 31, 1));
	EXPECT_EQ(where[2], Eigen::Vector4i(112, 22, 32, 2));

	// No channel: an empty result, nothing appended.
	const Eigen::MatrixXd none(0, 3);
	EXPECT_EQ(internal::vec4argmin(none, {}, &where).size(), 0);
	EXPECT_EQ(where.size(), 3u);
}

// The set reductions leave unselected frames at the start value and report the frame of the extreme.
TEST(ExtremumCombination, SetReductionsHonourTheSelection)
{
	SharedImageSet set;
	set.add(makeImage<float>(3, 2, 1, 1, [](size_t i) { return i == 4 ? 50.0 : double(i); }));
	set.add(makeImage<float>(3, 2, 1, 1, [](size_t i) { return i == 2 ? 8.0 : -double(i); }));
	const Array<const SharedImageSet> leaf(&set);

	std::vector<Eigen::Vector4i> where;
	const auto onlySecond = internal::ReductionWrapperTpl<ImgOps::max, Array<const SharedImageSet>>(leaf, ImgOps::max(), Selection({1}));
	EXPECT_EQ(onlySecond.reduce(&where)[0], 8.0);
	ASSERT_EQ(where.size(), 1u);
	EXPECT_EQ(where[0], Eigen::Vector4i(2, 0, 0, 1));

	EXPECT_EQ(leaf.max(&where)[0], 50.0);
	EXPECT_EQ(where[0], Eigen::Vector4i(1, 1, 0, 0));
	EXPECT_EQ(leaf.min()[0], -5.0);

	// A selection that holds none of the frames: the start values and no position.
	const auto nothing = internal::ReductionWrapperTpl<ImgOps::min, Array<const SharedImageSet>>(leaf, ImgOps::min(), Selection({5}));
	EXPECT_EQ(nothing.reduce(&where)[0], kHighest);
	EXPECT_EQ(where[0], Eigen::Vector4i(-1, -1, -1, -1));
}
