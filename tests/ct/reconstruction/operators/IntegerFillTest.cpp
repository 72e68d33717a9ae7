/*
 * Checks that a fill writes one integer into every stored value of an image, whatever its pixel
 * type, size, channel count or selection. Each test builds CPU images with a nonzero start value,
 * runs the fill and reads the result back as doubles, so a value left untouched shows up. The
 * single-image call maps the integer through the image's shift and scale unless told that it is
 * already a stored value. The last test covers the failing path, where the image must not be
 * marked as written.
 */
#include "ct/reconstruction/operators/IntegerFill.h"
#include "OperatorTestUtils.h"

#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace IntegerFillTest
{
	namespace
	{
		using OpTest::valuesOf;

		std::shared_ptr<SharedImage> makeImage(PixelType type, int w, int h, int d, int c, double initial)
		{
			auto mem = MemImage::create(ImageDescriptor(type, w, h, d, c));
			// The tag's type is the C++ type of the pixel type, so the static_cast below holds
			// only because the image was created with that same type.
			dispatchPixelType(type, [&](auto tag) {
				using T = decltype(tag);
				static_cast<TypedImage<T>&>(*mem).fill(static_cast<T>(initial));
			});
			return std::make_shared<SharedImage>(std::move(mem));
		}
	}

	TEST(IntegerFill, StoreTable)
	{
		struct Case
		{
			PixelType type;
			int value;
			bool storageValues;
			double shift;
			double scale;
			double stored;
		};
		// The expected value is (value + shift) * scale, then rounded and wrapped for integer
		// types: 70000 - 65536 gives 4464 in a Short, and (7 + 1.0) * 0.1 gives 0.8 in a Double.
		const std::vector<Case> cases = {
			{PixelType::UByte, 300, true, 0.0, 1.0, 44.0},	   // low 8 bits
			{PixelType::UByte, -1, true, 0.0, 1.0, 255.0},
			{PixelType::UByte, 300, false, 0.0, 1.0, 44.0},	   // the identity mapping changes nothing
			{PixelType::UShort, -1, false, 0.0, 1.0, 65535.0},
			{PixelType::UInt, -1, false, 0.0, 1.0, 4294967295.0},
			{PixelType::Short, 70000, false, 0.0, 1.0, 4464.0},
			{PixelType::Byte, 0, false, 2.5, 1.0, 3.0},		   // original 0 is stored 2.5: halves away from zero
			{PixelType::Byte, 0, false, -2.5, 1.0, -3.0},
			{PixelType::Short, 3, false, 0.0, 0.5, 2.0},	   // 1.5 rounds to 2
			{PixelType::Int, 0, true, 2.5, 1.0, 0.0},		   // stored values skip the mapping
			{PixelType::Float, 7, false, 0.0, 0.1, 0.7},	   // no rounding to an integer
			{PixelType::Double, 7, false, 1.0, 0.1, 0.8},
			{PixelType::HFloat, 5, false, 0.0, 1.0, 5.0},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << int(c.type) << " " << c.value << " shift " << c.shift << " scale " << c.scale);
			auto image = makeImage(c.type, 2, 2, 1, 2, 17.0);
			image->setShift(c.shift);
			image->setScale(c.scale);
			std::string why;
			ASSERT_TRUE(CT::detail::fillWithInteger(*image, c.value, c.storageValues, why)) << why;
			// 0.7 has no exact float form, so the expectation is narrowed to float before it is
			// compared with a value read from a float or half-float image.
			for (double v : valuesOf(*image))
				EXPECT_DOUBLE_EQ(v, c.type == PixelType::Float || c.type == PixelType::HFloat ? double(float(c.stored)) : c.stored);
		}
	}

	TEST(IntegerFill, EveryPixelTypeAndManySlices)
	{
		for (PixelType t : {PixelType::Byte, PixelType::UByte, PixelType::Short, PixelType::UShort, PixelType::Int, PixelType::UInt, PixelType::Float, PixelType::Double})
		{
			auto image = makeImage(t, 3, 2, 10, 3, 5.0);
			std::string why;
			ASSERT_TRUE(CT::detail::fillWithInteger(*image, 0, false, why)) << why;
			EXPECT_EQ(valuesOf(*image), std::vector<double>(3 * 2 * 10 * 3, 0.0)) << int(t);
			if (!image->hasGl())
			{
				EXPECT_EQ(image->dirtyMemCount(), 1) << "a CPU fill marks the CPU copy as written";
			}
		}
	}

	TEST(IntegerFill, SetFillCoversUnselectedImages)
	{
		SharedImageSet set;
		set.add(makeImage(PixelType::Float, 2, 1, 1, 1, 4.0));
		set.add(makeImage(PixelType::UShort, 3, 1, 1, 1, 4.0));
		// Only image 0 is selected, yet the set overload must also clear image 1.
		set.setSelection(Selection({0}));
		std::string why;
		ASSERT_TRUE(CT::detail::fillWithInteger(set, 0, why)) << why;
		EXPECT_EQ(valuesOf(*set.get(0)), (std::vector<double>{0, 0}));
		EXPECT_EQ(valuesOf(*set.get(1)), (std::vector<double>{0, 0, 0}));
	}

	namespace
	{
		/// A CPU image whose pixel type has no CPU evaluation (GL's 3-byte code), as a foreign image model might
		/// hand one over.
		class ForeignImage : public MemImage
		{
		public:
			ForeignImage() : MemImage(ImageDescriptor(PixelType(5127), 2, 1, 1, 1)) {}
			std::unique_ptr<MemImage> clone() const override { return std::make_unique<ForeignImage>(); }
			void* data() override { return m_bytes; }
			const void* data() const override { return m_bytes; }
			double valueDouble(size_t) const override { return 0.0; }
			void getRangeDouble(double& min, double& max) const override { min = max = 0.0; }

		private:
			// Two pixels of 3 bytes take 6 of these 8 bytes.
			unsigned char m_bytes[8] = {};
		};
	}

	TEST(IntegerFill, NothingWrittenIsNotMarkedAsModified)
	{
		SharedImage image{std::unique_ptr<MemImage>(std::make_unique<ForeignImage>())};
		std::string why;
		EXPECT_FALSE(CT::detail::fillWithInteger(image, 0, false, why));
		EXPECT_NE(why.find("no CPU evaluation"), std::string::npos) << why;
		// A raised count would announce new CPU data although the fill was refused.
		EXPECT_EQ(image.dirtyMemCount(), 0);
	}
}
