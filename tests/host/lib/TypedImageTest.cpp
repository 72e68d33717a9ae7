/*
 * Checks images in main memory for the listed pixel types: creation from a descriptor, element
 * order, cloning, value range, buffer ownership and raw files. MemImage::create() returns the
 * untyped base, and the tests reach the elements by casting to TypedImage<T>. An unusable
 * descriptor makes create() return null, while the TypedImage constructor throws when type and
 * descriptor disagree.
 */
#include "host/lib/MemImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	const PixelType allTypes[] = {PixelType::Byte, PixelType::UByte, PixelType::Short, PixelType::UShort, PixelType::Int,
								  PixelType::UInt, PixelType::Float, PixelType::Double, PixelType::HFloat};

	std::string tempPath(const std::string& name)
	{
		return (std::filesystem::temp_directory_path() / ("ostrelan_e_" + name)).string();
	}
}

// Every pixel type can be created, written at (x, y, z, c), cloned and read back in the documented order.
TEST(TypedImage, EveryPixelTypeCreateFillCloneIndex)
{
	for (PixelType t : allTypes)
	{
		SCOPED_TRACE(pixelTypeName(t));
		// 4 * 3 * 2 pixels of 2 channels make the 48 elements expected below.
		ImageDescriptor d(t, 4, 3, 2, 2);
		d.shift = 3.0;
		d.scale = 2.0;
		auto img = MemImage::create(d);
		ASSERT_TRUE(img);
		EXPECT_EQ(img->type(), t);
		EXPECT_EQ(img->size(), 48u);
		EXPECT_EQ(img->byteSize(), 48u * pixelTypeSize(t));
		EXPECT_EQ(img->shift(), 3.0);
		EXPECT_EQ(img->scale(), 2.0);

		// Calls the lambda with a value of the element type, from which T is taken; for HFloat the
		// image is a TypedImage<float>.
		dispatchPixelType(t, [&](auto v) {
			using T = decltype(v);
			auto* typed = dynamic_cast<TypedImage<T>*>(img.get());
			ASSERT_NE(typed, nullptr);
			// New images start at zero.
			for (size_t i = 0; i < typed->size(); ++i)
				ASSERT_EQ(typed->pointer()[i], T(0));
			typed->fill(T(7));
			// Index 47 is the last element. The result is the stored 7, without the shift of 3 and
			// scale of 2 applied.
			EXPECT_EQ(typed->valueDouble(47), 7.0);
			// Write each element its own linear number through (x, y, z, c).
			for (int z = 0; z < 2; ++z)
				for (int y = 0; y < 3; ++y)
					for (int x = 0; x < 4; ++x)
						for (int c = 0; c < 2; ++c)
							typed->at(x, y, z, c) = T(((z * 3 + y) * 4 + x) * 2 + c);
			// Cloned while the elements hold 0 to 47. Channels run fastest, then x, y and z, so
			// the linear index equals the value; 47 fits even into a signed byte.
			auto copy = img->clone();
			auto* typedCopy = dynamic_cast<TypedImage<T>*>(copy.get());
			ASSERT_NE(typedCopy, nullptr);
			EXPECT_NE(typedCopy->pointer(), typed->pointer());
			EXPECT_EQ(copy->descriptor(), img->descriptor());
			for (size_t i = 0; i < 48; ++i)
				ASSERT_EQ(typedCopy->valueDouble(i), double(i));
			typed->fill(T(1));
			EXPECT_EQ(typedCopy->valueDouble(5), 5.0); // the clone is independent
			double lo = 0, hi = 0;
			typedCopy->getRangeDouble(lo, hi);
			EXPECT_EQ(lo, 0.0);
			EXPECT_EQ(hi, 47.0);
		});
	}
}

TEST(TypedImage, HalfFloatKeepsAFloatCopy)
{
	auto img = MemImage::create(ImageDescriptor(PixelType::HFloat, 3, 2, 1, 1));
	ASSERT_TRUE(img);
	auto* f = dynamic_cast<TypedImage<float>*>(img.get());
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->type(), PixelType::HFloat);
	f->pointer()[1] = 0.1f; // full float precision on the CPU
	// Rounding to half precision would change 0.1f, so equality shows that the full float is kept.
	EXPECT_EQ(f->valueDouble(1), double(0.1f));
	// The temporary clone lives until the end of this statement, long enough for the cast pointer
	// to be used.
	EXPECT_EQ(dynamic_cast<TypedImage<float>*>(img->clone().get())->type(), PixelType::HFloat);
}

TEST(TypedImage, InvalidDescriptorsAndMismatchedTypes)
{
	ImageDescriptor bad(PixelType(5127), 2, 2, 1, 1);
	EXPECT_EQ(MemImage::create(bad), nullptr);
	EXPECT_EQ(MemImage::create(ImageDescriptor(PixelType::Float, -1, 2, 1, 1)), nullptr);
	// float serves both Float and HFloat, but not UShort; double does not serve HFloat.
	EXPECT_THROW(TypedImage<float>(ImageDescriptor(PixelType::UShort, 2, 2, 1, 1)), std::invalid_argument);
	EXPECT_THROW(TypedImage<double>(ImageDescriptor(PixelType::HFloat, 2, 2, 1, 1)), std::invalid_argument);
	// An empty image is fine and has an empty range.
	TypedImage<uint16_t> empty(0, 0, 0, 1);
	// Starts at 1 so that the zeros below prove getRange() wrote both results.
	uint16_t lo = 1, hi = 1;
	empty.getRange(lo, hi);
	EXPECT_EQ(lo, 0);
	EXPECT_EQ(hi, 0);
}

TEST(TypedImage, RangeIgnoresNaN)
{
	TypedImage<float> img(4, 1, 1, 1);
	// NaN comes first on purpose: a range seeded with the first element would never leave NaN,
	// since comparisons with it are false.
	const float values[] = {NAN, -2.5f, NAN, 4.0f};
	std::copy(values, values + 4, img.pointer());
	float lo, hi;
	img.getRange(lo, hi);
	EXPECT_EQ(lo, -2.5f);
	EXPECT_EQ(hi, 4.0f);
}

TEST(TypedImage, AdoptedAndBorrowedBuffers)
{
	ImageDescriptor d(PixelType::Int, 3, 1, 1, 1);
	std::unique_ptr<int32_t[]> owned(new int32_t[3]{1, 2, 3});
	int32_t* raw = owned.get();
	// The image takes over the array without copying, as the unchanged address shows.
	TypedImage<int32_t> adopted(d, std::move(owned));
	EXPECT_EQ(adopted.pointer(), raw);
	EXPECT_EQ(adopted.valueDouble(2), 3.0);

	std::vector<int32_t> outside{4, 5, 6};
	{
		// With false the image does not own the memory: the vector still frees it, so the image
		// must not.
		TypedImage<int32_t> borrowed(d, outside.data(), false);
		borrowed.fill(9);
	}
	EXPECT_EQ(outside, (std::vector<int32_t>{9, 9, 9})); // still alive and written through
}

TEST(MemImage, RawSaveAndLoadWithOffset)
{
	TypedImage<uint16_t> img(3, 2, 1, 1);
	for (int i = 0; i < 6; ++i)
		img[size_t(i)] = uint16_t(1000 + i);
	const std::string path = tempPath("raw.bin");
	ASSERT_TRUE(img.save(path));
	// Six elements of 2 bytes and no header.
	EXPECT_EQ(std::filesystem::file_size(path), 12u);

	// A file with a 5-byte header in front of the same pixels.
	const std::string withHeader = tempPath("raw_header.bin");
	{
		std::ifstream in(path, std::ios::binary);
		std::ofstream out(withHeader, std::ios::binary);
		out << "HEAD!" << in.rdbuf();
	}
	TypedImage<uint16_t> loaded(3, 2, 1, 1);
	// Offset 5 skips the header, so the first pixel read is 1000.
	ASSERT_TRUE(loaded.load(withHeader, 5));
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(loaded[size_t(i)], 1000 + i);

	// Too short, beyond the end, negative offset or missing: refused, pixels untouched.
	TypedImage<uint16_t> other(3, 2, 1, 1);
	other.fill(77);
	// The file has 5 + 12 = 17 bytes; from offset 6 only 11 remain, one short of the 12 needed.
	EXPECT_FALSE(other.load(withHeader, 6));
	EXPECT_FALSE(other.load(withHeader, 1000));
	EXPECT_FALSE(other.load(withHeader, -1));
	EXPECT_FALSE(other.load(tempPath("does_not_exist.bin"), 0));
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(other[size_t(i)], 77);
	// Saving does not create the missing directory; it reports failure.
	EXPECT_FALSE(img.save(tempPath("no_such_dir/x.bin")));
	std::remove(path.c_str());
	std::remove(withHeader.c_str());
}

TEST(TypedImage, UtilsTypeIds)
{
	// Checked while compiling, so the mapping has to remain usable in constant expressions.
	static_assert(Utils::pixelTypeId<uint16_t>() == PixelType::UShort);
	static_assert(Utils::imageTypeId<float>() == PixelType::Float);
	EXPECT_EQ(int(Utils::imageTypeId<float>()), 0x1406);
}
