#include "PreProcessingTestUtils.h"

#include "ct/processing/preprocessing/GainCorrection.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT::PreProcessing;
using namespace Ostrelan::CT::PreProcessingTest;

namespace
{
	constexpr int kGainCorrectionTestSide = 8;

	/// Frames whose pixels vary around the given means (the variation sums to 0 over each frame).
	std::unique_ptr<SharedImageSet> framesWithMeans(PixelType type, const std::vector<double>& means)
	{
		return makeSet(type, kGainCorrectionTestSide, kGainCorrectionTestSide, int(means.size()), [&](int k, size_t i) { return means[size_t(k)] + 4.0 * (double(i % 4) - 1.5); });
	}

	/// The mean of a frame in original units, by a plain loop.
	double meanOf(const SharedImage& frame)
	{
		double sum = 0.0;
		for (size_t i = 0; i < frame.size(); ++i)
			sum += original(frame, i);
		return sum / double(frame.size());
	}

	std::vector<double> valuesOf(const SharedImage& frame)
	{
		std::vector<double> v;
		for (size_t i = 0; i < frame.size(); ++i)
			v.push_back(stored(frame, i));
		return v;
	}
}

TEST(GainCorrection, InliersMeetTheCentreOfTheLineAndTheOutlierFollowsTheSameRule)
{
	// Means 100 + 10 k except frame 4 (300, far beyond the threshold; distances are measured across the line
	// in the (position, mean) plane): the line is 100 + 10 x, its centre value at x = 3 is 130. Frame k is scaled by 130 / (100 + 10 k), the outlier too.
	const std::vector<double> means = {100, 110, 120, 130, 300, 150, 160};
	for (PixelType type : {PixelType::Float, PixelType::UShort})
		for (bool gpu : {false, true})
		{
			SCOPED_TRACE(std::to_string(int(type)) + (gpu ? " GPU" : " CPU"));
			auto set = framesWithMeans(type, means);
			if (gpu)
			{
				ASSERT_TRUE(set->uploadGl());
			}
			const auto before = ImageMath::internal::assignGlCounts();
			ASSERT_TRUE(applyGainCorrection(set.get(), set.get(), true, 1.0));
			const auto after = ImageMath::internal::assignGlCounts();
			EXPECT_EQ(after.reductions - before.reductions, gpu ? means.size() : 0u) << "frame means on the GPU";
			EXPECT_EQ(after.rendered - before.rendered, gpu ? means.size() : 0u) << "scaling on the GPU";
			const double tolerance = type == PixelType::Float ? 1e-3 : 0.5;
			for (size_t k = 0; k < means.size(); ++k)
			{
				const double expected = k == 4 ? 300.0 * 130.0 / 140.0 : 130.0;
				EXPECT_NEAR(meanOf(*set->get(int(k))), expected, tolerance) << "frame " << k;
			}
		}
}

TEST(GainCorrection, EqualMeansLeaveFramesBitIdentical)
{
	// Different patterns of values 47 … 53, the last pixel of each frame setting its mean to exactly 50.
	auto set = makeSet(PixelType::Float, kGainCorrectionTestSide, kGainCorrectionTestSide, 4, [](int k, size_t i) { return 47.0 + double((i * (size_t(k) + 3)) % 7); });
	for (int k = 0; k < 4; ++k)
	{
		auto& frame = dynamic_cast<TypedImage<float>&>(*set->get(k)->sharedMem());
		double sum = 0.0;
		for (size_t i = 0; i + 1 < frame.size(); ++i)
			sum += frame[i];
		frame[frame.size() - 1] = float(50.0 * double(frame.size()) - sum);
		set->get(k)->setDirtyMem();
	}
	std::vector<std::vector<double>> before;
	for (int k = 0; k < 4; ++k)
		before.push_back(valuesOf(*set->get(k)));
	ASSERT_TRUE(applyGainCorrection(set.get(), set.get(), true, 1.0));
	for (int k = 0; k < 4; ++k)
		EXPECT_EQ(valuesOf(*set->get(k)), before[size_t(k)]) << "frame " << k;
}

TEST(GainCorrection, OnlySelectedFramesAreMeasuredAndScaledAtTheirPositions)
{
	// Frames 2, 5 and 7 of ten, means 100, 200, 300: positions 0, 1, 2, centre 1, so all end at 200. The
	// unselected frames (mean 1000) would bend the line if they were measured.
	std::vector<double> means(10, 1000.0);
	means[2] = 100.0;
	means[5] = 200.0;
	means[7] = 300.0;
	auto set = framesWithMeans(PixelType::Float, means);
	set->setSelection(Selection({2, 5, 7}));
	ASSERT_TRUE(applyGainCorrection(set.get(), set.get(), true, 1.0));
	for (int k = 0; k < 10; ++k)
		EXPECT_NEAR(meanOf(*set->get(k)), (k == 2 || k == 5 || k == 7) ? 200.0 : 1000.0, 1e-3) << "frame " << k;
}

TEST(GainCorrection, CopyAndInPlaceMeasureTheCorrectedFrames)
{
	// The raw input drifts, the corrected frames do not: the factors come from the corrected frames, so the
	// copy keeps its values and equals the in-place result; the raw input is not touched.
	auto raw = framesWithMeans(PixelType::Float, {100, 150, 200, 250});
	auto corrected = framesWithMeans(PixelType::Float, {60, 64, 68, 72});
	auto inPlace = corrected->clone();
	ASSERT_TRUE(applyGainCorrection(raw.get(), corrected.get(), false, 1.0));
	ASSERT_TRUE(applyGainCorrection(inPlace.get(), inPlace.get(), true, 1.0));
	for (int k = 0; k < 4; ++k)
	{
		EXPECT_EQ(valuesOf(*corrected->get(k)), valuesOf(*inPlace->get(k))) << "frame " << k;
		EXPECT_NEAR(meanOf(*corrected->get(k)), 66.0, 1e-3) << "frame " << k;
		EXPECT_NEAR(meanOf(*raw->get(k)), 100.0 + 50.0 * k, 1e-9) << "frame " << k;
	}
}

TEST(GainCorrection, NonPositiveFittedMeanStopsBeforeAnyFrameIsScaled)
{
	auto set = framesWithMeans(PixelType::Float, {10, 4, -2});
	std::vector<std::vector<double>> before;
	for (int k = 0; k < 3; ++k)
		before.push_back(valuesOf(*set->get(k)));
	LogRecorder log;
	EXPECT_FALSE(applyGainCorrection(set.get(), set.get(), true, 1.0));
	EXPECT_TRUE(log.contains(4, kLogCategory, "the fitted mean at frame position 2"));
	for (int k = 0; k < 3; ++k)
		EXPECT_EQ(valuesOf(*set->get(k)), before[size_t(k)]) << "frame " << k;
}
