/*
 * Checks cropping, rotating, flipping, downsampling and pixel type conversion on a six-pixel
 * image, small enough to write each expected result out by hand. Most tests build the image with
 * twoByThree() and pass the result to expectImage(), which compares shape, values and value
 * mapping together. Operations that create an image signal refusal with a null pointer, while the
 * in-place flip returns false.
 */
#include "host/lib/ImageProcessing.h"

#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Ostrelan;

namespace
{
	/// The 2 × 3 image (two columns, three rows)
	///   1 2
	///   3 4
	///   5 6
	/// of the pixel type, spacing (0.5, 2, 1), value mapping shift 7, scale 2.
	template <typename T = float>
	std::unique_ptr<TypedImage<T>> twoByThree()
	{
		ImageDescriptor d(pixelTypeOf<T>(), 2, 3);
		d.setSpacing(0.5, 2.0, 1.0, true);
		d.shift = 7.0;
		d.scale = 2.0;
		auto image = std::make_unique<TypedImage<T>>(d);
		// Pixel (x, y) holds 2 * y + x + 1, so each value tells where it came from.
		for (int i = 0; i < 6; ++i)
			(*image)[size_t(i)] = T(i + 1);
		return image;
	}

	/// Width, height and the values row after row.
	void expectImage(const MemImage* image, int w, int h, const std::vector<double>& values)
	{
		// A failed ASSERT leaves only this helper; the calling test goes on with its next
		// statement.
		ASSERT_NE(image, nullptr);
		ASSERT_EQ(image->descriptor().width, w);
		ASSERT_EQ(image->descriptor().height, h);
		ASSERT_EQ(image->size(), values.size());
		for (size_t i = 0; i < values.size(); ++i)
			EXPECT_EQ(image->valueDouble(i), values[i]) << "value " << i;
		// The mapping is that of twoByThree(), so this helper suits only images derived from it by
		// operations that keep shift and scale.
		EXPECT_EQ(image->descriptor().shift, 7.0);
		EXPECT_EQ(image->descriptor().scale, 2.0);
	}
}

TEST(ImageProcessing, CropKeepsTheBoxAndWholeAxesForMinusOne)
{
	const auto image = twoByThree();
	// The size comes first and the offset second: one column from x = 1 and two rows from y = 1
	// give 4 and 6. A size of -1 takes the whole axis and ignores its offset, which is why the 5
	// in the next call does no harm.
	expectImage(ImageProcessing::createCropped(*image, {1, 2, -1}, {1, 1, -1}).get(), 1, 2, {4, 6});
	expectImage(ImageProcessing::createCropped(*image, {-1, 2, -1}, {5, 0, 0}).get(), 2, 2, {1, 2, 3, 4});
	expectImage(ImageProcessing::createCropped(*image, {2, 1, 1}, {0, 2, 0}).get(), 2, 1, {5, 6});
	// Boxes that leave the image or hold nothing.
	EXPECT_EQ(ImageProcessing::createCropped(*image, {2, 2, -1}, {1, 0, 0}), nullptr);
	// A size of 0 is an empty box and not another way to ask for the whole axis.
	EXPECT_EQ(ImageProcessing::createCropped(*image, {0, 2, -1}, {0, 0, 0}), nullptr);
	// Only -1 is special as an offset; -2 is refused.
	EXPECT_EQ(ImageProcessing::createCropped(*image, {1, 1, -1}, {-2, 0, 0}), nullptr);
}

TEST(ImageProcessing, CropOffsetMinusOneCentresTheBox)
{
	const auto image = twoByThree();
	// Rows: 3 − 1 leaves one above and one below; columns: 2 − 1 leaves the odd pixel at the high end.
	expectImage(ImageProcessing::createCropped(*image, {2, 1, -1}, {0, -1, -1}).get(), 2, 1, {3, 4});
	// One of two columns leaves 1 pixel, and 1 / 2 rounds down to column 0. One of three rows
	// leaves 2, which gives row 1, and pixel (0, 1) holds 3.
	expectImage(ImageProcessing::createCropped(*image, {1, 1, -1}, {-1, -1, -1}).get(), 1, 1, {3});
	expectImage(ImageProcessing::createCropped(*image, {2, 3, -1}, {-1, -1, -1}).get(), 2, 3, {1, 2, 3, 4, 5, 6});
	EXPECT_EQ(ImageProcessing::createCropped(*image, {3, 1, -1}, {-1, -1, -1}), nullptr);
}

TEST(ImageProcessing, RotationsAndFlipsFollowTheTable)
{
	// Seen with row 0 at the top: 90 turns clockwise, 270 counter-clockwise.
	struct Case
	{
		// A flip axis of -1 means no flip. Otherwise the flip acts on the turned image: 90 gives
		// rows 5 3 1 and 6 4 2, flipping axis 0 reverses each row to 1 3 5 and 2 4 6, and flipping
		// axis 1 swaps the two rows.
		int angle, flipAxis;
		std::vector<double> values;
	};
	const std::vector<Case> cases = {
		{90, -1, {5, 3, 1, 6, 4, 2}},
		{270, -1, {2, 4, 6, 1, 3, 5}},
		{-90, -1, {2, 4, 6, 1, 3, 5}},
		{90, 0, {1, 3, 5, 2, 4, 6}},
		{90, 1, {6, 4, 2, 5, 3, 1}},
		{270, 0, {6, 4, 2, 5, 3, 1}},
	};
	const auto image = twoByThree<uint16_t>();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.angle << " flip " << c.flipAxis);
		const std::unique_ptr<MemImage> turned = ImageProcessing::createRotated(*image, 2, c.angle, c.flipAxis);
		expectImage(turned.get(), 3, 2, c.values);
		EXPECT_EQ(turned->descriptor().pixelType, PixelType::UShort);
		// A quarter turn exchanges width and height, so the x and y spacings have to change places
		// too.
		EXPECT_EQ(turned->descriptor().spacing, Eigen::Vector3d(2.0, 0.5, 1.0));
	}
	expectImage(ImageProcessing::createRotated(*image, 2, 180).get(), 2, 3, {6, 5, 4, 3, 2, 1});
	EXPECT_EQ(ImageProcessing::createRotated(*image, 0, 90), nullptr);
	EXPECT_EQ(ImageProcessing::createRotated(*image, 2, 45), nullptr);

	auto flipped = twoByThree<uint16_t>();
	ASSERT_TRUE(ImageProcessing::computeFlipped(*flipped, 0));
	expectImage(flipped.get(), 2, 3, {2, 1, 4, 3, 6, 5});
	// The flip works in place, so the second case needs a fresh image.
	flipped = twoByThree<uint16_t>();
	ASSERT_TRUE(ImageProcessing::computeFlipped(*flipped, 1));
	expectImage(flipped.get(), 2, 3, {5, 6, 3, 4, 1, 2});
	EXPECT_FALSE(ImageProcessing::computeFlipped(*flipped, 3));
}

TEST(ImageProcessing, DownsamplingAveragesWholeBlocks)
{
	// The odd last row (5 6) is dropped; with partial blocks it is averaged alone.
	const auto image = twoByThree();
	// Without partial blocks only the block 1 2 3 4 remains, with mean 10 / 4 = 2.5. The spacing
	// grows by the factors.
	const std::unique_ptr<MemImage> half = ImageProcessing::createDownsampled(*image, {2, 2, 1}, false, 1);
	expectImage(half.get(), 1, 1, {2.5});
	EXPECT_EQ(half->descriptor().spacing, Eigen::Vector3d(1.0, 4.0, 1.0));
	expectImage(ImageProcessing::createDownsampled(*image, {2, 2, 1}, true, 1).get(), 1, 2, {2.5, 5.5});
	// The last argument selects how a block is reduced. With 1 it is the mean; with 2 it is the
	// maximum, so the columns 1 3 and 2 4 give 3 and 4 where means would be 2 and 3.
	expectImage(ImageProcessing::createDownsampled(*image, {1, 2, 1}, false, 2).get(), 2, 1, {3, 4});
	// Integer means are stored rounded half away from zero.
	expectImage(ImageProcessing::createDownsampled(*twoByThree<uint8_t>(), {2, 2, 1}, false, 1).get(), 1, 1, {3});
	EXPECT_EQ(ImageProcessing::createDownsampled(*image, {0, 2, 1}, false, 1), nullptr);
	// A factor of 4 on an axis of 2 pixels leaves no whole block, hence no image.
	EXPECT_EQ(ImageProcessing::createDownsampled(*image, {4, 1, 1}, false, 1), nullptr);
}

TEST(ImageProcessing, FloatAndConvertedCopiesKeepValuesAndMapping)
{
	const std::unique_ptr<MemImage> asFloat = ImageProcessing::createFloat(*twoByThree<uint16_t>(), 0);
	expectImage(asFloat.get(), 2, 3, {1, 2, 3, 4, 5, 6});
	EXPECT_EQ(asFloat->descriptor().pixelType, PixelType::Float);
	EXPECT_EQ(asFloat->descriptor().spacing, Eigen::Vector3d(0.5, 2.0, 1.0));
	EXPECT_EQ(ImageProcessing::createFloat(*twoByThree<uint16_t>(), 1), nullptr);

	auto odd = twoByThree<float>();
	// Values are rounded half away from zero and then wrapped modulo 256, not clamped: -1 becomes
	// 255, 300 becomes 44, and -2.5 becomes -3 and then 253. NaN becomes 0.
	const std::vector<float> values = {-1.f, 300.f, 2.5f, -2.5f, std::nanf(""), 254.4f};
	for (size_t i = 0; i < values.size(); ++i)
		(*odd)[i] = values[i];
	const std::unique_ptr<MemImage> bytes = ImageProcessing::createConverted(*odd, PixelType::UByte);
	expectImage(bytes.get(), 2, 3, {255, 44, 3, 253, 0, 254});
	expectImage(ImageProcessing::createConverted(*twoByThree<int8_t>(), PixelType::Double).get(), 2, 3, {1, 2, 3, 4, 5, 6});
}

TEST(ImageProcessing, FloatModeTwoMapsIntegersOntoTheUnitRangeOfTheirType)
{
	struct Case
	{
		PixelType type;
		double stored, expected;
	};
	// Unsigned types divide by their maximum, signed ones count from their minimum.
	const std::vector<Case> cases = {
		{PixelType::UShort, 65535.0, 1.0},
		{PixelType::UShort, 64224.0, 64224.0 / 65535.0},
		{PixelType::UByte, 51.0, 0.2},
		{PixelType::Byte, -128.0, 0.0},
		{PixelType::Byte, 127.0, 1.0},
		{PixelType::Short, 0.0, 32768.0 / 65535.0},
		{PixelType::UInt, 4294967295.0, 1.0},
		{PixelType::Int, -2147483648.0, 0.0},
		{PixelType::Float, 1234.5, 1234.5},
		{PixelType::Double, -0.25, -0.25},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(pixelTypeName(c.type) + " " + std::to_string(c.stored));
		ImageDescriptor d(c.type, 2, 1);
		d.shift = 3.0;
		d.scale = 2.0;
		std::unique_ptr<MemImage> image = MemImage::create(d);
		// The lambda receives a value of the C++ type that belongs to c.type. The image was
		// created with the same pixel type, so the unchecked cast matches its real class.
		dispatchPixelType(c.type, [&](auto tag) {
			using T = decltype(tag);
			static_cast<TypedImage<T>&>(*image)[0] = T(c.stored);
		});
		const std::unique_ptr<MemImage> asFloat = ImageProcessing::createFloat(*image, 2);
		ASSERT_NE(asFloat, nullptr);
		EXPECT_EQ(asFloat->descriptor().pixelType, PixelType::Float);
		EXPECT_NEAR(asFloat->valueDouble(0), c.expected, 1e-6 * std::max(1.0, std::abs(c.expected)));
		// The value mapping follows, so that the original value stays the same (to float precision of the
		// stored value, which the mapping scales up by 1 / scale).
		const double original = image->storageToOriginal(c.stored);
		// For UShort 65535 the original is 65535 / 2 - 3 = 32764.5. The float value is 1, so the
		// scale must become 2 / 65535 with the shift still 3. Signed types need a new shift as
		// well: for Byte it is 3 + 128 / 2 = 67 with scale 2 / 255, so that 0 maps back to -67,
		// the original of -128.
		EXPECT_NEAR(asFloat->storageToOriginal(asFloat->valueDouble(0)), original,
					1e-6 * (std::abs(c.expected) / asFloat->descriptor().scale + std::abs(original)));
	}
	EXPECT_EQ(ImageProcessing::createFloat(*twoByThree<uint16_t>(), 3), nullptr);
}
