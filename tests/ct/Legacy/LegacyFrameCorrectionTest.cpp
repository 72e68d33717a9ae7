#include "ct/Legacy/LegacyFrameCorrection.h"
#include "host/core/Log.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace LegacyFrameCorrectionTest
{
	namespace
	{
		std::unique_ptr<TypedImage<uint16_t>> frameOf(int w, int h, const std::vector<uint16_t>& values)
		{
			auto f = TypedImage<uint16_t>::create(w, h);
			for (size_t i = 0; i < values.size(); ++i)
				(*f)[i] = values[i];
			return f;
		}

		std::unique_ptr<TypedImage<float>> mapOf(int w, int h, float value)
		{
			auto m = TypedImage<float>::create(w, h);
			m->fill(value);
			return m;
		}

		std::vector<uint16_t> pixels(const TypedImage<uint16_t>& f) { return {f.pointer(), f.pointer() + f.size()}; }

		/// Offset 0, gain levels 1000 and 3000 everywhere, global gains 1000 and 2000, intensities unscaled.
		struct TwoLevelCalibration
		{
			std::unique_ptr<TypedImage<float>> offset = mapOf(4, 1, 0.f);
			std::unique_ptr<TypedImage<float>> low = mapOf(4, 1, 1000.f);
			std::unique_ptr<TypedImage<float>> high = mapOf(4, 1, 3000.f);

			LegacyFrameCorrection::Inputs inputs() const
			{
				LegacyFrameCorrection::Inputs in;
				in.offsetMap = offset.get();
				in.gainMaps = {low.get(), high.get()};
				in.globalGains = {1000.0, 2000.0};
				in.intensityMode = true;
				in.scaleIntensities = false;
				return in;
			}
		};
	}

	TEST(LegacyFrameCorrection, GainLevelsInterpolateAndExtrapolate)
	{
		// Between the levels, below both (levels 0 and 1), above both (the two highest), exactly at one.
		TwoLevelCalibration cal;
		auto frame = frameOf(4, 1, {2000, 500, 4000, 1000});
		const auto range = LegacyFrameCorrection::correctFrame(*frame, cal.inputs());
		EXPECT_EQ(pixels(*frame), (std::vector<uint16_t>{1666, 541, 2000, 1000}));
		EXPECT_NEAR(range.min, 541.6667, 1e-3);
		EXPECT_NEAR(range.max, 2000.0, 1e-9);
	}

	TEST(LegacyFrameCorrection, DegenerateGainPairFailsAndKeepsTheWholeFrame)
	{
		TwoLevelCalibration cal;
		(*cal.high)[2] = 1000.f; // both levels equal at pixel 2: no pair to interpolate with
		auto frame = frameOf(4, 1, {2000, 500, 4000, 1000});
		const auto before = pixels(*frame);
		try
		{
			LegacyFrameCorrection::correctFrame(*frame, cal.inputs());
			FAIL() << "expected Gain is zero";
		}
		catch (const std::runtime_error& e)
		{
			EXPECT_STREQ(e.what(), "Gain is zero");
		}
		EXPECT_EQ(pixels(*frame), before); // pixels 0 and 1 were already converted in the buffer only
	}

	TEST(LegacyFrameCorrection, SingleGainMapAndItsDegenerateLevel)
	{
		auto offset = mapOf(2, 1, 100.f);
		auto gain = mapOf(2, 1, 1100.f);
		(*gain)[1] = 100.f; // gain level equal to the offset: factor 1
		LegacyFrameCorrection::Inputs in;
		in.offsetMap = offset.get();
		in.gainMaps = {gain.get()};
		in.globalGains = {2000.0};
		in.intensityMode = true;
		in.scaleIntensities = false;
		auto frame = frameOf(2, 1, {600, 600});
		LegacyFrameCorrection::correctFrame(*frame, in);
		EXPECT_EQ(pixels(*frame), (std::vector<uint16_t>{1000, 500})); // 500·2000/1000 and 500·1
	}

	TEST(LegacyFrameCorrection, LogConversionOfDepth14)
	{
		const double air = 16383.0;
		LegacyFrameCorrection::Inputs in;
		in.inputDepth = 14;
		in.airValue = air;
		in.scaleFactor = 65535.0 / std::log(air);
		// 20000 lies above the valid maximum, so it stays uncorrected and converts below 0.
		auto frame = frameOf(5, 1, {16383, 4096, 1, 0, 20000});
		LogRecorder log;
		LegacyFrameCorrection::correctFrame(*frame, in);
		EXPECT_EQ(pixels(*frame), (std::vector<uint16_t>{0, 9361, 65535, 65535, 0}));
		EXPECT_TRUE(log.contains(2, "CT.ProjectionPreProcessing", "Warning: 1 values exceeded valid range"));

		// Water pre-correction 0 + 1·u changes a value only through the single-precision u.
		std::vector<uint16_t> raw;
		for (int v = 1; v <= 16383; v += 97)
			raw.push_back(uint16_t(v));
		auto plain = frameOf(int(raw.size()), 1, raw);
		auto water = frameOf(int(raw.size()), 1, raw);
		LegacyFrameCorrection::correctFrame(*plain, in);
		in.waterPreCorrection = {0.0, 1.0};
		LegacyFrameCorrection::correctFrame(*water, in);
		for (size_t i = 0; i < raw.size(); ++i)
			EXPECT_LE(std::abs(int((*plain)[i]) - int((*water)[i])), 1) << "raw " << raw[i];
	}

	TEST(LegacyFrameCorrection, Statistics)
	{
		// No valid pixel.
		auto defect = TypedImage<uint8_t>::create(4, 1);
		defect->fill(1);
		auto frame = frameOf(4, 1, {1, 2, 3, 4});
		LegacyFrameCorrection::Inputs in;
		in.defectMask = defect.get();
		in.write = false;
		auto r = LegacyFrameCorrection::correctFrame(*frame, in);
		EXPECT_EQ(r.min, 1e10);
		EXPECT_EQ(r.max, -1e10);

		// Write false: no pixel changes, the statistics are of the corrected values.
		TwoLevelCalibration cal;
		auto values = frameOf(4, 1, {2000, 500, 4000, 1000});
		auto ins = cal.inputs();
		ins.write = false;
		r = LegacyFrameCorrection::correctFrame(*values, ins);
		EXPECT_EQ(pixels(*values), (std::vector<uint16_t>{2000, 500, 4000, 1000}));
		EXPECT_NEAR(r.min, 541.6667, 1e-3);
		EXPECT_NEAR(r.max, 2000.0, 1e-9);

		// A saturated valid pixel counts with its raw value; a pixel outside the frame mask does not count.
		ins.inputDepth = 12;
		auto saturated = frameOf(4, 1, {2000, 5000, 4095, 1000});
		auto frameMask = std::make_shared<ExplicitMask>(Eigen::Vector3i(4, 1, 1), uint8_t(1));
		frameMask->maskImageTyped()->at(0, 0) = 0;
		ins.frameMask = frameMask.get();
		r = LegacyFrameCorrection::correctFrame(*saturated, ins);
		EXPECT_EQ(r.min, 1000.0);
		EXPECT_EQ(r.max, 5000.0);

		// An offset map without gain maps leaves the values uncorrected.
		auto offset = mapOf(4, 1, 300.f);
		LegacyFrameCorrection::Inputs offsetOnly;
		offsetOnly.offsetMap = offset.get();
		offsetOnly.write = false;
		r = LegacyFrameCorrection::correctFrame(*frame, offsetOnly);
		EXPECT_EQ(r.min, 1.0);
		EXPECT_EQ(r.max, 4.0);
	}

	TEST(LegacyFrameCorrection, CalibrationOfAnotherSizeIsRefused)
	{
		TwoLevelCalibration cal;
		auto small = mapOf(3, 1, 0.f);
		auto in = cal.inputs();
		in.offsetMap = small.get();
		auto frame = frameOf(4, 1, {2000, 500, 4000, 1000});
		EXPECT_THROW(LegacyFrameCorrection::correctFrame(*frame, in), std::invalid_argument);
		EXPECT_EQ(pixels(*frame), (std::vector<uint16_t>{2000, 500, 4000, 1000}));
	}

	TEST(LegacyFrameCorrection, GlobalGainsAreMeansOverHealthyPixelsInAscendingOrder)
	{
		auto a = mapOf(3, 2, 30.f), b = mapOf(3, 2, 10.f), c = mapOf(3, 2, 20.f);
		(*a)[4] = 1e6f; // defective pixel, left out
		(*b)[1] = 16.f;
		auto defect = TypedImage<uint8_t>::create(3, 2);
		(*defect)[4] = 1;
		std::vector<TypedImage<float>*> maps{a.get(), b.get(), c.get()};
		std::vector<double> gains;
		ASSERT_TRUE(LegacyFrameCorrection::computeGlobalGains(maps, defect.get(), gains));
		ASSERT_EQ(gains.size(), 3u);
		EXPECT_NEAR(gains[0], (10.0 * 4 + 16.0) / 5, 1e-9);
		EXPECT_NEAR(gains[1], 20.0, 1e-9);
		EXPECT_NEAR(gains[2], 30.0, 1e-9);
		EXPECT_EQ(maps, (std::vector<TypedImage<float>*>{b.get(), c.get(), a.get()}));

		auto wrong = TypedImage<uint8_t>::create(2, 2);
		gains.clear();
		EXPECT_FALSE(LegacyFrameCorrection::computeGlobalGains(maps, wrong.get(), gains));
		EXPECT_TRUE(gains.empty());
	}

	TEST(LegacyFrameCorrection, GapFilling)
	{
		// One masked pixel with four neighbours: their truncated mean in one sweep.
		auto one = frameOf(3, 3, {0, 10, 0, 11, 999, 12, 0, 14, 0});
		auto mask = TypedImage<uint8_t>::create(3, 3);
		(*mask)[4] = 1;
		EXPECT_EQ(LegacyFrameCorrection::fillGaps(one.get(), mask.get()), 1);
		EXPECT_EQ((*one)[4], 11);

		// A 3 × 3 block closes from its border inward: the centre only sees the first ring from the next sweep.
		auto block = TypedImage<uint16_t>::create(5, 5);
		block->at(2, 0) = 40;
		block->at(2, 4) = 80;
		block->at(0, 2) = 20;
		block->at(4, 2) = 60;
		auto blockMask = TypedImage<uint8_t>::create(5, 5);
		for (int y = 1; y <= 3; ++y)
			for (int x = 1; x <= 3; ++x)
				blockMask->at(x, y) = 1;
		EXPECT_EQ(LegacyFrameCorrection::fillGaps(block.get(), blockMask.get()), 9);
		EXPECT_EQ(block->at(2, 1), 40);
		EXPECT_EQ(block->at(1, 2), 20);
		EXPECT_EQ(block->at(2, 2), 50); // (40 + 80 + 20 + 60) / 4
		EXPECT_EQ(block->at(1, 1), 0);

		// Nothing to fill from, a null mask and a mask of another size: nothing changes, 0 filled.
		auto all = frameOf(2, 2, {5, 6, 7, 8});
		auto full = TypedImage<uint8_t>::create(2, 2);
		full->fill(1);
		auto other = TypedImage<uint8_t>::create(3, 2);
		other->fill(1);
		for (const TypedImage<uint8_t>* m : {full.get(), static_cast<TypedImage<uint8_t>*>(nullptr), other.get()})
		{
			EXPECT_EQ(LegacyFrameCorrection::fillGaps(all.get(), m), 0);
			EXPECT_EQ(pixels(*all), (std::vector<uint16_t>{5, 6, 7, 8}));
		}
	}

	// Water pre-correction coefficients that are not finite numbers give no value for a pixel (a NaN cast to
	// 16 bits is undefined): the frame is refused and keeps its raw values.
	TEST(LegacyFrameCorrection, NonFiniteWaterPreCorrectionIsRefused)
	{
		const double nan = std::nan(""), inf = HUGE_VAL;
		for (const std::vector<double>& coefficients : {std::vector<double>{nan, 1.0}, std::vector<double>{0.0, inf, -inf}})
		{
			LegacyFrameCorrection::Inputs in;
			in.inputDepth = 14;
			in.airValue = 16383.0;
			in.scaleFactor = 65535.0 / std::log(16383.0);
			in.waterPreCorrection = coefficients;
			auto frame = frameOf(3, 1, {16383, 4096, 1});
			EXPECT_THROW(LegacyFrameCorrection::correctFrame(*frame, in), std::invalid_argument);
			EXPECT_EQ(pixels(*frame), (std::vector<uint16_t>{16383, 4096, 1}));
		}
	}
}
