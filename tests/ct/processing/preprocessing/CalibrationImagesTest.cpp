/*
 * Checks how raw calibration files are turned into a float image or a dead-pixel mask that fits a
 * reference frame of 512 × 512 pixels. The tests write files of chosen lengths, load them and look
 * at the pixels, the spacing or the logged reason for a refusal. The raw files have no header, so
 * the length alone decides: 1, 2 or 4 bytes per pixel make an image, but only 1 makes a mask.
 */
#include "CalibrationTestUtils.h"

#include "ct/processing/preprocessing/CalibrationImages.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT::PreProcessing;
using namespace Ostrelan::CT::PreProcessingTest;

namespace
{
	constexpr int kCalibrationImagesTestSide = 512;
	constexpr size_t kPixels = size_t(kCalibrationImagesTestSide) * kCalibrationImagesTestSide;

	TypedImage<uint16_t> reference()
	{
		ImageDescriptor d(PixelType::UShort, kCalibrationImagesTestSide, kCalibrationImagesTestSide);
		// The x and y spacings differ from each other and from 1, so the tests can tell whether a
		// loader takes over the frame spacing.
		d.setSpacing(0.25, 0.5, 1.0, true);
		return TypedImage<uint16_t>(d);
	}

	/// Value i of the loaded float image, which must be a 512 × 512 float CPU image.
	float loaded(const SharedImage& image, size_t i)
	{
		const auto* values = dynamic_cast<const TypedImage<float>*>(image.mem());
		EXPECT_NE(values, nullptr);
		// The check above does not stop the test, so a null image must not be read; −1 matches
		// none of the expected values, which are 0 or more.
		return values ? (*values)[i] : -1.f;
	}
}

TEST(CalibrationImages, FileSizeChoosesTheEncodingAndValuesAreKept)
{
	const TypedImage<uint16_t> ref = reference();
	// The remainder stays within 0 to 250 and so fits one byte. Pixel 777 gives 24, hence 24 from
	// the 8-bit file, 1024 from the 16-bit file and 24.5 from the float file, all exact in float.
	auto value = [](size_t i) { return double(i % 251); };
	std::vector<uint8_t> bytes(kPixels);
	std::vector<uint16_t> shorts(kPixels);
	std::vector<float> floats(kPixels);
	for (size_t i = 0; i < kPixels; ++i)
	{
		bytes[i] = uint8_t(value(i));
		shorts[i] = uint16_t(1000 + value(i));
		floats[i] = float(value(i)) + 0.5f;
	}
	struct Case
	{
		std::string path;
		double offset;
	};
	// The three files are written before the first one is loaded, so their names must differ.
	for (const Case& c : {Case{writeRaw("dark8.raw", bytes), 0.0}, Case{writeRaw("dark16.raw", shorts), 1000.0},
			 Case{writeRaw("darkf.raw", floats), 0.5}})
	{
		SCOPED_TRACE(c.path);
		const std::unique_ptr<SharedImage> image = loadImageWithSameSizeAs(ref, c.path);
		ASSERT_NE(image, nullptr);
		const ImageDescriptor& d = image->descriptor();
		EXPECT_EQ(d.pixelType, PixelType::Float);
		EXPECT_EQ(d.dimensions(), Eigen::Vector3i(kCalibrationImagesTestSide, kCalibrationImagesTestSide, 1));
		// The loaded image keeps unit spacing, unlike the dead-pixel mask, which takes that of the
		// frame.
		EXPECT_EQ(d.spacing, Eigen::Vector3d::Ones());
		for (size_t i : {size_t(0), size_t(777), kPixels - 1})
			EXPECT_EQ(loaded(*image, i), float(value(i) + c.offset));
		std::remove(c.path.c_str());
	}
}

TEST(CalibrationImages, UnusableFilesGiveNoImageAndSayWhy)
{
	const TypedImage<uint16_t> ref = reference();
	struct Case
	{
		std::string name;
		size_t bytes;
		std::string message;
	};
	// Lengths of 3, 0 and 8 bytes per pixel match no encoding. One byte more than the pixel count
	// still gives 1 in a whole-number division, so it is refused for the remainder, with the other
	// message.
	const std::vector<Case> cases = {
		{"three.raw", 3 * kPixels, "The file does not have a valid byteSize."},
		{"empty.raw", 0, "The file does not have a valid byteSize."},
		{"eight.raw", 8 * kPixels, "The file does not have a valid byteSize."},
		{"odd.raw", kPixels + 1, "The file has a file size which does not match the input image size."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::string path = writeRaw(c.name, std::vector<uint8_t>(c.bytes, 7));
		LogRecorder log;
		EXPECT_EQ(loadImageWithSameSizeAs(ref, path), nullptr);
		EXPECT_TRUE(log.contains(4, kLogCategory, c.message));
		// The dead-pixel mask is checked the same way.
		log.clear();
		EXPECT_EQ(loadDeadPixelMask(ref, path), nullptr);
		EXPECT_TRUE(log.contains(4, kLogCategory, c.message));
		std::remove(path.c_str());
	}
	const std::string missing = rawPath("missing.raw");
	LogRecorder log;
	EXPECT_EQ(loadImageWithSameSizeAs(ref, missing), nullptr);
	EXPECT_EQ(loadDeadPixelMask(ref, missing), nullptr);
	// One entry from each of the two loaders.
	EXPECT_EQ(log.count(kLogCategory), 2u);
	EXPECT_TRUE(log.contains(4, kLogCategory, "The file does not exist. Path was: " + missing));
}

TEST(CalibrationImages, DeadPixelMaskTakesOneBytePerPixelAndTheFrameSpacing)
{
	const TypedImage<uint16_t> ref = reference();
	std::vector<uint8_t> bytes(kPixels, 0);
	bytes[5] = 1;
	bytes[kPixels - 1] = 255;
	const std::string path = writeRaw("mask.raw", bytes);
	const std::unique_ptr<ExplicitMask> mask = loadDeadPixelMask(ref, path);
	ASSERT_NE(mask, nullptr);
	const TypedImage<uint8_t>& image = *mask->maskImageTyped();
	EXPECT_EQ(image.descriptor().dimensions(), Eigen::Vector3i(kCalibrationImagesTestSide, kCalibrationImagesTestSide, 1));
	EXPECT_EQ(image.descriptor().spacing, Eigen::Vector3d(0.25, 0.5, 1.0));
	EXPECT_EQ(image[5], 1);
	// Mask bytes are kept as they are, not reduced to 0 and 1.
	EXPECT_EQ(image[kPixels - 1], 255);
	EXPECT_EQ(image[6], 0);
	std::remove(path.c_str());

	// A 16-bit sized file is no mask.
	const std::string wide = writeRaw("mask16.raw", std::vector<uint16_t>(kPixels, 1));
	LogRecorder log;
	EXPECT_EQ(loadDeadPixelMask(ref, wide), nullptr);
	EXPECT_TRUE(log.contains(4, kLogCategory, "The file does not have a valid byteSize."));
	std::remove(wide.c_str());
}
