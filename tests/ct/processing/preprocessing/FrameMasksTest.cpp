/*
 * Checks how frame masks are burned into the pixels: excluded elements become full scale, 65535,
 * and the others keep their value. Small 16-bit frames get explicit, cropping or intensity masks,
 * applyMasks runs into a copy or in place, and pixels, masks and log are compared. With a copy,
 * masks that do not depend on pixel values are passed on as the same object, while an intensity
 * mask is applied, then left off the output with a warning. In place the masks stay where they
 * are.
 */
#include "PreProcessingTestUtils.h"

#include "ct/processing/preprocessing/FrameMasks.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/IntensityMask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT::PreProcessing;
using namespace Ostrelan::CT::PreProcessingTest;

namespace
{
	constexpr int kFrameMasksTestW = 4, kFrameMasksTestH = 3;
	const double kFull = 65535.0;

	// Element i of frame k is unique: frame 0 runs from 1000 to 1110 and frame 2 from 3000 to
	// 3110, so mixed-up frames or elements are seen. All values stay far below full scale.
	double rawValue(int k, size_t i) { return 1000.0 * (k + 1) + 10.0 * double(i); }

	std::unique_ptr<SharedImageSet> frames(int n)
	{
		return makeSet(PixelType::UShort, kFrameMasksTestW, kFrameMasksTestH, n, rawValue);
	}

	/// An explicit mask that leaves out element `excluded`.
	std::shared_ptr<ExplicitMask> explicitMask(size_t excluded)
	{
		auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(kFrameMasksTestW, kFrameMasksTestH, 1), uint8_t(1));
		mask->maskImageTyped()->pointer()[excluded] = 0;
		return mask;
	}

	/// Leaves out the first column.
	std::shared_ptr<CroppingMask> croppingMask()
	{
		auto mask = std::make_shared<CroppingMask>(Eigen::Vector3i(kFrameMasksTestW, kFrameMasksTestH, 1));
		mask->setBorder(Eigen::Vector3i(1, 0, 0), Eigen::Vector3i(0, 0, 0));
		return mask;
	}

	/// Keeps the values above the threshold: of frame k the elements with rawValue > threshold.
	std::shared_ptr<IntensityMask> intensityMask(double threshold)
	{
		return std::make_shared<IntensityMask>(PixelType::UShort, float(threshold));
	}

	// Elements that are not excluded must hold their raw value, so this also catches changes
	// outside the mask.
	void expectFrame(const SharedImageSet& set, int k, const std::function<bool(size_t)>& excluded)
	{
		for (size_t i = 0; i < size_t(kFrameMasksTestW * kFrameMasksTestH); ++i)
			EXPECT_EQ(stored(*set.get(k), i), excluded(i) ? kFull : rawValue(k, i)) << "frame " << k << ", element " << i;
	}

	bool none(size_t) { return false; }
}

TEST(FrameMasks, ExcludedPixelsBecomeFullScaleAndPixelIndependentMasksAreShared)
{
	for (bool gpu : {false, true})
	{
		SCOPED_TRACE(gpu ? "GPU" : "CPU");
		auto input = frames(3);
		const auto explicitOne = explicitMask(5);
		const auto cropping = croppingMask();
		input->setMask(explicitOne, 0);
		input->setMask(cropping, 2);
		auto output = input->clone();
		// Clearing the masks of the clone makes sure that those found on the output later were put
		// there by applyMasks.
		for (int k = 0; k < 3; ++k)
			output->setMask(nullptr, k);
		if (gpu)
		{
			ASSERT_TRUE(input->uploadGl());
			ASSERT_TRUE(output->uploadGl());
		}
		LogRecorder log;
		ASSERT_TRUE(applyMasks(input.get(), output.get(), false));
		expectFrame(*output, 0, [](size_t i) { return i == 5; });
		expectFrame(*output, 1, none);
		// The width is 4, so the first column is elements 0, 4 and 8.
		expectFrame(*output, 2, [](size_t i) { return i % kFrameMasksTestW == 0; });
		EXPECT_EQ(output->mask(0), explicitOne) << "the same mask object";
		EXPECT_EQ(output->mask(1), nullptr);
		EXPECT_EQ(output->mask(2), cropping);
		for (int k = 0; k < 3; ++k)
			expectFrame(*input, k, none);
		EXPECT_EQ(log.count(kLogCategory), 0u);
	}
}

TEST(FrameMasks, PixelDependentMaskOnACopyIsAppliedButNotCarried)
{
	const std::string warning =
		"The image's mask requires pixel values which will be different after calibration. Thus the mask is not copied to the output.";
	for (bool gpu : {false, true})
	{
		SCOPED_TRACE(gpu ? "GPU" : "CPU");
		auto input = frames(3);
		// Frame 0 keeps values above 1045 (elements 5 on), frame 2 above 3025 (elements 3 on).
		input->setMask(intensityMask(1045.0), 0);
		// The thresholds lie between two pixel values, so equality does not arise: in frame 0
		// element 4 is 1040 and element 5 is 1050, in frame 2 element 2 is 3020 and element 3 is
		// 3030.
		input->setMask(intensityMask(3025.0), 2);
		auto output = input->clone();
		if (gpu)
		{
			ASSERT_TRUE(input->uploadGl());
			ASSERT_TRUE(output->uploadGl());
		}
		LogRecorder log;
		ASSERT_TRUE(applyMasks(input.get(), output.get(), false));
		expectFrame(*output, 0, [](size_t i) { return i < 5; });
		expectFrame(*output, 1, none);
		expectFrame(*output, 2, [](size_t i) { return i < 3; });
		for (int k = 0; k < 3; ++k)
			EXPECT_EQ(output->mask(k), nullptr) << "frame " << k;
		size_t warnings = 0;
		for (const Log::Record& r : log.records())
			warnings += r.level == 3 && r.category == kLogCategory && r.text == warning ? 1 : 0;
		// One warning for each of the two masked frames and none for frame 1, which has no mask.
		EXPECT_EQ(warnings, 2u);
	}
}

TEST(FrameMasks, InPlaceKeepsTheMasksAndLogsNothing)
{
	auto set = frames(2);
	const auto intensity = intensityMask(1045.0);
	const auto explicitOne = explicitMask(0);
	set->setMask(intensity, 0);
	set->setMask(explicitOne, 1);
	LogRecorder log;
	// Input and output are the same set, so an intensity mask has to be evaluated on the values
	// from before its own excluded pixels are filled.
	ASSERT_TRUE(applyMasks(set.get(), set.get(), true));
	expectFrame(*set, 0, [](size_t i) { return i < 5; });
	expectFrame(*set, 1, [](size_t i) { return i == 0; });
	EXPECT_EQ(set->mask(0), intensity);
	EXPECT_EQ(set->mask(1), explicitOne);
	EXPECT_EQ(log.count(kLogCategory), 0u);
}

TEST(FrameMasks, FramesWithoutMasksAreLeftAlone)
{
	auto input = frames(2);
	auto output = input->clone();
	LogRecorder log;
	// Having no mask counts as success, not as a failure.
	ASSERT_TRUE(applyMasks(input.get(), output.get(), false));
	for (int k = 0; k < 2; ++k)
		expectFrame(*output, k, none);
	EXPECT_EQ(log.count(kLogCategory), 0u);
}
