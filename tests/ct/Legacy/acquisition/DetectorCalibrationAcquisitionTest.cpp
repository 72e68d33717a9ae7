// The synthetic calibration acquisition (about 1.1 GB on disk and in memory): its folder layout, and the
// maps computed from it. A program of its own so that CTest can run it alone (label "long").

#include "ct/Legacy/DetectorCalibration.h"

#include "tests/ct/Legacy/DetectorCalibrationTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using CalibrationTest::ScratchFolder;

namespace
{
	const char* const kCategory = "CT.Calibration.DetectorCalibration";
	constexpr int kWidth = 992, kHeight = 672;
	constexpr size_t kPixels = size_t(kWidth) * kHeight;
	constexpr size_t kFirstLag = 66666, kFirstJump = 66680;

	using Frames = std::vector<std::unique_ptr<MemImage>>;

	/// The frame files of a folder in name order, each checked to be one 16-bit frame.
	std::vector<std::filesystem::path> frameFiles(const std::string& folder)
	{
		std::vector<std::filesystem::path> files;
		for (const auto& entry : std::filesystem::directory_iterator(folder))
			files.push_back(entry.path());
		std::sort(files.begin(), files.end());
		for (const auto& file : files)
			EXPECT_EQ(std::filesystem::file_size(file), kPixels * 2) << file;
		return files;
	}

	/// Reads the frames with plain file reads, straight into the images (no buffer to free: under the
	/// address sanitizer freed blocks linger, and these add up to a gigabyte).
	Frames readFrames(const std::vector<std::filesystem::path>& files)
	{
		Frames frames;
		for (const auto& file : files)
		{
			auto frame = TypedImage<uint16_t>::create(kWidth, kHeight);
			std::ifstream in(file, std::ios::binary);
			EXPECT_TRUE(in.read(static_cast<char*>(frame->data()), std::streamsize(frame->byteSize()))) << file;
			frames.push_back(std::move(frame));
		}
		return frames;
	}

	std::vector<uint8_t> expectedMask()
	{
		std::vector<uint8_t> mask(kPixels, 0);
		for (size_t j = 700; j < kPixels; j += kWidth)
			mask[j] = 1;
		mask[22222] = 1;
		for (size_t j = kFirstLag; j < kFirstLag + 5; ++j)
			mask[j] = 2;
		return mask;
	}

	/// The message that starts with the text, or "" when none does.
	std::string messageStartingWith(const LogRecorder& log, const std::string& start, int occurrence)
	{
		for (const Log::Record& record : log.records())
			if (record.text.rfind(start, 0) == 0 && occurrence-- == 0)
				return record.text;
		return "";
	}
}

TEST(DetectorCalibrationAcquisition, SyntheticAcquisitionRevealsThePlantedDefects)
{
	ScratchFolder scratch("calibration");
	DetectorCalibration calibration;
	ASSERT_TRUE(calibration.writeSyntheticAcquisition(scratch.path()));
	EXPECT_FALSE(calibration.calibrated());

	const auto reference = CalibrationTest::readRaw<uint8_t>(scratch / "mask_reference.raw");
	ASSERT_EQ(reference.size(), kPixels);
	EXPECT_EQ(std::count(reference.begin(), reference.end(), 1), 689);
	EXPECT_EQ(std::count(reference.begin(), reference.end(), 0), long(kPixels) - 689);
	for (size_t j = kFirstJump; j < kFirstJump + 11; ++j)
		EXPECT_EQ(reference[j], 1) << j;

	const auto darkFiles = frameFiles(scratch / "darkfield");
	const auto whiteFiles = frameFiles(scratch / "whitefield/01");
	const auto fullFiles = frameFiles(scratch / "full_sequence");
	ASSERT_EQ(darkFiles.size(), 200u);
	ASSERT_EQ(whiteFiles.size(), 200u);
	ASSERT_EQ(fullFiles.size(), 400u);
	EXPECT_EQ(darkFiles.front().filename(), "frame000.raw");
	EXPECT_EQ(darkFiles.back().filename(), "frame399.raw");
	EXPECT_EQ(whiteFiles.front().filename(), "frame100.raw");
	EXPECT_EQ(fullFiles[257].filename(), "frame257.raw");
	EXPECT_EQ(CalibrationTest::readRaw<uint16_t>(darkFiles[150].string()), CalibrationTest::readRaw<uint16_t>(fullFiles[350].string()));
	EXPECT_EQ(CalibrationTest::readRaw<uint16_t>(whiteFiles[7].string()), CalibrationTest::readRaw<uint16_t>(fullFiles[107].string()));
	// Noise of standard deviation 0.5 truncated toward zero, outside the planted defects: mean − 0.5,
	// standard deviation √(0.25 + 1/12).
	for (const auto& [file, mean] : {std::pair{darkFiles[3], 50.0}, std::pair{whiteFiles[150], 3500.0}})
	{
		const auto values = CalibrationTest::readRaw<uint16_t>(file.string());
		double sum = 0.0, squares = 0.0, count = 0.0;
		for (size_t j = 0; j < values.size(); ++j)
			if (reference[j] == 0)
			{
				sum += values[j];
				squares += double(values[j]) * values[j];
				++count;
			}
		const double m = sum / count;
		EXPECT_NEAR(m, mean - 0.5, 0.01) << file;
		EXPECT_NEAR(std::sqrt(squares / count - m * m), std::sqrt(0.25 + 1.0 / 12.0), 0.02) << file;
	}

	// The object takes the frames over: one copy of the acquisition in memory.
	calibration.setFullSequence(readFrames(fullFiles));
	calibration.setDarkImages(readFrames(darkFiles));
	calibration.addWhiteImages(readFrames(whiteFiles));
	std::filesystem::remove_all(scratch.path());

	LogRecorder log;
	calibration.calibrate();
	ASSERT_TRUE(calibration.calibrated());
	EXPECT_TRUE(log.contains(2, kCategory, "673 defective pixels"));
	EXPECT_TRUE(log.contains(2, kCategory, "Marked 5 as defective due to abnormal temporal behavior"));
	EXPECT_TRUE(log.contains(2, kCategory, "Marked 0 as defective due to abnormal temporal behavior"));
	EXPECT_TRUE(log.contains(2, kCategory, "678 defective pixels (incl. pixels with abnormal temporal behavior)"));

	// The windows start at the on frame 100 and the off frame 300: the step into each is the whole
	// response, and each covers 15 steps.
	const std::string profile = "Reference profile after X-rays are turned on/off: ";
	const std::string on = messageStartingWith(log, profile, 0), off = messageStartingWith(log, profile, 1);
	EXPECT_EQ(on.rfind(profile + "1.0000 ", 0), 0u) << on;
	EXPECT_EQ(off.rfind(profile + "-1.0000 ", 0), 0u) << off;
	EXPECT_EQ(std::count(on.begin(), on.end(), ' ') - std::count(profile.begin(), profile.end(), ' '), 15);
	EXPECT_EQ(std::count(off.begin(), off.end(), ' ') - std::count(profile.begin(), profile.end(), ' '), 15);

	// Dead pixels 1, lagging pixels 2; the pixels whose gain jumps by 5 % pass both tests.
	const TypedImage<unsigned char>& mask = *calibration.defectMask();
	const std::vector<uint8_t> found(mask.pointer(), mask.pointer() + mask.size());
	EXPECT_TRUE(found == expectedMask());
	for (size_t j = kFirstJump; j < kFirstJump + 11; ++j)
		EXPECT_EQ(found[j], 0) << j;
}
