#include "PreProcessingTestUtils.h"

#include "ct/processing/preprocessing/FlatFieldCorrection.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"
#include "host/gl/GlReduction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT::PreProcessing;
using namespace Ostrelan::CT::PreProcessingTest;

namespace
{
	std::shared_ptr<SharedImage> floatRow(const std::vector<double>& values)
	{
		return makeFrame(PixelType::Float, int(values.size()), 1, [&](size_t i) { return values[i]; });
	}

	std::vector<double> storedRow(const SharedImageSet& set, int frame = 0)
	{
		std::vector<double> v;
		const SharedImage& image = *set.get(frame);
		for (size_t i = 0; i < image.size(); ++i)
			v.push_back(stored(image, i));
		return v;
	}

	// Must run before the correction. Null calibration images are passed over. The ASSERT macros
	// need a function that returns void, and a failure in them ends this helper but not the test
	// that called it.
	void uploadAll(SharedImageSet& input, SharedImageSet& output, SharedImage* flat, SharedImage* dark)
	{
		ASSERT_TRUE(input.uploadGl());
		ASSERT_TRUE(output.uploadGl());
		if (flat)
		{
			ASSERT_TRUE(flat->syncGl());
		}
		if (dark)
		{
			ASSERT_TRUE(dark->syncGl());
		}
	}
}

TEST(FlatFieldCorrection, DarkAndFlatFieldCorrectionThenStretchGivesTheHandComputedValues)
{
	// D = 100, F = 2100 (J = 2100), airVal 4000: s = 0.525. Raw 1100 gives 1050 from the dark/flat pass,
	// stretched by 65535 / 4000 to 17203; raw 3900 gives 3990, then 65371; raw 3950 reaches F − D (clamped to
	// airVal) and 5000 is above airVal: both end at full scale.
	const std::vector<double> raw = {100, 1100, 3900, 3950, 5000};
	const std::vector<double> expected = {0, 17203, 65371, 65535, 65535};
	for (bool gpu : {false, true})
	{
		SCOPED_TRACE(gpu ? "GPU" : "CPU");
		auto input = row(PixelType::UShort, raw, 2);
		// The fill of 7 is none of the expected results, so a pixel that was not written shows up.
		auto output = row(PixelType::UShort, std::vector<double>(raw.size(), 7.0), 2);
		auto flat = floatRow(std::vector<double>(raw.size(), 2100.0));
		auto dark = floatRow(std::vector<double>(raw.size(), 100.0));
		if (gpu)
			uploadAll(*input, *output, flat.get(), dark.get());
		// Both counters keep running from test to test, so only their increase over the call says
		// something.
		const uint64_t reductions = GL::GlReduction::reductionCount();
		const uint64_t draws = gpuDraws();
		LogRecorder log;
		ASSERT_TRUE(applyFlatFieldCorrection(input.get(), output.get(), flat.get(), dark.get(), 0.0, 4000.0));
		EXPECT_TRUE(log.contains(2, kLogCategory, "Using flat- and darkfield images for flat-field correction."));
		EXPECT_FALSE(log.contains("Using min- and airValue images"));
		EXPECT_EQ(GL::GlReduction::reductionCount(), reductions + (gpu ? 1 : 0)) << "the flat mean is taken on the GPU when F lives there";
		EXPECT_EQ(gpuDraws(), draws + (gpu ? 4 : 0)) << "two passes over two frames";
		for (int k = 0; k < 2; ++k)
			EXPECT_EQ(storedRow(*output, k), expected);
		EXPECT_EQ(storedRow(*input), raw) << "the input is only read";
	}
}

TEST(FlatFieldCorrection, SaturatedPixelsReadAirValueOnlyOnce)
{
	// airVal 65535 = u and minVal 0: no stretch follows. Pixel 3 has a large flat value, so s · (I − D) stays
	// below F − D for the raw 65535 there; it reads airVal, not twice airVal (wrapped to 65534 in 16 bits).
	const std::vector<double> raw = {100, 1100, 2000, 65535};
	const std::vector<double> flatValues = {2100, 2100, 2100, 70000};
	// J is 19075 and s about 0.291. Pixel 1 gives 19075 · 1000 / 2000 = 9537.5 and pixel 2 gives
	// 19075 · 1900 / 2000 = 18121.25. For pixel 3 the formula alone would give about 17857, yet
	// the expected value is airVal, because a raw value at full scale is saturated and carries no
	// measurement.
	const double J = (3 * 2100.0 + 70000.0) / 4.0;
	const double s = J / 65535.0;
	const std::vector<double> expected = {0, std::round(65535.0 * s * 1000.0 / 2000.0), std::round(65535.0 * s * 1900.0 / 2000.0), 65535};
	for (bool gpu : {false, true})
	{
		SCOPED_TRACE(gpu ? "GPU" : "CPU");
		auto input = row(PixelType::UShort, raw);
		auto output = row(PixelType::UShort, std::vector<double>(raw.size(), 0.0));
		auto flat = floatRow(flatValues);
		auto dark = floatRow(std::vector<double>(raw.size(), 100.0));
		if (gpu)
			uploadAll(*input, *output, flat.get(), dark.get());
		ASSERT_TRUE(applyFlatFieldCorrection(input.get(), output.get(), flat.get(), dark.get(), 0.0, 65535.0));
		const std::vector<double> got = storedRow(*output);
		// The tolerance of 1 lets the two paths round 9537.5 either way; the saturated pixel is
		// checked exactly below.
		for (size_t i = 0; i < raw.size(); ++i)
			EXPECT_NEAR(got[i], expected[i], 1.0) << "pixel " << i;
		EXPECT_EQ(got[3], 65535.0);
	}
}

TEST(FlatFieldCorrection, FlatAtOrBelowDarkGivesZeroOrAirValueNeverNaN)
{
	// Pixels 0-2: F = D; pixels 3-5: F < D; pixel 6: a normal pixel. Raw values up to the dark value read 0,
	// above it airVal (4000 on a float output, which has u = 1 and so no stretch; full scale on 16 bits).
	const std::vector<double> raw = {400, 500, 800, 450, 500, 900, 1500};
	const std::vector<double> darkValues = {500, 500, 500, 500, 500, 500, 500};
	const std::vector<double> flatValues = {500, 500, 500, 300, 300, 300, 2500};
	// J is 4900 / 7 = 700, and the flats at or below the dark value count in it too. The normal
	// pixel gives 700 · 1000 / 2000 = 350 on float output and 350 · 65535 / 4000, about 5734, on
	// 16 bits.
	double J = 0.0;
	for (double f : flatValues)
		J += f / double(flatValues.size());
	for (PixelType type : {PixelType::Float, PixelType::UShort})
		for (bool gpu : {false, true})
		{
			SCOPED_TRACE(std::to_string(int(type)) + (gpu ? " GPU" : " CPU"));
			auto input = row(type, raw);
			auto output = row(type, std::vector<double>(raw.size(), 0.0));
			auto flat = floatRow(flatValues);
			auto dark = floatRow(darkValues);
			if (gpu)
				uploadAll(*input, *output, flat.get(), dark.get());
			ASSERT_TRUE(applyFlatFieldCorrection(input.get(), output.get(), flat.get(), dark.get(), 0.0, 4000.0));
			const double air = type == PixelType::Float ? 4000.0 : 65535.0;
			const double normal = J * 1000.0 / 2000.0 * (type == PixelType::Float ? 1.0 : 65535.0 / 4000.0);
			const std::vector<double> expected = {0, 0, air, 0, 0, air, normal};
			for (size_t i = 0; i < raw.size(); ++i)
			{
				const double v = original(*output->get(0), i);
				// Pixel 1 has I = D = F = 500, so the plain formula would divide 0 by 0.
				EXPECT_FALSE(std::isnan(v)) << "pixel " << i;
				EXPECT_NEAR(v, expected[i], type == PixelType::Float ? 1e-3 : 1.0) << "pixel " << i;
			}
		}
}

TEST(FlatFieldCorrection, ValueModeStretchesBetweenMinimumAndAirValue)
{
	const std::vector<double> raw = {50, 100, 600, 1100, 3000};
	for (bool gpu : {false, true})
	{
		SCOPED_TRACE(gpu ? "GPU" : "CPU");
		auto input = row(PixelType::UShort, raw);
		auto output = row(PixelType::UShort, std::vector<double>(raw.size(), 7.0));
		auto flat = floatRow(std::vector<double>(raw.size(), 2100.0));
		// The flat image stays in memory, as this mode does not read it.
		if (gpu)
			uploadAll(*input, *output, nullptr, nullptr);
		LogRecorder log;
		// One calibration image alone does not make the dark/flat mode.
		ASSERT_TRUE(applyFlatFieldCorrection(input.get(), output.get(), flat.get(), nullptr, 100.0, 1100.0));
		EXPECT_TRUE(log.contains(2, kLogCategory, "Using min- and airValue images for flat-field correction."));
		EXPECT_FALSE(log.contains("Using flat- and darkfield"));
		// The range of 1000 from 100 to 1100 maps to 0 to 65535: 600 lies halfway and gives
		// 32767.5, rounded up to 32768. Values outside the range are clamped, 50 to 0 and 3000 to
		// full scale.
		EXPECT_EQ(storedRow(*output), (std::vector<double>{0, 0, 32768, 65535, 65535}));
	}
}

TEST(FlatFieldCorrection, RefusalsWriteNothingAndReportFailure)
{
	const std::vector<double> raw = {100, 1100, 3900};
	auto input = row(PixelType::UShort, raw);
	auto output = row(PixelType::UShort, std::vector<double>(raw.size(), 7.0));
	auto flat = floatRow(std::vector<double>(raw.size(), 2100.0));
	auto dark = floatRow(std::vector<double>(raw.size(), 100.0));
	auto flat16 = makeFrame(PixelType::UShort, 3, 1, [](size_t) { return 2100.0; });
	auto zeroFlat = floatRow(std::vector<double>(raw.size(), 0.0));
	auto smallFlat = floatRow({2100.0, 2100.0});

	struct Case
	{
		const char* name;
		// These pointers do not own the images; the shared pointers above keep them alive while
		// the cases run.
		SharedImage* flat;
		SharedImage* dark;
		double minVal, airVal;
		std::string message;
	};
	// Each case breaks one rule. The air value 0 comes with a minimum of −5, so it is larger than
	// the minimum and is refused for being zero. The air value is checked without calibration
	// images as well. A flat of mean 0 would make s zero and the whole output black.
	const Case cases[] = {
		{"airVal equal to minVal", flat.get(), dark.get(), 100.0, 100.0, "the air value 100 must be finite, non-zero and larger than the minimum value 100"},
		{"airVal below minVal", nullptr, nullptr, 500.0, 100.0, "the air value 100 must be finite, non-zero and larger than the minimum value 500"},
		{"airVal 0", nullptr, nullptr, -5.0, 0.0, "the air value 0 must be finite"},
		{"a 16-bit flat in memory only", flat16.get(), dark.get(), 0.0, 4000.0, "Invalid type for the flat-field image."},
		{"a flat of mean 0", zeroFlat.get(), dark.get(), 0.0, 4000.0, "the mean of the flat-field image (0) is not positive"},
		{"a flat of another size", smallFlat.get(), dark.get(), 0.0, 4000.0, "must have the size and channels of the frames"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		LogRecorder log;
		EXPECT_FALSE(applyFlatFieldCorrection(input.get(), output.get(), c.flat, c.dark, c.minVal, c.airVal));
		EXPECT_TRUE(log.contains(4, kLogCategory, c.message));
		// The cases share one output, so a refused call that wrote to it would make the later
		// cases fail too.
		EXPECT_EQ(storedRow(*output), std::vector<double>(raw.size(), 7.0));
	}
}
