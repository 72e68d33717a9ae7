/*
 * Checks the image expressions for value range, normalisation, coverage masking and metal shadow
 * against plain arithmetic, once on the CPU and once on the GPU. setOf builds a small image from a
 * list of values, place uploads it when the test parameter asks for the GPU, and the expression is
 * assigned through ImageMath::Array onto one of its own inputs. Values are then read back and
 * compared. Uploading has to come before the expression is evaluated, since it selects the road.
 */
#include "SimulationItemUtils.h"

#include "ct/ml/simulation/SimulateCBCTExpressions.h"
#include "tests/ct/PluginTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::MlSimulationTest;

namespace SimulateCBCTExpressionsTest
{
	namespace SimulateExpr = Ostrelan::CT::SimulateCBCTExpressions;

	namespace
	{
		// Serves as a coverage or metal value that must fail the threshold: a comparison such as
		// NaN > 0 is false.
		constexpr double kSimulateCBCTExpressionsTestNaN = std::numeric_limits<double>::quiet_NaN();

		/// One frame of w × h × d pixels and the channels, filled in storage order with the values (repeated).
		std::unique_ptr<SharedImageSet> setOf(PixelType type, int w, int h, int d, const std::vector<double>& v, int channels = 1)
		{
			auto image = MemImage::create(ImageDescriptor(type, w, h, d, channels));
			for (size_t k = 0; k < image->descriptor().size(); ++k)
			{
				// The list repeats, so a single value makes a constant image; it must not be
				// empty, as the index is taken modulo its size.
				const double value = v[k % v.size()];
				// Only Short and Float fit here, because the default branch writes floats whatever
				// the type.
				switch (type)
				{
				case PixelType::Short: static_cast<short*>(image->data())[k] = (short)value; break;
				default: static_cast<float*>(image->data())[k] = float(value); break;
				}
			}
			return std::make_unique<SharedImageSet>(std::move(image));
		}

		/// Both evaluation roads: the CPU (images in memory only) and the GPU (images uploaded).
		class SimulateCBCTExpressionsTest : public ::testing::TestWithParam<bool>
		{
		protected:
			void SetUp() override { PluginTest::ensurePlugin(); }
			void place(SharedImageSet& set) const
			{
				if (GetParam())
				{
					// A failed ASSERT leaves only this function; the calling test runs on, though
					// it is marked as failed.
					ASSERT_TRUE(set.uploadGl());
				}
			}
		};
	}

	INSTANTIATE_TEST_SUITE_P(Roads, SimulateCBCTExpressionsTest, ::testing::Values(false, true),
		[](const auto& info) { return info.param ? "Gpu" : "Cpu"; });

	TEST_P(SimulateCBCTExpressionsTest, RangeProbeAndNormalisation)
	{
		// A constant set: the probe gives (−v, v), the range (v, v), and normalising writes 0, not NaN.
		auto constant = setOf(PixelType::Float, 4, 3, 2, {2.5});
		place(*constant);
		// The first entry is the negated minimum, so two maxima are enough for the range: −(−2.5)
		// = 2.5 and 2.5.
		EXPECT_EQ(SimulateExpr::rangeProbeMaxima(*constant), Eigen::Vector2d(-2.5, 2.5));
		EXPECT_EQ(SimulateExpr::setRange(*constant), Eigen::Vector2d(2.5, 2.5));
		ImageMath::Array<SharedImageSet>(constant.get()).assign(SimulateExpr::minMaxNormalization(*constant, 2.5, 0.0));
		for (double x : values(*constant, 0))
			EXPECT_EQ(x, 0.0);

		// Any set: afterwards 0 … 1, the plain loop's (v − lo) / d.
		const std::vector<double> raw = {-3.0, 1.0, 7.0, 0.5, 2.0, -1.0};
		auto set = setOf(PixelType::Float, 3, 2, 1, raw);
		place(*set);
		const Eigen::Vector2d range = SimulateExpr::setRange(*set);
		EXPECT_EQ(range, Eigen::Vector2d(-3.0, 7.0));
		// The last argument is the width of the range, not its upper end: 7 − (−3) = 10, so 0.5
		// becomes 3.5 / 10 = 0.35.
		ImageMath::Array<SharedImageSet>(set.get()).assign(SimulateExpr::minMaxNormalization(*set, range[0], range[1] - range[0]));
		const std::vector<double> v = values(*set, 0);
		for (size_t k = 0; k < raw.size(); ++k)
			EXPECT_NEAR(v[k], (raw[k] + 3.0) / 10.0, 1e-7);
		// The minimum is exact because lo − lo is 0 before any scaling; the other values need room
		// for float rounding.
		EXPECT_EQ(*std::min_element(v.begin(), v.end()), 0.0);
		EXPECT_NEAR(*std::max_element(v.begin(), v.end()), 1.0, 1e-7);
	}

	TEST_P(SimulateCBCTExpressionsTest, CoverageKeepsOnlyReachedVoxels)
	{
		auto coverage = setOf(PixelType::Float, 4, 1, 1, {0.0, kSimulateCBCTExpressionsTestNaN, 0.25, -1.0});
		auto volume = setOf(PixelType::Float, 4, 1, 1, {5.0, 6.0, 7.0, 8.0});
		place(*coverage);
		place(*volume);
		SharedImage& t = *volume->get(0);
		ImageMath::Array<SharedImage>(&t).assign(SimulateExpr::coverageMask(*coverage->get(0), t));
		// Only 0.25 lies above 0. Its voxel keeps 7 unscaled, so coverage works as a mask and not
		// as a weight.
		EXPECT_EQ(values(*volume, 0), (std::vector<double>{0.0, 0.0, 7.0, 0.0}));
	}

	TEST_P(SimulateCBCTExpressionsTest, MetalShadowJumpsAtOneHalf)
	{
		const double above = 0.5 + 1e-3;
		auto metal = setOf(PixelType::Float, 5, 1, 1, {0.5, 1.0, above, 0.0, kSimulateCBCTExpressionsTestNaN});
		auto projections = setOf(PixelType::Float, 5, 1, 1, {4.0});
		place(*metal);
		place(*projections);
		// Above 0.5 a projection p becomes 2p · (m + 0.5), otherwise it stays. With p = 4, m = 1
		// gives 12 and m = 0.501 gives about 8.008, while m = 0.5 still gives 4.
		ImageMath::Array<SharedImageSet>(projections.get()).assign(SimulateExpr::metalShadow(*projections, *metal));
		const std::vector<double> v = values(*projections, 0);
		EXPECT_EQ(v[0], 4.0);
		EXPECT_NEAR(v[1], 12.0, 1e-6);
		// The image stores 0.501 in single precision, so the expected value starts from the same
		// rounded number.
		EXPECT_NEAR(v[2], 4.0 * 2.0 * (float(above) + 0.5), 1e-5);
		EXPECT_GT(v[2], 8.0);
		EXPECT_EQ(v[3], 4.0);
		EXPECT_EQ(v[4], 4.0);
	}

	TEST_P(SimulateCBCTExpressionsTest, TwoChannelResultFollowsChannelZeroOfTheCondition)
	{
		// Channel 0 of the metal set decides for both channels of the voxel.
		auto metal = setOf(PixelType::Float, 2, 1, 1, {1.0, 0.0, 0.0, 1.0}, 2);
		// Channels of a voxel lie next to each other, so v[0] and v[1] belong to voxel 0, v[2] and
		// v[3] to voxel 1.
		auto projections = setOf(PixelType::Float, 2, 1, 1, {1.0, 2.0, 3.0, 4.0}, 2);
		place(*metal);
		place(*projections);
		ImageMath::Array<SharedImageSet>(projections.get()).assign(SimulateExpr::metalShadow(*projections, *metal));
		const std::vector<double> v = values(*projections, 0);
		// Voxel 0: m0 = 1 → gain on both channels (2p · (m + 0.5)); voxel 1: m0 = 0 → unchanged.
		EXPECT_NEAR(v[0], 1.0 * 2.0 * 1.5, 1e-6);
		EXPECT_NEAR(v[1], 2.0 * 2.0 * 0.5, 1e-6);
		EXPECT_EQ(v[2], 3.0);
		// The metal value of this channel is 1; if each channel decided for itself, the result
		// would be 4 · 2 · 1.5 = 12.
		EXPECT_EQ(v[3], 4.0);
	}

	TEST_P(SimulateCBCTExpressionsTest, EightAndNineSlicesAndIntegerRounding)
	{
		for (int slices : {8, 9})
		{
			SCOPED_TRACE(slices);
			std::vector<double> pattern;
			for (int k = 0; k < 7; ++k)
				pattern.push_back(k - 3.0);
			// Three coverage values against seven volume values: the periods share no factor, so
			// all 21 pairs occur within the 160 or 180 voxels.
			auto coverage = setOf(PixelType::Float, 5, 4, slices, {1.0, 0.0, 2.0});
			auto volume = setOf(PixelType::Float, 5, 4, slices, pattern);
			place(*coverage);
			place(*volume);
			const std::vector<double> g = values(*coverage, 0);
			// Read before the assignment, which overwrites the volume.
			const std::vector<double> t = values(*volume, 0);
			SharedImage& target = *volume->get(0);
			ImageMath::Array<SharedImage>(&target).assign(SimulateExpr::coverageMask(*coverage->get(0), target));
			const std::vector<double> v = values(*volume, 0);
			for (size_t k = 0; k < v.size(); ++k)
				ASSERT_EQ(v[k], g[k] > 0.0 ? t[k] : 0.0) << k;
		}
		// A short result of a normalisation: (v − lo) / d = ±2.5 stores ±3.
		auto shorts = setOf(PixelType::Short, 2, 1, 1, {5, -5});
		place(*shorts);
		ImageMath::Array<SharedImageSet>(shorts.get()).assign(SimulateExpr::minMaxNormalization(*shorts, 0.0, 2.0));
		// Halves are rounded away from zero; truncation or rounding to even would store ±2.
		EXPECT_EQ(values(*shorts, 0), (std::vector<double>{3.0, -3.0}));
	}
}
