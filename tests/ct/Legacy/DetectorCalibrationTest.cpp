// The calibration folder, its keys and the frame correction.

#include "ct/Legacy/DetectorCalibration.h"
#include "ct/Legacy/DetectorCalibrationSteps.h"

#include "tests/ct/Legacy/DetectorCalibrationTestUtils.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <filesystem>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using CalibrationTest::pixels;
using CalibrationTest::readRaw;
using CalibrationTest::ScratchFolder;
using CalibrationTest::writeRaw;

namespace
{
	const char* const kDetectorCalibrationTestCategory = "CT.Calibration.DetectorCalibration";

	std::vector<float> constant(size_t n, float value) { return std::vector<float>(n, value); }

	bool exists(const std::string& file) { return std::filesystem::exists(file); }
}

TEST(DetectorCalibrationFolder, SaveNumbersGainMapsByDescendingLevelAndLoadKeepsFileOrder)
{
	ScratchFolder scratch("calibration");
	// Input and output lie apart, so a save cannot overwrite the files that the later load reads
	// again.
	const std::string in = CalibrationTest::subfolder(scratch, "in"), out = CalibrationTest::subfolder(scratch, "out");
	// The levels 10, 30, 20 are in neither rising nor falling order, so keeping the file order and
	// sorting give different results.
	writeRaw(in + "/gainMean_00.raw", constant(4, 10.0f));
	writeRaw(in + "/gainMean_01.raw", constant(4, 30.0f));
	writeRaw(in + "/gainMean_02.raw", constant(4, 20.0f));
	writeRaw(in + "/offsetMean.raw", std::vector<float>{1, 2, 3, 4});
	writeRaw(in + "/mask.raw", std::vector<uint8_t>{0, 0, 0, 0});

	DetectorCalibration calibration;
	calibration.load(in, 2, 2, 3);
	ASSERT_TRUE(calibration.calibrated());
	// Each map is constant and the mask flags nothing, so a level is simply the value of its map.
	EXPECT_EQ(calibration.gainLevels(), (std::vector<float>{10, 30, 20}));
	ASSERT_TRUE(calibration.save(out));
	EXPECT_EQ(readRaw<float>(out + "/gainMean_00.raw"), constant(4, 30.0f));
	EXPECT_EQ(readRaw<float>(out + "/gainMean_01.raw"), constant(4, 20.0f));
	EXPECT_EQ(readRaw<float>(out + "/gainMean_02.raw"), constant(4, 10.0f));
	EXPECT_EQ(readRaw<float>(out + "/offsetMean.raw"), (std::vector<float>{1, 2, 3, 4}));
	EXPECT_EQ(readRaw<uint8_t>(out + "/mask.raw").size(), 4u);
	EXPECT_FALSE(exists(out + "/collimator.raw")) << "written only when a collimator map exists";

	Properties keys("Calibration");
	calibration.configuration(&keys);
	uint64_t maps = 0;
	EXPECT_TRUE(keys.param("maps", maps));
	EXPECT_EQ(maps, 3u);

	DetectorCalibration reloaded;
	reloaded.load(out, 2, 2, 3);
	ASSERT_TRUE(reloaded.calibrated());
	// Saving and loading again changes the list order from 10, 30, 20 to 30, 20, 10. That matters
	// beyond the names, because the correction falls back on a map by its position in the list.
	EXPECT_EQ(reloaded.gainLevels(), (std::vector<float>{30, 20, 10}));
	EXPECT_EQ(pixels(*reloaded.gainMaps()[0]), constant(4, 30.0f));

	// With a collimator map the folder gets its file.
	writeRaw(in + "/collimator.raw", std::vector<uint8_t>{1, 0, 0, 1});
	// The same object is loaded a second time; the collimator file is optional and is picked up
	// because it now exists.
	calibration.load(in, 2, 2, 3);
	ASSERT_NE(calibration.collimatorMap(), nullptr);
	ASSERT_TRUE(calibration.save(out));
	EXPECT_EQ(readRaw<uint8_t>(out + "/collimator.raw"), (std::vector<uint8_t>{1, 0, 0, 1}));
}

TEST(DetectorCalibrationFolder, GainFileNamesArePaddedToTwoDigits)
{
	// Two digits are a minimum width, not a limit: 100 keeps its three digits.
	const std::vector<std::pair<int, std::string>> cases = {
		{0, "gainMean_00.raw"}, {7, "gainMean_07.raw"}, {12, "gainMean_12.raw"}, {100, "gainMean_100.raw"}};
	for (const auto& [number, name] : cases)
		EXPECT_EQ(DetectorCalibrationSteps::gainFileName(number), name);
}

TEST(DetectorCalibrationFolder, SaveReportsAFailedWriteAndNothingWhenNotCalibrated)
{
	ScratchFolder scratch("calibration");
	// One gain map is enough for a calibrated object here; the offset and mask files are optional.
	writeRaw(scratch / "gainMean_00.raw", constant(4, 5.0f));
	DetectorCalibration calibration;
	// Nothing has been loaded yet, so there is nothing to save and the call returns false.
	EXPECT_FALSE(calibration.save(scratch.path()));
	calibration.load(scratch.path(), 2, 2, 1);
	ASSERT_TRUE(calibration.calibrated());
	LogRecorder log;
	const std::string missing = scratch / "missing";
	EXPECT_FALSE(calibration.save(missing));
	EXPECT_TRUE(log.contains(3, kDetectorCalibrationTestCategory, missing + "/gainMean_00.raw"));
	// A failed save must not create the target folder on its own.
	EXPECT_FALSE(exists(missing));
}

TEST(DetectorCalibrationFolder, LoadFloatMapTellsTheEncodingByTheFileSize)
{
	ScratchFolder scratch("calibration");
	// The map below has 3 · 2 = 6 pixels, so 24 bytes mean float and 12 bytes mean 16-bit values.
	// The 13 bytes of the odd file fit neither.
	writeRaw(scratch / "floats.raw", std::vector<float>{1.5f, -2.0f, 3.25f, 4e6f, 0.0f, 7.0f});
	writeRaw(scratch / "shorts.raw", std::vector<uint16_t>{1, 65535, 3, 4, 5, 6});
	writeRaw(scratch / "odd.raw", std::vector<uint8_t>(13, 1));

	struct Case
	{
		std::string file;
		bool loaded;
		std::vector<float> values;
		// A wrong size is worth a warning, while a missing file is reported by the return value
		// alone, since most calibration files may be absent.
		bool warned;
	};
	// 65535 must come back as 65535: the 16-bit values are read as unsigned. The two failing rows
	// expect the 9 that the map was filled with, so a failed load leaves the map as it was.
	const std::vector<Case> cases = {
		{"floats.raw", true, {1.5f, -2.0f, 3.25f, 4e6f, 0.0f, 7.0f}, false},
		{"shorts.raw", true, {1, 65535, 3, 4, 5, 6}, false},
		{"odd.raw", false, constant(6, 9.0f), true},
		{"missing.raw", false, constant(6, 9.0f), false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.file);
		LogRecorder log;
		TypedImage<float> map(3, 2);
		map.fill(9.0f);
		const std::string path = scratch / c.file;
		EXPECT_EQ(DetectorCalibration::loadFloatMap(map, path.c_str()), c.loaded);
		EXPECT_EQ(pixels(map), c.values);
		// The comparison works both ways: a warning that is missing fails, and so does one that
		// was not expected.
		EXPECT_EQ(log.contains(3, kDetectorCalibrationTestCategory, "Could not load calibration file " + path + " due to wrong size"), c.warned);
		if (!c.warned)
		{
			EXPECT_EQ(log.count(), 0u);
		}
	}
}

namespace
{
	/// A 4 × 4 calibration folder: offset, three gain maps of distinct constants, a mask with two
	/// defective pixels and two files outside the folder for "darkFile" and "gainFile".
	struct ConfigureFixture
	{
		// The scratch folder has to stay the first member: members are initialised in the order of
		// declaration, and the three paths after it are built from it.
		ScratchFolder scratch{"calibration"};
		std::string folder = CalibrationTest::subfolder(scratch, "calibration");
		std::string darkFile = scratch / "dark.raw";
		std::string gainFile = scratch / "gain.raw";

		ConfigureFixture()
		{
			writeRaw(folder + "/offsetMean.raw", constant(16, 3.0f));
			writeRaw(folder + "/gainMean_00.raw", constant(16, 100.0f));
			writeRaw(folder + "/gainMean_01.raw", constant(16, 200.0f));
			writeRaw(folder + "/gainMean_02.raw", constant(16, 300.0f));
			writeRaw(darkFile, constant(16, 7.0f));
			writeRaw(gainFile, constant(16, 700.0f));
		}

		// Holds just the folder, the count of gain maps and the size; each test adds the further
		// keys it is about.
		Properties keys(int maps) const
		{
			Properties p("Calibration");
			p.setParam("path", folder);
			p.setParam("maps", maps);
			p.setParam("width", 4);
			p.setParam("height", 4);
			return p;
		}
	};

	// The fixture's gain maps are constant, so the first pixel is enough to tell which file a map
	// came from.
	std::vector<float> firstPixels(const std::vector<TypedImage<float>*>& maps)
	{
		std::vector<float> values;
		for (const auto* map : maps)
			values.push_back((*map)[0]);
		return values;
	}
}

TEST(DetectorCalibrationConfigure, FileKeysTakeThePlaceOfFolderFiles)
{
	ConfigureFixture f;
	{
		SCOPED_TRACE("maps 0 with darkFile and gainFile: one gain map from gainFile");
		Properties keys = f.keys(0);
		keys.setParam("darkFile", f.darkFile);
		keys.setParam("gainFile", f.gainFile);
		DetectorCalibration calibration;
		calibration.configure(&keys);
		ASSERT_TRUE(calibration.calibrated());
		// A gain file counts as a map even when the settings ask for none, so the list has one
		// entry rather than zero.
		EXPECT_EQ(firstPixels(calibration.gainMaps()), std::vector<float>{700.0f});
		ASSERT_NE(calibration.offsetMap(), nullptr);
		// The fixture's folder holds an offset of 3; reading 7 shows that darkFile was used
		// instead.
		EXPECT_EQ((*calibration.offsetMap())[5], 7.0f);
	}
	{
		SCOPED_TRACE("maps 3 with gainFile: the last map from gainFile");
		Properties keys = f.keys(3);
		keys.setParam("gainFile", f.gainFile);
		DetectorCalibration calibration;
		calibration.configure(&keys);
		ASSERT_TRUE(calibration.calibrated());
		// The gain file replaces the last of the three maps, so 300 gives way to 700 and the count
		// stays 3.
		EXPECT_EQ(firstPixels(calibration.gainMaps()), (std::vector<float>{100.0f, 200.0f, 700.0f}));
		EXPECT_EQ((*calibration.offsetMap())[5], 3.0f);
	}
}

TEST(DetectorCalibrationConfigure, OutcomeOfMissingFiles)
{
	ConfigureFixture f;
	{
		SCOPED_TRACE("no mask.raw: calibrated, levels over all pixels");
		Properties keys = f.keys(2);
		keys.setParam("depth", 12);
		DetectorCalibration calibration;
		calibration.configure(&keys);
		ASSERT_TRUE(calibration.calibrated());
		EXPECT_EQ(calibration.defectMask(), nullptr);
		EXPECT_EQ(calibration.gainLevels(), (std::vector<float>{100.0f, 200.0f}));
		EXPECT_EQ(calibration.depth(), 12);
		EXPECT_EQ(calibration.path(), f.folder);
	}
	{
		SCOPED_TRACE("a missing gain map: not calibrated, no maps");
		// The folder has gain maps 00 to 02, so the fourth, gainMean_03.raw, is the one that
		// fails. The three maps already read are dropped with it, because a partial list would be
		// used with the wrong levels.
		Properties keys = f.keys(4);
		DetectorCalibration calibration;
		calibration.configure(&keys);
		EXPECT_FALSE(calibration.calibrated());
		EXPECT_TRUE(calibration.gainMaps().empty());
		EXPECT_TRUE(calibration.gainLevels().empty());
		EXPECT_NE(calibration.offsetMap(), nullptr) << "maps read before the failure stay";
	}
	{
		SCOPED_TRACE("no offset map: calibrated without one");
		// This changes the shared folder, so the block has to come last: the one above still
		// expects an offset map.
		std::filesystem::remove(f.folder + "/offsetMean.raw");
		Properties keys = f.keys(1);
		DetectorCalibration calibration;
		calibration.configure(&keys);
		EXPECT_TRUE(calibration.calibrated());
		EXPECT_EQ(calibration.offsetMap(), nullptr);
	}
}

TEST(DetectorCalibrationConfigure, LevelIsTheMeanOverGoodPixels)
{
	ScratchFolder scratch("calibration");
	std::vector<float> gain(16);
	for (size_t i = 0; i < gain.size(); ++i)
		gain[i] = float(10 * i);
	std::vector<uint8_t> mask(16, 0);
	// Both mask values, 1 and 2, take a pixel out of the mean. Over all 16 pixels the level would
	// be 1200 / 16 = 75 instead of about 77.14, so the test can tell the two apart.
	mask[3] = 1;
	mask[9] = 2;
	writeRaw(scratch / "gainMean_00.raw", gain);
	writeRaw(scratch / "mask.raw", mask);
	DetectorCalibration calibration;
	calibration.load(scratch.path(), 4, 4, 1);
	ASSERT_TRUE(calibration.calibrated());
	// (0 + 10 + … + 150 − 30 − 90) / 14 = 1080 / 14
	EXPECT_NEAR(calibration.gainLevels()[0], 1080.0 / 14.0, 1e-4);
}

TEST(DetectorCalibrationConfigure, NegativeSizesAndCountsAreRefused)
{
	ConfigureFixture f;
	// Each row has exactly one negative number, so each of the three values is checked by itself.
	for (const auto& [width, height, maps] : std::vector<std::tuple<int, int, int>>{{-4, 4, 1}, {4, -1, 1}, {4, 4, -2}})
	{
		LogRecorder log;
		DetectorCalibration calibration;
		calibration.load(f.folder, width, height, maps);
		EXPECT_FALSE(calibration.calibrated());
		// The folder does hold an offset file, so a null map shows that the refusal comes before
		// any file is read.
		EXPECT_EQ(calibration.offsetMap(), nullptr);
		EXPECT_TRUE(calibration.gainMaps().empty());
		EXPECT_TRUE(log.contains(3, kDetectorCalibrationTestCategory, "negative"));
	}
}

TEST(DetectorCalibrationConfigure, ConfigurationWritesTheKeysOnlyAndNeverTheFolder)
{
	ConfigureFixture f;
	// The folder's maps as 16-bit values: a settings save must leave them exactly as they are.
	writeRaw(f.folder + "/gainMean_00.raw", std::vector<uint16_t>(16, 100));
	// The gain file takes the place of the third map in memory only, which the checks on the
	// folder's files below rely on.
	Properties in = f.keys(3);
	in.setParam("gainFile", f.gainFile);
	in.setParam("depth", 14);
	in.setParam("waterPreCorrectCoeffs", std::vector<double>{0.5, 1.0, 0.25});
	DetectorCalibration calibration;
	calibration.configure(&in);
	ASSERT_TRUE(calibration.calibrated());

	Properties out("Calibration");
	calibration.configuration(&out);
	std::string path, gainFile;
	uint64_t maps = 0;
	int width = 0, height = 0, depth = 0;
	std::vector<double> coefficients;
	EXPECT_TRUE(out.param("path", path) && path == f.folder);
	EXPECT_TRUE(out.param("maps", maps) && maps == 3);
	EXPECT_TRUE(out.param("width", width) && width == 4);
	EXPECT_TRUE(out.param("height", height) && height == 4);
	EXPECT_TRUE(out.param("depth", depth) && depth == 14);
	EXPECT_TRUE(out.param("gainFile", gainFile) && gainFile == f.gainFile);
	EXPECT_TRUE(out.param("waterPreCorrectCoeffs", coefficients) && coefficients == (std::vector<double>{0.5, 1.0, 0.25}));
	// A file key that was not given is left out of the tree altogether instead of being written as
	// an empty path.
	EXPECT_FALSE(out.param("darkFile", path)) << "empty file keys are not written";
	EXPECT_FALSE(out.param("maskFile", path));

	// save() writes gain maps as float, so a hidden save would replace these 16-bit values and
	// show up here.
	EXPECT_EQ(readRaw<uint16_t>(f.folder + "/gainMean_00.raw"), std::vector<uint16_t>(16, 100));
	// In memory the third map holds 700 from the gain file, yet the folder's own file must still
	// hold 300.
	EXPECT_EQ(readRaw<float>(f.folder + "/gainMean_02.raw"), constant(16, 300.0f));
	EXPECT_FALSE(exists(f.folder + "/mask.raw"));

	// Not calibrated: the tree stays as it was.
	DetectorCalibration empty;
	Properties untouched("Calibration");
	untouched.setParam("maps", 5);
	// An object that is not calibrated would have only empty values to offer, and writing them
	// would wipe out settings the user still needs.
	empty.configuration(&untouched);
	int unchanged = 0;
	EXPECT_TRUE(untouched.param("maps", unchanged) && unchanged == 5);
	EXPECT_FALSE(untouched.param("path", path));
}

TEST(DetectorCalibrationConfigure, CalibratedWithoutOffsetOrMaskKeepsItsSizeAndSavesWhatItHolds)
{
	ScratchFolder scratch("calibration");
	const std::string out = CalibrationTest::subfolder(scratch, "out");
	writeRaw(scratch / "gainMean_00.raw", constant(6, 5.0f));
	DetectorCalibration calibration;
	calibration.load(scratch.path(), 3, 2, 1);
	ASSERT_TRUE(calibration.calibrated());
	ASSERT_EQ(calibration.offsetMap(), nullptr);
	Properties keys("Calibration");
	calibration.configuration(&keys);
	// With neither an offset map nor a mask to measure, the 3 × 2 size still has to be known, from
	// the call to load() or from the gain map.
	int width = 0, height = 0;
	EXPECT_TRUE(keys.param("width", width) && width == 3);
	EXPECT_TRUE(keys.param("height", height) && height == 2);
	// Leaving out maps that the object does not hold is not a failure, so save() still returns
	// true.
	EXPECT_TRUE(calibration.save(out));
	EXPECT_TRUE(exists(out + "/gainMean_00.raw"));
	EXPECT_FALSE(exists(out + "/offsetMean.raw"));
	EXPECT_FALSE(exists(out + "/mask.raw"));
}

namespace
{
	/// A 2 × 1 calibration: offset map, gain maps (in this list order) and their levels by construction.
	std::unique_ptr<DetectorCalibration> calibrationOf(const ScratchFolder& scratch, const std::vector<float>& offset,
														const std::vector<std::vector<float>>& gains)
	{
		// The subfolder has a fixed name, so a second call with the same scratch folder writes to
		// the same place and files from the first call may still lie there.
		const std::string folder = CalibrationTest::subfolder(scratch, "maps");
		// An empty list means "no offset map": no file is written, and load() goes on without one.
		if (!offset.empty())
			writeRaw(folder + "/offsetMean.raw", offset);
		for (size_t k = 0; k < gains.size(); ++k)
			writeRaw(folder + "/" + DetectorCalibrationSteps::gainFileName(int(k)), gains[k]);
		auto calibration = std::make_unique<DetectorCalibration>();
		calibration->load(folder, 2, 1, int(gains.size()));
		// This is EXPECT and not ASSERT because a fatal GoogleTest assertion can only be used in a
		// function that returns void.
		EXPECT_TRUE(calibration->calibrated());
		return calibration;
	}

	// Runs the correction on a copy in a 2 × 1 image and returns the result. The list must not
	// hold more than two values, since they are copied without a check of the length.
	template <typename T>
	std::vector<T> corrected(const DetectorCalibration& calibration, const std::vector<T>& values)
	{
		TypedImage<T> image(2, 1);
		std::copy(values.begin(), values.end(), image.pointer());
		calibration.applyCorrection(image);
		return pixels(image);
	}
}

TEST(DetectorCalibrationCorrection, OneGainMap)
{
	ScratchFolder scratch("calibration");
	// Pixel 0: g = 200; pixel 1: g = 0. Level = 100.
	const auto calibration = calibrationOf(scratch, {0.0f, 0.0f}, {{200.0f, 0.0f}});
	ASSERT_EQ(calibration->gainLevels()[0], 100.0f);
	// The result is (value - offset) · level / gain. Pixel 0 gives 50 · 100 / 200 = 25. At pixel 1
	// the gain of 0 is taken as 1, which gives 3 · 100 = 300 instead of a division by zero.
	EXPECT_EQ(corrected<float>(*calibration, {50.0f, 3.0f}), (std::vector<float>{25.0f, 300.0f}));
	const auto withOffset = calibrationOf(scratch, {10.0f, 1.0f}, {{200.0f, 0.0f}});
	// The offset goes off first: (60 - 10) · 0.5 = 25 and (4 - 1) · 100 = 300, the same results as
	// above.
	EXPECT_EQ(corrected<float>(*withOffset, {60.0f, 4.0f}), (std::vector<float>{25.0f, 300.0f}));
}

TEST(DetectorCalibrationCorrection, TwoGainMapsPickOrInterpolateByThePixelsValue)
{
	ScratchFolder scratch("calibration");
	// Map 0 holds 300 at pixel 0 (level 200), map 1 holds 100 (level 100): list order is not level order.
	const auto calibration = calibrationOf(scratch, {0.0f, 0.0f}, {{300.0f, 100.0f}, {100.0f, 100.0f}});
	ASSERT_EQ(calibration->gainLevels(), (std::vector<float>{200.0f, 100.0f}));
	struct Case
	{
		float d;
		float expected;
		const char* why;
	};
	// In the first row 200 lies halfway between the two gains, so the factors 2/3 and 1 are
	// averaged to 0.8333. That makes 166.67, which is cut to 166 on writing to 16 bits. Below both
	// gains the first map gives 50 · 200 / 300 = 33.3; above both the last gives 400 · 100 / 100 =
	// 400.
	const std::vector<Case> cases = {
		{200.0f, 166.0f, "between the maps: (100/200)·200/300 + (100/200)·100/100"},
		{300.0f, 200.0f, "equal to map 0: that map alone"},
		{100.0f, 100.0f, "equal to map 1: that map alone"},
		{50.0f, 33.0f, "below both: map 0 alone (position, not level)"},
		{400.0f, 400.0f, "above both: the last map alone"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.why);
		// The value 7 only fills the second pixel; its result is not looked at.
		EXPECT_EQ(corrected<uint16_t>(*calibration, {uint16_t(c.d), 7})[0], uint16_t(c.expected));
	}
}

TEST(DetectorCalibrationCorrection, WriteBackClampsByPixelType)
{
	ScratchFolder scratch("calibration");
	// Factor 1000 at pixel 0, factor 1 at pixel 1; offset 10 at pixel 1.
	const auto calibration = calibrationOf(scratch, {0.0f, 10.0f}, {{1.0f, 1999.0f}});
	ASSERT_EQ(calibration->gainLevels()[0], 1000.0f);
	// 1 · 1000 is cut to the largest 8-bit value, and 5 - 10 is negative and becomes 0 rather than
	// wrapping round to a large number.
	EXPECT_EQ(corrected<uint8_t>(*calibration, {1, 5}), (std::vector<uint8_t>{255, 0}));
	EXPECT_EQ(corrected<uint16_t>(*calibration, {65, 5}), (std::vector<uint16_t>{65000, 0}));
	// 66 · 1000 = 66000 is over the 16-bit limit, while 65000 in the line above still fits. Pixel
	// 1 has the factor 1000 / 1999, so (12 - 10) · 0.50025 is just above 1 and is cut to 1.
	EXPECT_EQ(corrected<uint16_t>(*calibration, {66, 12}), (std::vector<uint16_t>{65535, 1}));
	// 4294968 · 1000 is only 705 above the largest 32-bit value, so this checks the limit closely.
	EXPECT_EQ(corrected<uint32_t>(*calibration, {4294968, 3}), (std::vector<uint32_t>{4294967295u, 0}));
	EXPECT_EQ(corrected<uint32_t>(*calibration, {4000000, 1000}), (std::vector<uint32_t>{4000000000u, 495}));
}

TEST(DetectorCalibrationCorrection, RefusalsLeaveTheImageUnchanged)
{
	ScratchFolder scratch("calibration");
	const auto calibration = calibrationOf(scratch, {1.0f, 1.0f}, {{2.0f, 2.0f}});
	{
		SCOPED_TRACE("double image");
		LogRecorder log;
		// Pixel type double is refused with a message, and the values come back as they went in.
		EXPECT_EQ(corrected<double>(*calibration, {50.0, 60.0}), (std::vector<double>{50.0, 60.0}));
		EXPECT_TRUE(log.contains(3, kDetectorCalibrationTestCategory, "Data type of input image not supported."));
	}
	{
		SCOPED_TRACE("another size");
		LogRecorder log;
		// Three pixels in a row do not fit the 2 × 1 maps; correcting just the first two would
		// leave a half-corrected image.
		TypedImage<float> image(3, 1);
		image.fill(50.0f);
		calibration->applyCorrection(image);
		EXPECT_EQ(pixels(image), constant(3, 50.0f));
		EXPECT_TRUE(log.contains(3, kDetectorCalibrationTestCategory, "does not match"));
	}
	{
		SCOPED_TRACE("not calibrated");
		DetectorCalibration empty;
		EXPECT_EQ(corrected<float>(empty, {50.0f, 60.0f}), (std::vector<float>{50.0f, 60.0f}));
	}
}

TEST(DetectorCalibrationCorrection, MissingMapsAreTakenAsNeutral)
{
	ScratchFolder scratch("calibration");
	const auto offsetOnly = calibrationOf(scratch, {10.0f, 20.0f}, {});
	// Without gain maps only the offset is subtracted. A float image keeps the negative 5 - 20 =
	// -15, unlike the whole-number types, which stop at 0.
	EXPECT_EQ(corrected<float>(*offsetOnly, {50.0f, 5.0f}), (std::vector<float>{40.0f, -15.0f}));
	// A second scratch folder is needed here: in the first one the offset file of the call above
	// could be loaded again.
	ScratchFolder other("calibration-other");
	const auto gainOnly = calibrationOf(other, {}, {{200.0f, 0.0f}});
	ASSERT_EQ(gainOnly->offsetMap(), nullptr);
	EXPECT_EQ(corrected<float>(*gainOnly, {50.0f, 3.0f}), (std::vector<float>{25.0f, 300.0f}));
}

// The count of gain maps comes from the settings: a huge count must end at the first missing file
// rather than look for every numbered file it names.
TEST(DetectorCalibrationConfigure, HugeMapCountEndsAtTheFirstMissingFile)
{
	ConfigureFixture f;
	DetectorCalibration calibration;
	// The fixture's folder ends at gainMean_02.raw, so loading has to stop at number 03. Preparing
	// the list for about two billion maps up front would run out of time or memory first.
	calibration.load(f.folder, 4, 4, std::numeric_limits<int>::max());
	EXPECT_FALSE(calibration.calibrated());
	// The three maps that were read before the stop are not kept.
	EXPECT_TRUE(calibration.gainMaps().empty());
}
