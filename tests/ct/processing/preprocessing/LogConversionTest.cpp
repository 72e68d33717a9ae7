/*
 * Checks the logarithmic conversion of projection intensities, the value mappings applied
 * afterwards and the range scan that yields the minimum and air values. The tests build tiny
 * frames with known pixels, run one step and compare pixels, descriptors or the returned number
 * with values worked out by hand. The conversion returns λ, its largest logarithm, and the log
 * mapping takes that λ to make stored integers read as line integrals, so conversion comes before
 * mapping. Refusals are checked from both sides: the call reports failure with a message, and the
 * data it was given stays as it was.
 */
#include "PreProcessingTestUtils.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/processing/preprocessing/LogConversion.h"
#include "ct/processing/preprocessing/PreProcessingExpressions.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::PreProcessing;
using namespace Ostrelan::CT::PreProcessingTest;

TEST(LogConversion, SixteenBitsFromZeroClampAtOneStoredStep)
{
	// x = 0: h is the floor 1 and λ = ln 65535. Air (u) gives 0, 0 and 1 give u.
	const double u = 65535.0, lambda = std::log(u);
	const std::vector<double> values = {u, 0, 1, 2, 32768};
	for (bool gpu : {false, true})
	{
		SCOPED_TRACE(gpu ? "GPU" : "CPU");
		auto set = row(PixelType::UShort, values, 2);
		if (gpu)
		{
			ASSERT_TRUE(set->uploadGl());
		}
		// Read after the upload, so that the difference counts just the draws of the conversion:
		// one for each of the two frames on the GPU, none on the CPU.
		const uint64_t draws = gpuDraws();
		LogRecorder log;
		const std::optional<double> got = applyLogConversion(set.get(), set.get(), 0.0);
		ASSERT_TRUE(got);
		EXPECT_DOUBLE_EQ(*got, lambda);
		EXPECT_TRUE(log.contains(2, kLogCategory, "Max logaritmic value: 11.0903"));
		EXPECT_EQ(gpuDraws(), draws + (gpu ? 2 : 0));
		for (int k = 0; k < 2; ++k)
		{
			EXPECT_EQ(stored(*set->get(k), 0), 0.0);
			EXPECT_EQ(stored(*set->get(k), 1), u);
			EXPECT_EQ(stored(*set->get(k), 2), u);
			// With u / λ near 5909, the value 2 lands near 61439 and 32768 near 4096. The
			// tolerance of one stored step leaves room for how the result becomes an integer.
			EXPECT_NEAR(stored(*set->get(k), 3), u / lambda * -std::log(2.0 / u), 1.0);
			EXPECT_NEAR(stored(*set->get(k), 4), u / lambda * -std::log(32768.0 / u), 1.0);
		}
	}
}

TEST(LogConversion, OffsetFromTheMinimumValueRaisesTheFloor)
{
	// minVal 1000, airVal 4000: x = u / 4 = h, λ = ln 4. A flat-field output of 0 sits at the floor (u); a
	// value v maps to y = v · 3/4 + u/4.
	const double u = 65535.0, x = u / 4.0, lambda = std::log(4.0);
	auto set = row(PixelType::UShort, {0, u, 20000});
	LogRecorder log;
	const std::optional<double> got = applyLogConversion(set.get(), set.get(), x);
	ASSERT_TRUE(got);
	EXPECT_NEAR(*got, lambda, 1e-12);
	EXPECT_TRUE(log.contains(2, kLogCategory, "Max logaritmic value: 1.38629"));
	EXPECT_EQ(stored(*set->get(0), 0), u);
	EXPECT_EQ(stored(*set->get(0), 1), 0.0);
	// y is 15000 + 16383.75 = 31383.75, so -ln(y / u) is about 0.736 and the stored result about
	// 34807.
	const double y = 20000.0 * 0.75 + x;
	EXPECT_NEAR(stored(*set->get(0), 2), u / lambda * -std::log(y / u), 1.0);
}

TEST(LogConversion, FloatFramesUseTheSmallestNormalFloatAsFloor)
{
	auto input = row(PixelType::Float, {1.0, 0.5, 0.0});
	// The 9s differ from all expected results, so a pixel the conversion failed to write would
	// show up.
	auto output = row(PixelType::Float, {9.0, 9.0, 9.0});
	LogRecorder log;
	const std::optional<double> got = applyLogConversion(input.get(), output.get(), 0.0);
	ASSERT_TRUE(got);
	EXPECT_DOUBLE_EQ(*got, -std::log(double(FLT_MIN)));
	EXPECT_TRUE(log.contains(2, kLogCategory, "Max logaritmic value: 87.3365"));
	EXPECT_FLOAT_EQ(float(original(*output->get(0), 0)), 0.f);
	// Float output is normalised by λ to 0 … 1: 0.5 gives ln 2 / 87.3365, about 0.0079, and 0 is
	// raised to the floor and gives exactly 1.
	EXPECT_FLOAT_EQ(float(original(*output->get(0), 1)), float(std::log(2.0) / *got));
	EXPECT_FLOAT_EQ(float(original(*output->get(0), 2)), 1.f);
}

TEST(LogConversion, RefusesBoundsWithoutPositiveFiniteLogarithm)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// An offset equal to the full range makes λ = ln 1 = 0, which cannot be divided by; a larger
	// one makes it negative, and the last two are not finite.
	for (double offset : {65535.0, 70000.0, nan, std::numeric_limits<double>::infinity()})
	{
		SCOPED_TRACE(offset);
		auto set = row(PixelType::UShort, {100, 200});
		LogRecorder log;
		EXPECT_FALSE(applyLogConversion(set.get(), set.get(), offset));
		EXPECT_TRUE(log.contains(4, kLogCategory, "Cannot convert to line integrals"));
		EXPECT_FALSE(log.contains("Max logaritmic value"));
		EXPECT_EQ(stored(*set->get(0), 0), 100.0);
		EXPECT_EQ(stored(*set->get(0), 1), 200.0);
	}
}

TEST(ValueMapping, LogMappingScalesSelectedFramesAndResetsI0Once)
{
	auto set = row(PixelType::UShort, {1, 2}, 3);
	set->setSelection(Selection({0, 2}));
	auto* metadata = set->components().add(std::make_unique<ConeBeamMetadata>());
	// Set before the signal is connected, so this change is not counted.
	metadata->setI0(5.0);
	int changes = 0;
	metadata->p_i0.signalValueChanged.connect(nullptr, [&] { ++changes; });

	const double lambda = std::log(65535.0);
	ASSERT_TRUE(applyLogValueMapping(*set, lambda));
	for (int k : {0, 2})
	{
		EXPECT_EQ(set->get(k)->descriptor().shift, 0.0);
		EXPECT_DOUBLE_EQ(set->get(k)->descriptor().scale, 65535.0 / lambda);
		EXPECT_NEAR(original(*set->get(k), 1), 2.0 * lambda / 65535.0, 1e-15) << "original values are line integrals";
	}
	EXPECT_EQ(set->get(1)->descriptor().scale, 1.0) << "an unselected frame keeps its mapping";
	EXPECT_EQ(metadata->i0(), 0.0);
	// Two frames are selected, yet i0 is reset once for the whole set.
	EXPECT_EQ(changes, 1);
	ASSERT_TRUE(applyLogValueMapping(*set, lambda));
	EXPECT_EQ(changes, 1) << "i0 was already 0";
}

TEST(ValueMapping, LinearMappingWithoutLogConversionKeepsI0)
{
	auto set = row(PixelType::UShort, {1, 2}, 2);
	auto* metadata = set->components().add(std::make_unique<ConeBeamMetadata>());
	metadata->setI0(5.0);
	ASSERT_TRUE(applyLinearValueMapping(*set, 0.0, 0.0, 1000.0));
	for (int k = 0; k < 2; ++k)
	{
		EXPECT_EQ(set->get(k)->descriptor().shift, 0.0);
		// The scale is the reciprocal of the span between the last two arguments, 1 / (1000 - 0).
		EXPECT_DOUBLE_EQ(set->get(k)->descriptor().scale, 0.001);
	}
	EXPECT_EQ(metadata->i0(), 5.0);

	LogRecorder log;
	// Equal bounds leave a span of 0 with no reciprocal; the earlier scale must survive.
	EXPECT_FALSE(applyLinearValueMapping(*set, 0.0, 1000.0, 1000.0));
	EXPECT_TRUE(log.contains(4, kLogCategory, "Cannot set the value mapping"));
	EXPECT_DOUBLE_EQ(set->get(0)->descriptor().scale, 0.001);
}

TEST(ImageRange, OverallRangeNamesTheFirstFrameOfEachExtreme)
{
	const double minima[] = {5, 3, 3};
	const double maxima[] = {10, 30, 20};
	auto set = makeSet(PixelType::Float, 2, 2, 3, [&](int k, size_t i) { return i == 0 ? minima[k] : (i == 3 ? maxima[k] : 7.0); });
	// Selecting only the first frame (range 5 … 10) must not narrow the result, which covers the
	// whole set.
	set->setSelection(Selection({0}));
	double minVal = 0.0, airVal = 0.0;
	LogRecorder log;
	ASSERT_TRUE(applyImageRange(*set, minVal, airVal));
	EXPECT_EQ(minVal, 3.0);
	EXPECT_EQ(airVal, 30.0);
	// One line that says what the figures are: a console prints a message's second line bare.
	EXPECT_TRUE(log.contains(2, kLogCategory,
		"Value range of the input projections over all frames: lowest 3 (frame 2), highest 30 (frame 2); used as the minimum and "
		"the air value of the conversion"));
	for (const Log::Record& record : log.records())
		EXPECT_EQ(record.text.find('\n'), std::string::npos) << record.text;

	// New pixels in a frame (written through the engine) and a new value mapping are seen at once.
	ASSERT_TRUE(evaluateInto(*set->get(2), ImageMath::Scalar<double>(-4.0)));
	ASSERT_TRUE(applyImageRange(*set, minVal, airVal));
	EXPECT_EQ(minVal, -4.0);
	EXPECT_EQ(airVal, 30.0);
	// Original values are stored values divided by the scale, so the first frame's maximum of 10
	// becomes 10 / 0.1 = 100 and overtakes 30.
	set->get(0)->setScale(0.1);
	ASSERT_TRUE(applyImageRange(*set, minVal, airVal));
	EXPECT_EQ(airVal, 100.0);
	EXPECT_TRUE(log.contains("lowest -4 (frame 3), highest 100 (frame 1)"));
}

TEST(ImageRange, EmptySetIsRefusedAndLeavesTheValues)
{
	SharedImageSet empty;
	double minVal = 1.0, airVal = 2.0;
	LogRecorder log;
	EXPECT_FALSE(applyImageRange(empty, minVal, airVal));
	EXPECT_TRUE(log.contains(4, kLogCategory, "The image range cannot be used"));
	EXPECT_EQ(minVal, 1.0);
	EXPECT_EQ(airVal, 2.0);
}
