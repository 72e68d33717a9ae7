// Computing the calibration maps from dark, white, collimator and switching frames.

#include "ct/Legacy/DetectorCalibration.h"
#include "ct/Legacy/DetectorCalibrationSteps.h"

#include "tests/ct/Legacy/DetectorCalibrationTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using CalibrationTest::pixels;

namespace
{
	const char* const kDetectorCalibrationComputationTestCategory = "CT.Calibration.DetectorCalibration";

	// The result only borrows the frames: the vector of owners must outlive every use of these
	// pointers.
	std::vector<MemImage*> pointers(const std::vector<std::unique_ptr<TypedImage<uint16_t>>>& frames)
	{
		std::vector<MemImage*> result;
		for (const auto& frame : frames)
			result.push_back(frame.get());
		return result;
	}

	std::unique_ptr<TypedImage<uint16_t>> uniform(int width, int height, uint16_t value)
	{
		auto frame = TypedImage<uint16_t>::create(width, height);
		frame->fill(value);
		return frame;
	}

	// Indexes come out in ascending order, so they can be compared directly with a sorted list.
	std::vector<size_t> flagged(const TypedImage<unsigned char>& mask, unsigned char value)
	{
		std::vector<size_t> result;
		for (size_t j = 0; j < mask.size(); ++j)
			if (mask[j] == value)
				result.push_back(j);
		return result;
	}
}

TEST(DetectorCalibrationOutliers, FlagsValuesOutsideTheTypicalBand)
{
	TypedImage<float> image(64, 64);
	// The histogram has bins 0 to 499 and is scaled by the maximum, so 1000 falls into bin 499.
	// Going 70 bins down gives 429, and 429 · 1000 / 499 = 859.72 is the lowest value still taken
	// as good.
	image.fill(1000.0f);
	const std::vector<size_t> zeros = {0, 17, 2048, 3000, 4095};
	for (size_t j : zeros)
		image[j] = 0.0f;
	TypedImage<unsigned char> mask(64, 64);
	// The 7 is neither result value. Counting 5 ones and 4091 zeros afterwards proves that every
	// pixel of the mask was written.
	mask.fill(7);
	// Hand-computed: maximum 1000, r = 70 bins around the mode 499, lower bound 429 · 1000 / 499.
	DetectorCalibration::findIntensityOutliers(image, mask);
	EXPECT_EQ(flagged(mask, 1), zeros);
	EXPECT_EQ(flagged(mask, 0).size(), 4096u - 5u);

	// Just above and below the hand-computed lower bound (859.72).
	image[100] = 859.0f;
	// The maximum is still 1000, so the bound stays at 859.72 and the two values fall on either
	// side of it.
	image[101] = 860.5f;
	DetectorCalibration::findIntensityOutliers(image, mask);
	EXPECT_EQ(mask[100], 1);
	EXPECT_EQ(mask[101], 0);
}

TEST(DetectorCalibrationOutliers, FullHistogramFlagsNothing)
{
	// Every one of the 500 bins holds exactly 20 values: no bin ends the band.
	TypedImage<float> image(100, 100);
	// 10000 pixels over 500 values give the 20 per bin. The values run from 0 to 1000, so pixel
	// value k · 1000 / 499 belongs to bin k.
	for (size_t j = 0; j < image.size(); ++j)
		image[j] = float(j % 500) * 1000.0f / 499.0f;
	TypedImage<unsigned char> mask(100, 100);
	DetectorCalibration::findIntensityOutliers(image, mask);
	EXPECT_TRUE(flagged(mask, 1).empty());
}

TEST(DetectorCalibrationOutliers, ValuesOutsideTheHistogramStayInside)
{
	const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
	{
		SCOPED_TRACE("no positive value: nothing flagged");
		TypedImage<float> image(8, 8);
		image.fill(-3.0f);
		image[5] = 0.0f;
		TypedImage<unsigned char> mask(8, 8);
		// The mask starts fully flagged, so the early way out for an image without a positive
		// maximum has to clear it as well.
		mask.fill(1);
		DetectorCalibration::findIntensityOutliers(image, mask);
		EXPECT_TRUE(flagged(mask, 1).empty());
	}
	{
		SCOPED_TRACE("negative and infinite values fall into the end bins");
		TypedImage<float> image(64, 64);
		image.fill(1000.0f);
		image[1] = -50.0f;
		image[2] = inf;
		image[3] = -inf;
		// The NaN only has to be survived: no expectation is set for its own mask value, but the
		// ordinary pixel 0 must stay good beside it.
		image[4] = nan;
		TypedImage<unsigned char> mask(64, 64);
		DetectorCalibration::findIntensityOutliers(image, mask);
		EXPECT_EQ(mask[1], 1);
		EXPECT_EQ(mask[2], 1);
		EXPECT_EQ(mask[3], 1);
		EXPECT_EQ(mask[0], 0);
	}
	{
		SCOPED_TRACE("a spread far beyond the histogram");
		TypedImage<float> image(8, 8);
		image.fill(1.0f);
		// Scaled to bins by a maximum of 1, this value is far outside the range of an int.
		// Converting it unchecked would be undefined in C++, so it has to be limited to the first
		// bin beforehand.
		image[9] = -3e38f;
		TypedImage<unsigned char> mask(8, 8);
		DetectorCalibration::findIntensityOutliers(image, mask);
		EXPECT_EQ(flagged(mask, 1), std::vector<size_t>{9});
	}
}

TEST(DetectorCalibrationSteps, SwitchingFramesFollowTheScanRule)
{
	// Indexes into the means, where -1 stands for "no such frame".
	struct Case
	{
		std::vector<double> means;
		int lastDark, on, off;
		const char* why;
	};
	// A frame is dark while its mean is below 1.2 times the smallest mean. In the first row that
	// limit is 12, so frames 0 to 2 are dark, 3 is on and 5 is off. The dark frames after
	// switching off do not move lastDark. In the third row the off frame has mean 40: it need not
	// be dark, only clearly lower than the on level.
	const std::vector<Case> cases = {
		{{10, 10, 10, 100, 100, 10, 10}, 2, 3, 5, "dark, on, off"},
		{{10, 11, 30, 45, 100, 100, 100}, 1, 4, -1, "rising frames passed over; no off frame"},
		{{100, 100, 10, 10, 100, 40, 100}, 3, 4, 5, "on only after a dark frame"},
		{{100, 100, 100}, 2, -1, -1, "all alike: every frame dark"},
		{{10, 11, 11.5}, 2, -1, -1, "never above 1.2 × the minimum: never on"},
		{{10, 12, 11}, 0, 1, -1, "1.2 × the minimum is not dark any more"},
		{{}, -1, -1, -1, "empty"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.why);
		const auto frames = DetectorCalibrationSteps::findSwitchingFrames(c.means);
		EXPECT_EQ(frames.lastDark, c.lastDark);
		EXPECT_EQ(frames.on, c.on);
		EXPECT_EQ(frames.off, c.off);
	}
}

TEST(DetectorCalibrationSteps, ReferenceProfileIsTheNormalisedTrimmedMean)
{
	// Eight pixels: the two smallest and the two largest values of each step are dropped.
	const std::vector<std::vector<float>> profiles = {{100, 3, 3, 3, 5, 5, -40, 5}, {0, 0, 4, 4, 4, 4, 90, -90}};
	// The outer index is the time step, the inner one the pixel. Sorted, step 0 reads -40, 3, 3,
	// 3, 5, 5, 5, 100, so outliers such as -40 and 100 drop out with the trimming. The norm is the
	// root of 4² + 3², which turns (4, 3) into (0.8, 0.6).
	const std::vector<float> reference = DetectorCalibrationSteps::referenceProfile(profiles);
	// Step 0: mean of 3, 3, 5, 5 = 4; step 1: mean of 0, 4, 4, 4 = 3; norm 5.
	ASSERT_EQ(reference.size(), 2u);
	EXPECT_FLOAT_EQ(reference[0], 0.8f);
	EXPECT_FLOAT_EQ(reference[1], 0.6f);

	// Profiles are normalised before comparing: (40, 30) becomes (0.8, 0.6) and fits exactly. (-3,
	// 4) becomes (0.6, 0.8) without its signs, which is 0.2 away in both steps.
	std::vector<float> same = {40, 30}, other = {-3, 4}, flat = {0, 0};
	EXPECT_NEAR(DetectorCalibrationSteps::temporalDeviation(reference, same), 0.0f, 1e-6);
	EXPECT_NEAR(DetectorCalibrationSteps::temporalDeviation(reference, other), 0.2f, 1e-6) << "signs do not count";
	// Dividing by a zero norm would give NaN; a pixel that does not change at all is reported as
	// not deviating instead.
	EXPECT_EQ(DetectorCalibrationSteps::temporalDeviation(reference, flat), 0.0f) << "a zero norm is passed over";
}

namespace
{
	constexpr int kSize = 32;
	constexpr int kPixels = kSize * kSize;
	constexpr uint16_t kDark = 100;
	constexpr uint16_t kWhite = 1000;
	/// The hand-made switching sequence: frames 0–9 dark, 10–29 on, 30–39 off.
	constexpr int kOn = 10;
	constexpr int kOff = 30;
	constexpr int kSequence = 40;
	/// Ramps up over five frames after switching on.
	constexpr size_t kRampPixel = 40;
	/// Identical in every frame: a profile of zero norm.
	constexpr size_t kStuckPixel = 41;
	/// Drops below the offset at switching off: only the corrected profile looks typical.
	constexpr size_t kUndershootPixel = 42;

	// Owns the frames of a run that has one defect of each temporal kind. The calibration gets
	// bare pointers to them, so a fixture has to outlive the runs that use it.
	struct SequenceFixture
	{
		std::vector<std::unique_ptr<TypedImage<uint16_t>>> dark, white, sequence;

		SequenceFixture()
		{
			for (int i = 0; i < 5; ++i)
			{
				dark.push_back(uniform(kSize, kSize, kDark));
				white.push_back(uniform(kSize, kSize, kWhite));
			}
			for (int f = 0; f < kSequence; ++f)
			{
				// On frames are 10 to 29, so the off frame 30 is already excluded.
				const bool on = f >= kOn && f < kOff;
				auto frame = uniform(kSize, kSize, on ? kWhite : kDark);
				const int c = f - kOn;
				// The ramp takes 280, 460, 640, 820 and 1000 in frames 10 to 14. Its five equal
				// rises of 180 normalise to about 0.447 each, far from the single jump of the
				// other pixels.
				if (c >= 0 && c < 5)
					(*frame)[kRampPixel] = uint16_t(kDark + (kWhite - kDark) * (c + 1) / 5);
				(*frame)[kStuckPixel] = 500;
				// The value goes from 1000 to 0 and then to 150. The 0 lies below the offset of
				// 100, which is what makes the raw and the corrected profile differ.
				if (f == kOff)
					(*frame)[kUndershootPixel] = 0;
				else if (f > kOff)
					(*frame)[kUndershootPixel] = 150;
				sequence.push_back(std::move(frame));
			}
		}

		// White frames are added as one set, and each further call would add another set with its
		// own gain map; dark frames and the sequence are set as a whole.
		void setInputs(DetectorCalibration& calibration) const
		{
			calibration.setDarkImages(pointers(dark));
			calibration.addWhiteImages(pointers(white));
			calibration.setFullSequence(pointers(sequence));
		}
	};
}

TEST(DetectorCalibrationCompute, TemporalTestOnAHandMadeSequence)
{
	SequenceFixture f;
	DetectorCalibration calibration;
	f.setInputs(calibration);
	LogRecorder log;
	// Profiles hold differences between neighbouring frames. The trimmed mean jumps once by 900
	// and then stays level, hence 1 followed by zeros for switching on, and -1 followed by zeros
	// for switching off.
	calibration.calibrate();
	ASSERT_TRUE(calibration.calibrated());
	// The on window covers frames 10–24 (15 steps); the off window ends before the last frame: 30–38.
	EXPECT_TRUE(log.contains(2, kDetectorCalibrationComputationTestCategory,
							 "Reference profile after X-rays are turned on/off: 1.0000 0.0000 0.0000 0.0000 0.0000 0.0000 0.0000 "
							 "0.0000 0.0000 0.0000 0.0000 0.0000 0.0000 0.0000 0.0000 "));
	EXPECT_TRUE(log.contains(2, kDetectorCalibrationComputationTestCategory,
							 "Reference profile after X-rays are turned on/off: -1.0000 0.0000 0.0000 0.0000 0.0000 0.0000 "
							 "0.0000 0.0000 0.0000 "));
	EXPECT_TRUE(log.contains(2, kDetectorCalibrationComputationTestCategory, "0 defective pixels"));
	// The ramp pixel is caught in the on window. In the off window it falls like its neighbours,
	// so that pass adds nothing.
	EXPECT_TRUE(log.contains(2, kDetectorCalibrationComputationTestCategory, "Marked 1 as defective due to abnormal temporal behavior"));
	EXPECT_TRUE(log.contains(2, kDetectorCalibrationComputationTestCategory, "Marked 0 as defective due to abnormal temporal behavior"));
	EXPECT_TRUE(log.contains(2, kDetectorCalibrationComputationTestCategory, "1 defective pixels (incl. pixels with abnormal temporal behavior)"));
	// In the mask, 2 stands for abnormal behaviour over time and 1 for an intensity outlier. The
	// stuck pixel appears in neither list because its zero-norm profile counts as no deviation.
	EXPECT_EQ(flagged(*calibration.defectMask(), 2), std::vector<size_t>{kRampPixel});
	EXPECT_EQ(flagged(*calibration.defectMask(), 1), std::vector<size_t>{});

	// Corrected frames: the offset (100) is subtracted, the gain (900, level 900) is neutral.
	EXPECT_EQ(pixels(*calibration.offsetMap()), std::vector<float>(kPixels, 100.0f));
	ASSERT_EQ(calibration.gainMaps().size(), 1u);
	EXPECT_EQ(pixels(*calibration.gainMaps()[0]), std::vector<float>(kPixels, 900.0f));
	EXPECT_EQ(calibration.gainLevels(), std::vector<float>{900.0f});
	EXPECT_EQ(calibration.collimatorMap(), nullptr);
}

TEST(DetectorCalibrationCompute, SameMapsWhateverTheObjectHeldBefore)
{
	// Uncorrected, the undershoot pixel's profile after switching off is (−1000, 150): deviation 0.148.
	// Corrected with this run's maps (clamped at 0 below the offset) it is (−900, 50): deviation 0.055.
	SequenceFixture f;
	DetectorCalibration fresh;
	f.setInputs(fresh);
	fresh.calibrate();
	DetectorCalibration again;
	f.setInputs(again);
	again.calibrate();
	ASSERT_TRUE(again.calibrated());
	// The second run starts with the maps of the first still in place. If the sequence were
	// corrected with held maps instead of those of the current run, a first and a repeated run
	// could disagree on the undershoot pixel.
	again.calibrate();
	for (const DetectorCalibration* calibration : {&fresh, &again})
	{
		// The largest step difference decides. Raw, (-1000, 150) normalises to about (-0.989,
		// 0.148), so the second step is off by 0.148; corrected, it is off by only 0.055 and the
		// pixel stays good.
		EXPECT_EQ((*calibration->defectMask())[kUndershootPixel], 0);
		EXPECT_EQ(flagged(*calibration->defectMask(), 2), std::vector<size_t>{kRampPixel});
	}
	EXPECT_EQ(pixels(*fresh.offsetMap()), pixels(*again.offsetMap()));
	EXPECT_EQ(pixels(*fresh.gainMaps()[0]), pixels(*again.gainMaps()[0]));
}

TEST(DetectorCalibrationCompute, IntensityTestUsesTheMiddleWhiteSet)
{
	std::vector<std::unique_ptr<TypedImage<uint16_t>>> dark, sets[3];
	dark.push_back(uniform(kSize, kSize, kDark));
	const uint16_t levels[3] = {1000, 2000, 3000};
	// Each set has its zero at another pixel, so the flagged index tells which set was tested.
	const size_t zeroAt[3] = {5, 6, 7};
	for (int s = 0; s < 3; ++s)
		for (int i = 0; i < 2; ++i)
		{
			sets[s].push_back(uniform(kSize, kSize, levels[s]));
			(*sets[s].back())[zeroAt[s]] = 0;
		}
	// The middle set is count / 2 in whole numbers, which is 1 for two sets as well as for three.
	for (int count : {2, 3})
	{
		SCOPED_TRACE(count);
		DetectorCalibration calibration;
		calibration.setDarkImages(pointers(dark));
		for (int s = 0; s < count; ++s)
			calibration.addWhiteImages(pointers(sets[s]));
		calibration.calibrate();
		ASSERT_TRUE(calibration.calibrated());
		EXPECT_EQ(flagged(*calibration.defectMask(), 1), std::vector<size_t>{zeroAt[1]}) << "set 1 of " << count;
		// Gain maps in the order of the sets; set 0 is below the offset at its zero pixel: gain 1.
		ASSERT_EQ(calibration.gainMaps().size(), size_t(count));
		// Pixel 5 is zero only in set 0, which the intensity test does not look at. It therefore
		// stays good and takes the fallback gain of 1, since 0 - 100 is not positive.
		EXPECT_EQ((*calibration.gainMaps()[0])[zeroAt[0]], 1.0f);
		EXPECT_EQ((*calibration.gainMaps()[1])[zeroAt[1]], 0.0f) << "flagged pixels keep 0";
		EXPECT_EQ((*calibration.gainMaps()[1])[0], 1900.0f);
		// A flagged pixel keeps 0 in the offset map too. The -1 only makes a missing map fail the
		// comparison instead of crashing.
		EXPECT_EQ(calibration.offsetMap() ? (*calibration.offsetMap())[zeroAt[1]] : -1.0f, 0.0f);
		// Pixel 6 is flagged and left out, which leaves 1023 pixels: 1022 with a gain of 900 and
		// pixel 5 with 1. The level is therefore about 899.12, a little below 900.
		EXPECT_FLOAT_EQ(calibration.gainLevels()[0], float((900.0 * (kPixels - 2) + 1.0) / (kPixels - 1)));
	}
}

TEST(DetectorCalibrationCompute, GainIsOneWhereWhiteDoesNotExceedTheOffset)
{
	// Dark and white frames spread so widely that the intensity tests flag nothing.
	auto dark = TypedImage<uint16_t>::create(kSize, kSize);
	auto white = TypedImage<uint16_t>::create(kSize, kSize);
	for (size_t j = 0; j < size_t(kPixels); ++j)
	{
		(*dark)[j] = uint16_t(30 * (j % kSize));
		(*white)[j] = uint16_t((*dark)[j] + 900);
	}
	(*white)[100] = (*dark)[100];
	(*white)[200] = uint16_t((*dark)[200] - 5);
	DetectorCalibration calibration;
	calibration.setDarkImages({dark.get()});
	calibration.addWhiteImages({white.get()});
	calibration.calibrate();
	ASSERT_TRUE(calibration.calibrated());
	EXPECT_TRUE(flagged(*calibration.defectMask(), 0).size() == size_t(kPixels));
	const auto& gain = *calibration.gainMaps()[0];
	// Pixel 100 lies in column 4, where dark and white are both 120; pixel 200 lies in column 8
	// with dark 240 and white 235. Differences of 0 and -5 cannot serve as a divisor, so both
	// become 1.
	EXPECT_EQ(gain[100], 1.0f);
	EXPECT_EQ(gain[200], 1.0f);
	EXPECT_EQ(gain[0], 900.0f);
}

TEST(DetectorCalibrationCompute, CollimatorMapMarksTheShadow)
{
	SequenceFixture f;
	std::vector<std::unique_ptr<TypedImage<uint16_t>>> collimator;
	// The two frames are averaged into Q: (1000 + 800) / 2 = 900 in the open field and (100 + 300)
	// / 2 = 200 in the shadow.
	for (uint16_t open : {1000, 800})
	{
		collimator.push_back(uniform(kSize, kSize, open));
		for (size_t j = 0; j < size_t(kSize) * 8; ++j)  // the first eight rows in the shadow
			(*collimator.back())[j] = uint16_t(open == 1000 ? 100 : 300);
		(*collimator.back())[500] = uint16_t(open == 1000 ? 300 : 400);  // Q = 350
		(*collimator.back())[501] = uint16_t(open == 1000 ? 370 : 380);  // Q = 375
	}
	DetectorCalibration calibration;
	f.setInputs(calibration);
	calibration.setCollimatorImages(pointers(collimator));
	calibration.calibrate();
	ASSERT_NE(calibration.collimatorMap(), nullptr);
	// Q: 200 in the shadow, 900 elsewhere; mean(Q) = (256 · 200 + 766 · 900 + 350 + 375) / 1024 ≈ 723.95,
	// so pixel 500 lies just below half of it and pixel 501 just above.
	std::vector<size_t> shadow;
	for (size_t j = 0; j < size_t(kSize) * 8; ++j)
		shadow.push_back(j);
	shadow.push_back(500);
	// A pixel is in the shadow when Q is below half the mean, about 361.97; 350 is and 375 is not.
	EXPECT_EQ(flagged(*calibration.collimatorMap(), 1), shadow);

	// A later run without collimator frames drops the map.
	calibration.setCollimatorImages(std::vector<MemImage*>{});
	calibration.calibrate();
	EXPECT_EQ(calibration.collimatorMap(), nullptr);
}

TEST(DetectorCalibrationCompute, NothingChangesWithoutInputsOrWithTooSmallFrames)
{
	SequenceFixture f;
	DetectorCalibration calibration;
	f.setInputs(calibration);
	calibration.calibrate();
	ASSERT_TRUE(calibration.calibrated());
	// The pointer itself is kept, so the checks below ask for the same map object and not just
	// equal values. The mask is copied because its content is compared.
	const TypedImage<float>* offset = calibration.offsetMap();
	const auto mask = pixels(*calibration.defectMask());

	{
		SCOPED_TRACE("no dark frame");
		LogRecorder log;
		calibration.setDarkImages(std::vector<MemImage*>{});
		calibration.calibrate();
		EXPECT_EQ(calibration.offsetMap(), offset);
		// Having no dark frames is a quiet no-op, unlike the wrong sizes below, which are
		// reported.
		EXPECT_EQ(log.count(), 0u);
	}
	{
		SCOPED_TRACE("a frame smaller than the first dark frame");
		LogRecorder log;
		// The dark frames have to be set again because the block above emptied them.
		calibration.setDarkImages(pointers(f.dark));
		// With 32 · 31 = 992 pixels this frame is short of the 1024 of the first dark frame. It
		// comes as a second white set, and one bad frame there must stop the run before any map is
		// replaced.
		auto small = uniform(kSize, kSize - 1, kWhite);
		calibration.addWhiteImages({small.get()});
		calibration.calibrate();
		EXPECT_TRUE(log.contains(4, kDetectorCalibrationComputationTestCategory, "fewer pixels than the first dark frame"));
		EXPECT_EQ(calibration.offsetMap(), offset);
		EXPECT_EQ(pixels(*calibration.defectMask()), mask);
		EXPECT_EQ(calibration.gainMaps().size(), 1u);
	}
	{
		SCOPED_TRACE("an empty white set");
		LogRecorder log;
		DetectorCalibration withEmptySet;
		withEmptySet.setDarkImages(pointers(f.dark));
		withEmptySet.addWhiteImages(pointers(f.white));
		withEmptySet.addWhiteImages(std::vector<MemImage*>{});
		withEmptySet.calibrate();
		EXPECT_TRUE(log.contains(4, kDetectorCalibrationComputationTestCategory, "holds no frame"));
		// The first set would be usable alone, but an empty set beside it refuses the whole run.
		EXPECT_FALSE(withEmptySet.calibrated());
	}
	{
		SCOPED_TRACE("no white set");
		DetectorCalibration fresh;
		fresh.setDarkImages(pointers(f.dark));
		fresh.calibrate();
		EXPECT_FALSE(fresh.calibrated());
		// Even the offset map, which needs only dark frames, is not built when there is no white
		// set.
		EXPECT_EQ(fresh.offsetMap(), nullptr);
	}
}
