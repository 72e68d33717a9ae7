/*
 * Evaluates the pixel expressions for volume shift, label indicator, projected mask and intensity,
 * and the minimum and maximum of a set, on the CPU and on the GPU. Each test fills its sets in
 * memory with setOf, lets place upload them when the GPU variant runs, assigns an expression to
 * the target set and compares the pixels read back by values. Pixels and scales are set before
 * place is called, so both variants start from the same data.
 */
#include "SimulationItemUtils.h"

#include "ct/ml/simulation/ConeBeamSimulationExpressions.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/lib/Selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::MlSimulationTest;

namespace ConeBeamSimulationExpressionsTest
{
	namespace ConeBeamExpr = Ostrelan::CT::ConeBeamSimulationExpressions;

	namespace
	{
		constexpr double kConeBeamSimulationExpressionsTestNaN = std::numeric_limits<double>::quiet_NaN();
		// The largest finite double, which is the minimum reported for a set without any
		// comparable value.
		constexpr double kLargest = 1.7976931348623157e308;

		/// A set of frames of w × h × d pixels of the type, filled in storage order with the values (repeated).
		std::unique_ptr<SharedImageSet> setOf(PixelType type, int w, int h, int d, const std::vector<double>& v, int frames = 1)
		{
			auto set = std::make_unique<SharedImageSet>();
			for (int f = 0; f < frames; ++f)
			{
				auto image = MemImage::create(ImageDescriptor(type, w, h, d, 1));
				for (size_t k = 0; k < image->descriptor().size(); ++k)
				{
					// The list repeats over the whole frame and starts again in each frame: {5,
					// -5, 0, 14} fills 8 pixels twice over. It must not be empty, since its size
					// is the divisor.
					const double value = v[k % v.size()];
					switch (type)
					{
					case PixelType::UByte: static_cast<unsigned char*>(image->data())[k] = (unsigned char)value; break;
					case PixelType::Short: static_cast<short*>(image->data())[k] = (short)value; break;
					default: static_cast<float*>(image->data())[k] = float(value); break;
					}
				}
				set->add(std::move(image));
			}
			return set;
		}

		/// Both evaluation roads: the CPU (frames in memory only) and the GPU (frames uploaded).
		class ConeBeamSimulationExpressionsTest : public ::testing::TestWithParam<bool>
		{
		protected:
			void SetUp() override { PluginTest::ensurePlugin(); }
			void place(SharedImageSet& set) const
			{
				if (GetParam())
				{
					// A failed ASSERT leaves only this helper; the calling test carries on, with
					// the failure recorded.
					ASSERT_TRUE(set.uploadGl());
				}
			}
		};
	}

	INSTANTIATE_TEST_SUITE_P(Roads, ConeBeamSimulationExpressionsTest, ::testing::Values(false, true),
		[](const auto& info) { return info.param ? "Gpu" : "Cpu"; });

	TEST_P(ConeBeamSimulationExpressionsTest, ShiftIntoShortRoundsHalvesAwayFromZero)
	{
		// Stored 5, -5, 0, 14 with a scale of 2 are 2.5, -2.5, 0 and 7 (the CPU reads the operand as the
		// target's pixel type, so both are short).
		auto volume = setOf(PixelType::Short, 4, 2, 1, {5, -5, 0, 14});
		volume->get(0)->setScale(2.0);
		auto target = setOf(PixelType::Short, 4, 2, 1, {0});
		place(*volume);
		place(*target);
		ImageMath::Array<SharedImageSet>(target.get()).assign(ConeBeamExpr::shiftedVolume(*volume, 0.0));
		const std::vector<double> v = values(*target, 0);
		// 2.5 becomes 3 and -2.5 becomes -3. Truncation or rounding halves to even would give 2
		// and -2.
		EXPECT_EQ(v, (std::vector<double>{3, -3, 0, 7, 3, -3, 0, 7}));
	}

	TEST_P(ConeBeamSimulationExpressionsTest, LabelIndicatorComparesOriginalValues)
	{
		// Stored 2, 3, 4 with a scale of 2 are the labels 1, 1.5 and 2.
		auto labels = setOf(PixelType::UByte, 3, 1, 2, {2, 3, 4});
		labels->get(0)->setScale(2.0);
		// Filled with 9, which no indicator yields, so a pixel left unwritten shows up in the
		// comparison.
		auto target = setOf(PixelType::UByte, 3, 1, 2, {9});
		place(*labels);
		place(*target);
		// The stored 2 is label 1 after division by the scale; comparing stored values would find
		// no 1 at all. The 1.5 in the middle belongs to neither label and is 0 in both results.
		ImageMath::Array<SharedImageSet>(target.get()).assign(ConeBeamExpr::labelIndicator(*labels, 1));
		EXPECT_EQ(values(*target, 0), (std::vector<double>{1, 0, 0, 1, 0, 0}));
		ImageMath::Array<SharedImageSet>(target.get()).assign(ConeBeamExpr::labelIndicator(*labels, 2));
		EXPECT_EQ(values(*target, 0), (std::vector<double>{0, 0, 1, 0, 0, 1}));

		// NaN equals no label. 1 + 1e-6 stays distinct from 1 as a float, whose step there is
		// about 1.2e-7, so the comparison may not have a tolerance that wide.
		auto floats = setOf(PixelType::Float, 3, 1, 2, {kConeBeamSimulationExpressionsTestNaN, 1.0, 1.0 + 1e-6});
		auto floatTarget = setOf(PixelType::Float, 3, 1, 2, {9});
		place(*floats);
		place(*floatTarget);
		ImageMath::Array<SharedImageSet>(floatTarget.get()).assign(ConeBeamExpr::labelIndicator(*floats, 1));
		EXPECT_EQ(values(*floatTarget, 0), (std::vector<double>{0, 1, 0, 0, 1, 0}));
	}

	TEST_P(ConeBeamSimulationExpressionsTest, ProjectedMaskIsOneForPositiveValuesOnly)
	{
		// Both zeros and NaN fail a test for greater than 0 and give 0, while 1e-6 already counts.
		// Written as "not less than or equal to 0", the test would let NaN through as 1.
		auto projections = setOf(PixelType::Float, 6, 1, 2, {0.0, -0.0, -1.0, 1e-6, 5.0, kConeBeamSimulationExpressionsTestNaN});
		auto mask = setOf(PixelType::UByte, 6, 1, 2, {7});
		place(*projections);
		place(*mask);
		ImageMath::Array<SharedImageSet>(mask.get()).assign(ConeBeamExpr::projectedLabelMask(*projections));
		EXPECT_EQ(values(*mask, 0), (std::vector<double>{0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0}));
	}

	TEST_P(ConeBeamSimulationExpressionsTest, IntensityInPlaceAlsoForHalfFloat)
	{
		for (PixelType type : {PixelType::Float, PixelType::HFloat})
		{
			SCOPED_TRACE(int(type));
			auto projections = setOf(type, 3, 2, 1, {0.0, 1.0, 2.0});
			place(*projections);
			// Source and target are the same set, which works because each result depends on its
			// own pixel alone.
			ImageMath::Array<SharedImageSet>(projections.get()).assign(ConeBeamExpr::projectionIntensity(*projections, 2.0));
			const std::vector<double> v = values(*projections, 0);
			// Half floats on the GPU carry 11 significant bits, a step of about 5e-4 just below 1,
			// hence the wider tolerance there.
			const double tol = type == PixelType::HFloat && GetParam() ? 1e-3 : 1e-6;
			for (size_t k = 0; k < v.size(); ++k)
				EXPECT_NEAR(v[k], std::exp(-double(k % 3) / 2.0), tol) << k;
		}
	}

	TEST_P(ConeBeamSimulationExpressionsTest, SlicesAndSelection)
	{
		// 8 slices run on one thread, 9 in parallel: the values are the same as a plain loop's.
		for (int slices : {8, 9})
		{
			SCOPED_TRACE(slices);
			std::vector<double> in;
			// Quarter steps from -3.0 up to 10.25 at most are exact in float, so the sums can be
			// compared without a tolerance.
			for (int k = 0; k < 3 * 2 * slices; ++k)
				in.push_back(0.25 * k - 3.0);
			auto volume = setOf(PixelType::Float, 3, 2, slices, in);
			auto target = setOf(PixelType::Float, 3, 2, slices, {0});
			place(*volume);
			place(*target);
			// The second argument is subtracted, so -3.0 raises each value by 3.
			ImageMath::Array<SharedImageSet>(target.get()).assign(ConeBeamExpr::shiftedVolume(*volume, -3.0));
			const std::vector<double> v = values(*target, 0);
			for (size_t k = 0; k < v.size(); ++k)
				ASSERT_EQ(v[k], in[k] + 3.0) << k;
		}

		// Frames outside the target's selection stay as they were.
		auto volume = setOf(PixelType::Float, 2, 2, 1, {1.0, 2.0}, 2);
		auto target = setOf(PixelType::Float, 2, 2, 1, {7.0}, 2);
		// Only frame 1 is selected: its 1 and 2 become 0 and 1, while frame 0 keeps the 7 it was
		// filled with.
		target->setSelection(Selection(std::vector<int>{1}));
		place(*volume);
		place(*target);
		ImageMath::Array<SharedImageSet>(target.get()).assign(ConeBeamExpr::shiftedVolume(*volume, 1.0));
		EXPECT_EQ(values(*target, 0), (std::vector<double>{7, 7, 7, 7}));
		EXPECT_EQ(values(*target, 1), (std::vector<double>{0, 1, 0, 1}));
	}

	TEST_P(ConeBeamSimulationExpressionsTest, SetMinimumAndMaximum)
	{
		auto two = setOf(PixelType::Float, 3, 2, 1, {4.0, -2.5, kConeBeamSimulationExpressionsTestNaN}, 2);
		two->get(1)->mem()->data();
		// Puts the maximum into the second frame only, so a search that stops after the first
		// would report 4. The NaN pixels must be passed over.
		static_cast<float*>(two->get(1)->mem()->data())[0] = 11.0f;
		place(*two);
		EXPECT_EQ(ConeBeamExpr::setMinimum(*two), -2.5);
		EXPECT_EQ(ConeBeamExpr::setMaximum(*two), 11.0);

		auto nan = setOf(PixelType::Float, 3, 2, 1, {kConeBeamSimulationExpressionsTestNaN});
		place(*nan);
		// With nothing but NaN the minimum exceeds the maximum, which tells a caller that no value
		// was found.
		EXPECT_EQ(ConeBeamExpr::setMinimum(*nan), kLargest);
		EXPECT_EQ(ConeBeamExpr::setMaximum(*nan), -kLargest);

		// One-dimensional frames take the thread-pool road, with the same results.
		auto line = setOf(PixelType::Float, 6, 1, 1, {3.0, -7.0, kConeBeamSimulationExpressionsTestNaN, 12.5, 0.0, 1.0}, 3);
		place(*line);
		EXPECT_EQ(ConeBeamExpr::setMinimum(*line), -7.0);
		EXPECT_EQ(ConeBeamExpr::setMaximum(*line), 12.5);
	}
}
