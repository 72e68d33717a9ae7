/*
 * Checks the evaluation that turns distances and labels into synthetic CT values, on the CPU and
 * on the GPU. A target image goes in holding distances and comes out holding values, because the
 * call overwrites it in place; a separate label image picks the inside or the outside formula. The
 * tests build small images from plain lists, run the call, read the target back as doubles and
 * compare it with the same formula computed in double. The final test feeds the CPU path operands
 * it must refuse.
 */
#include "ct/simulation/SyntheticCTExpressions.h"

#include "host/imagemath/GlEvaluation.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace SyntheticCTExpressionsTest
{
	namespace
	{
		// The list is repeated until the image is full, so one value makes a constant image. It
		// must not be empty, since its size is the divisor of the index.
		template <typename T>
		std::shared_ptr<SharedImage> image(int w, int h, int d, int c, const std::vector<double>& values)
		{
			auto img = TypedImage<T>::create(w, h, d, c);
			for (size_t i = 0; i < img->size(); ++i)
				(*img)[i] = T(values[i % values.size()]);
			return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img)));
		}

		template <typename T>
		std::vector<double> values(const SharedImage& s)
		{
			// A pixel type other than T makes the cast null and the result empty, so a wrong type
			// shows up as a size mismatch in the caller instead of a null access.
			const auto* typed = dynamic_cast<const TypedImage<T>*>(s.mem());
			std::vector<double> out;
			for (size_t i = 0; typed && i < typed->size(); ++i)
				out.push_back(double((*typed)[i]));
			return out;
		}

		/// The synthetic value with the default coefficients, computed here in double.
		double reference(double label, double d)
		{
			// The two branches do not meet at the surface: at distance 0 the inside gives 1.0 and
			// the outside 1 + 0.2 = 1.2. For label 0 and distance 0.1 the sum is exp(-1) + 0.2 *
			// exp(-0.02) = 0.36788 + 0.19604 = 0.56392.
			return label > 0.0 ? std::exp(-0.5 * d) : std::exp(-10.0 * d) + 0.2 * std::exp(-0.2 * d);
		}
	}

	// The worked figures with the default coefficients; an inside distance below 0 is not clamped, and every
	// label from 1 up takes the inside formula.
	TEST(SyntheticCTExpressions, DefaultCoefficientsOnTheCpuAndTheGpu)
	{
		struct Case
		{
			double label, distance, figure;
		};
		const std::vector<Case> cases = {
			{1, 0.0, 1.0},		   {1, 2.0, 0.36788},		{0, 0.0, 1.2},		   {0, 0.1, 0.56391919}, {0, 0.5, 0.18770543},
			{0, 1.0, 0.16379},	   {0, 10.0, 0.027067},		{1, -2.0, 2.7182817}, {255, 1.0, 0.60653066}, {17, 4.0, 0.13533528},
		};
		std::vector<double> labels, distances;
		for (const Case& c : cases)
		{
			labels.push_back(c.label);
			distances.push_back(c.distance);
		}
		const int n = int(cases.size());
		for (bool gpu : {false, true})
		{
			// Both sets are built anew in each pass, because the call replaces the distances in
			// the target with values.
			SharedImageSet labelSet(image<uint8_t>(n, 1, 1, 1, labels));
			SharedImageSet target(image<float>(n, 1, 1, 1, distances));
			const auto before = ImageMath::internal::assignGlCounts();
			ASSERT_TRUE(SyntheticCTExpressions::assignSyntheticValues(labelSet, target, {}, gpu));
			// The render counter must rise by one on the GPU pass and stay put on the CPU pass;
			// otherwise a GPU request answered by the CPU would go unnoticed.
			EXPECT_EQ(ImageMath::internal::assignGlCounts().rendered, before.rendered + (gpu ? 1 : 0));
			const std::vector<double> out = values<float>(*target.get(0));
			ASSERT_EQ(out.size(), cases.size());
			for (size_t i = 0; i < cases.size(); ++i)
			{
				const double ref = reference(cases[i].label, cases[i].distance);
				// The tolerance is relative, as the values run from 0.027 to 2.7. On the CPU 1e-7
				// leaves little more than the rounding to float, which is up to about 6e-8; the
				// GPU gets twenty times that.
				EXPECT_NEAR(out[i], ref, (gpu ? 2e-6 : 1e-7) * ref) << gpu << " " << i;
				// The listed figures are rounded, some to five digits, hence the wider absolute
				// tolerance.
				EXPECT_NEAR(out[i], cases[i].figure, 1e-5) << gpu << " " << i;
			}
		}
	}

	TEST(SyntheticCTExpressions, OtherCoefficientsAndAThreeChannelTargetReadingLabelChannelZero)
	{
		SyntheticCTExpressions::Coefficients c;
		c.insideDecay = 0.25;
		c.firstOutsideDecay = 2.0;
		c.firstOutsideAmplitude = 3.0;
		c.secondOutsideDecay = 0.5;
		c.secondOutsideAmplitude = 0.7;
		for (bool gpu : {false, true})
		{
			SharedImageSet labelSet(image<uint8_t>(2, 1, 1, 1, {1, 0}));
			// Channels lie next to each other within a voxel, so the first three distances belong
			// to the voxel labelled 1 and the last three to the one labelled 0. The single label
			// channel serves all three: the first value is exp(-0.125) = 0.8825, the fourth 3 *
			// exp(-0.5) + 0.7 * exp(-0.125) = 2.437.
			SharedImageSet target(image<float>(2, 1, 1, 3, {0.5, 1.0, 2.0, 0.25, 0.75, 3.0}));
			ASSERT_TRUE(SyntheticCTExpressions::assignSyntheticValues(labelSet, target, c, gpu));
			const std::vector<double> out = values<float>(*target.get(0));
			const std::vector<double> expected = {std::exp(-0.25 * 0.5), std::exp(-0.25 * 1.0), std::exp(-0.25 * 2.0),
				3.0 * std::exp(-2.0 * 0.25) + 0.7 * std::exp(-0.5 * 0.25), 3.0 * std::exp(-2.0 * 0.75) + 0.7 * std::exp(-0.5 * 0.75),
				3.0 * std::exp(-2.0 * 3.0) + 0.7 * std::exp(-0.5 * 3.0)};
			ASSERT_EQ(out.size(), expected.size());
			for (size_t i = 0; i < out.size(); ++i)
				EXPECT_NEAR(out[i], expected[i], 2e-6 * expected[i]) << gpu << " " << i;
		}
	}

	// Eight slices run on one thread, nine are shared among OpenMP threads: the values are the same.
	TEST(SyntheticCTExpressions, EightAndNineSlicesGiveTheSameValues)
	{
		std::vector<std::vector<double>> results;
		for (int slices : {8, 9})
		{
			const int n = 5 * 4 * slices;
			std::vector<double> labels, distances;
			for (int i = 0; i < n; ++i)
			{
				labels.push_back(i % 3 == 0 ? 1 : 0);
				// Label and distance depend on the voxel index alone, so the first 160 voxels of
				// the nine-slice volume have the same input as the whole eight-slice one.
				distances.push_back(0.1 * (i % 40));
			}
			SharedImageSet labelSet(image<uint8_t>(5, 4, slices, 1, labels));
			SharedImageSet target(image<float>(5, 4, slices, 1, distances));
			ASSERT_TRUE(SyntheticCTExpressions::assignSyntheticValues(labelSet, target, {}, false));
			results.push_back(values<float>(*target.get(0)));
			for (int i = 0; i < n; ++i)
				EXPECT_NEAR(results.back()[size_t(i)], reference(labels[size_t(i)], distances[size_t(i)]), 1e-6) << slices << " " << i;
		}
		// Compared exactly, without a tolerance: sharing the slices among threads must not change
		// a single bit.
		EXPECT_EQ(std::vector<double>(results[1].begin(), results[1].begin() + long(results[0].size())), results[0]);
	}

	TEST(SyntheticCTExpressions, UnselectedFramesKeepTheirDistances)
	{
		for (bool gpu : {false, true})
		{
			SharedImageSet labelSet(image<uint8_t>(3, 1, 1, 1, {1, 0, 1}));
			SharedImageSet target;
			target.add(image<float>(3, 1, 1, 1, {1.0, 2.0, 3.0}));
			target.add(image<float>(3, 1, 1, 1, {4.0, 5.0, 6.0}));
			// Only the second frame is selected. The label set has a single frame, which must
			// serve target frame 1 as well.
			target.setSelection(Selection(std::vector<int>{1}));
			ASSERT_TRUE(SyntheticCTExpressions::assignSyntheticValues(labelSet, target, {}, gpu));
			EXPECT_EQ(values<float>(*target.get(0)), (std::vector<double>{1.0, 2.0, 3.0}));
			const std::vector<double> written = values<float>(*target.get(1));
			ASSERT_EQ(written.size(), 3u);
			EXPECT_NEAR(written[0], reference(1, 4.0), 1e-6);
			EXPECT_NEAR(written[1], reference(0, 5.0), 1e-6);
			EXPECT_NEAR(written[2], reference(1, 6.0), 1e-6);
		}
	}

	// Operands the CPU loop cannot read are refused before any voxel is written.
	TEST(SyntheticCTExpressions, CpuRefusesLabelsOrTargetsOfTheWrongTypeOrSize)
	{
		SharedImageSet floatLabels(image<float>(4, 2, 1, 1, {1.0}));
		SharedImageSet byteLabels(image<uint8_t>(4, 2, 1, 1, {1}));
		SharedImageSet smallLabels(image<uint8_t>(3, 2, 1, 1, {1}));
		SharedImageSet floatTarget(image<float>(4, 2, 1, 1, {0.5}));
		SharedImageSet shortTarget(image<uint16_t>(4, 2, 1, 1, {7}));
		// Each of the three calls has one thing wrong: the label type, the label size (3 x 2
		// against 4 x 2), then the target type. The rest fits, so a refusal can only come from
		// that one check.
		EXPECT_FALSE(SyntheticCTExpressions::assignSyntheticValues(floatLabels, floatTarget, {}, false));
		EXPECT_FALSE(SyntheticCTExpressions::assignSyntheticValues(smallLabels, floatTarget, {}, false));
		EXPECT_FALSE(SyntheticCTExpressions::assignSyntheticValues(byteLabels, shortTarget, {}, false));
		// The float target went through two refused calls, so this one comparison covers both. 0.5
		// and 7 are exact in their pixel types, which allows a test for equality.
		EXPECT_EQ(values<float>(*floatTarget.get(0)), std::vector<double>(8, 0.5));
		EXPECT_EQ(values<uint16_t>(*shortTarget.get(0)), std::vector<double>(8, 7.0));
	}
}
