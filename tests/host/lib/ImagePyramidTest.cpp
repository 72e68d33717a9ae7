/*
 * Covers the image pyramid and the component that stashes named lists of matrices. A pyramid uses
 * the source image as level 0 and halves each level from the one above; the tests compare the
 * levels with an independent block mean, then change the source and propagate the change
 * downwards. The stash tests check the order and lookup of its entries, then write it to text,
 * read it back through the factory and damage one entry.
 */
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/BoxMask.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/ImagePyramid.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <random>

using namespace Ostrelan;

namespace
{
	/// Plain reference: the mean of each 2 × 2 (× 2) block, partial blocks over the pixels they hold.
	std::vector<float> blockMean(const std::vector<float>& in, const Eigen::Vector3i& d, Eigen::Vector3i& out)
	{
		// An axis of one pixel is not reduced, so 13 × 9 × 1 becomes 7 × 5 × 1. The sizes are
		// rounded up to keep partial blocks.
		const Eigen::Vector3i f(d[0] > 1 ? 2 : 1, d[1] > 1 ? 2 : 1, d[2] > 1 ? 2 : 1);
		for (int k = 0; k < 3; ++k)
			out[k] = (d[k] + f[k] - 1) / f[k];
		std::vector<float> r(size_t(out.prod()));
		for (int z = 0; z < out[2]; ++z)
			for (int y = 0; y < out[1]; ++y)
				for (int x = 0; x < out[0]; ++x)
				{
					double sum = 0.0;
					int count = 0;
					// The upper limits cut blocks off at the image border: with 13 columns, the
					// last block starts at column 12 and holds only that one. Since the output
					// size is rounded up no further than that, each block has at least one pixel
					// and count is not 0.
					for (int zz = z * f[2]; zz < std::min(d[2], (z + 1) * f[2]); ++zz)
						for (int yy = y * f[1]; yy < std::min(d[1], (y + 1) * f[1]); ++yy)
							for (int xx = x * f[0]; xx < std::min(d[0], (x + 1) * f[0]); ++xx, ++count)
								sum += in[size_t((zz * d[1] + yy) * d[0] + xx)];
					r[size_t((z * out[1] + y) * out[0] + x)] = float(sum / count);
				}
		return r;
	}

	std::vector<float> values(const SharedImage& image)
	{
		// The cast is unchecked, so call this only for images that hold floats.
		const auto* mem = static_cast<const TypedImage<float>*>(image.mem());
		return std::vector<float>(mem->pointer(), mem->pointer() + mem->size());
	}
}

TEST(ImagePyramidTest, LevelsAreBlockMeansThatKeepTheExtent)
{
	std::mt19937 rng(69);
	std::uniform_real_distribution<float> u(-5.0f, 5.0f);
	// The sizes cover odd axes with partial blocks, a flat image that halves evenly at first, and
	// a true volume.
	for (const Eigen::Vector3i& dims : {Eigen::Vector3i(13, 9, 1), Eigen::Vector3i(16, 8, 1), Eigen::Vector3i(7, 6, 5)})
	{
		auto mem = TypedImage<float>::create(dims[0], dims[1], dims[2]);
		mem->setSpacing(Eigen::Vector3d(0.5, 0.75, 2.0), true);
		for (size_t k = 0; k < mem->size(); ++k)
			mem->pointer()[k] = u(rng);
		// Copied before the image takes ownership of mem, which is empty afterwards.
		std::vector<float> reference(mem->pointer(), mem->pointer() + mem->size());
		SharedImage image{std::unique_ptr<MemImage>(std::move(mem))};
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = 3.0;
		image.setMatrix(m);
		ImagePyramid pyramid(image, false, false, true);
		pyramid.uploadLevels = false;
		pyramid.createLevels(4);
		// The count includes the source, so createLevels(4) adds three reduced levels and index 4
		// is already past the end.
		ASSERT_EQ(pyramid.numLevels(), 4);
		EXPECT_EQ(pyramid.level(0), &image);
		EXPECT_EQ(pyramid.level(4), nullptr);
		Eigen::Vector3i d = dims;
		for (int j = 1; j < 4; ++j)
		{
			Eigen::Vector3i next;
			// The reference is reduced from its own previous level, as a mean of means. With
			// partial blocks this differs from averaging 4 × 4 source pixels directly, because a
			// narrow border block then weighs as much as a full one.
			reference = blockMean(reference, d, next);
			d = next;
			const SharedImage& level = *pyramid.level(j);
			ASSERT_EQ(level.dimensions(), d) << "level " << j;
			const std::vector<float> got = values(level);
			for (size_t k = 0; k < got.size(); ++k)
				ASSERT_NEAR(got[k], reference[k], 1e-5) << "level " << j << " pixel " << k;
			// 13 columns of 0.5 span 6.5, and level 1 has 7 columns, so its spacing must be 6.5 /
			// 7 and not simply double.
			EXPECT_TRUE(level.extent().isApprox(image.extent(), 1e-12));
			EXPECT_TRUE(level.matrix().isApprox(m));
		}
	}
}

TEST(ImagePyramidTest, MaskIsCarriedDownAndPropagationKeepsTheLevelObjects)
{
	auto mem = TypedImage<float>::create(16, 16);
	SharedImage image{std::unique_ptr<MemImage>(std::move(mem))};
	ImagePyramid pyramid(image, false, false, true);
	pyramid.uploadLevels = false;
	pyramid.createLevels(3);
	EXPECT_EQ(pyramid.level(1)->mask(), nullptr);
	auto box = std::make_shared<BoxMask>(Eigen::Vector3i(16, 16, 1));
	// The corners are relative to the image and not counted in pixels, which is why the resized
	// masks further down keep the same minimum.
	box->setBox(Eigen::Vector3f(0.25f, 0.25f, -1.0f), Eigen::Vector3f(0.5f, 0.75f, 1.0f));
	image.setMask(box);
	static_cast<TypedImage<float>*>(image.mem())->pointer()[0] = 8.0f;
	image.setDirtyMem();
	// Both the raw pointer and the shared handle are taken before propagating, to show that the
	// level is refilled in place and holders of it stay valid.
	SharedImage* level1 = pyramid.level(1);
	const std::shared_ptr<SharedImage> handle = pyramid.levelHandle(1);
	ASSERT_TRUE(pyramid.propagateDown(0));
	EXPECT_EQ(pyramid.level(1), level1);
	EXPECT_EQ(handle.get(), level1);
	// The 8 shares its block with three zeros, 8 / 4 = 2, and one level further down 2 / 4 = 0.5.
	EXPECT_FLOAT_EQ(values(*level1)[0], 2.0f);
	EXPECT_FLOAT_EQ(values(*pyramid.level(2))[0], 0.5f);
	for (int j : {1, 2})
	{
		auto* resized = dynamic_cast<BoxMask*>(pyramid.level(j)->mask().get());
		ASSERT_NE(resized, nullptr);
		EXPECT_EQ(resized->dimensions(), Eigen::Vector3i(16 >> j, 16 >> j, 1));
		EXPECT_TRUE(resized->min().isApprox(box->min()));
	}
	// Three levels have the indices 0 to 2, so 3 is refused.
	EXPECT_FALSE(pyramid.propagateDown(3));
	// Without carrying the mask the levels have none.
	ImagePyramid bare(image, false, false, false);
	bare.createLevels(2);
	EXPECT_EQ(bare.level(1)->mask(), nullptr);
}

TEST(TransformationStashTest, NamedListsInOrder)
{
	SharedImageSet set;
	TransformationStashDataComponent& stash = TransformationStashDataComponent::of(set);
	// Asking the same set again must return the component it already has, not a second one.
	EXPECT_EQ(&TransformationStashDataComponent::of(set), &stash);
	Eigen::Matrix4d a = Eigen::Matrix4d::Identity(), b = 2.0 * Eigen::Matrix4d::Identity();
	stash.setOriginal({a});
	stash.append({a}, "x_orig");
	stash.append({b}, "x_reg");
	stash.append({a, b}, "x_reg");
	ASSERT_EQ(stash.entries().size(), 3u);
	EXPECT_EQ(stash.entries()[1].first, "x_reg");
	EXPECT_EQ(stash.count("x_reg"), 2);
	ASSERT_NE(stash.find("x_reg"), nullptr);
	// The two lists named x_reg hold one and two matrices. A size of 2 shows that find() returns
	// the later list, neither the first nor both joined.
	EXPECT_EQ(stash.find("x_reg")->size(), 2u);
	EXPECT_EQ(stash.find("none"), nullptr);
	// The original list is kept apart and does not count among the three entries.
	EXPECT_EQ(stash.original().size(), 1u);
}

// The stash is saved with its data: written and read back through the settings text it is equal, entries in
// order and names repeated; the factory knows it by id; a damaged matrix ends only its own list.
TEST(TransformationStashTest, ReadsBackWhatItWrites)
{
	TransformationStashDataComponent stash;
	Eigen::Matrix4d a = Eigen::Matrix4d::Identity(), b = Eigen::Matrix4d::Identity();
	a(0, 3) = 1.25;
	b.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	// -7 / 3 and the rotation have no short decimal form, so the text must carry enough digits to
	// pass the 1e-12 comparison.
	b(2, 3) = -7.0 / 3.0;
	stash.setOriginal({a, b});
	stash.append({b}, "x_reg");
	// A list without matrices must survive as an entry of its own, or the later entries would move
	// up.
	stash.append({}, "empty");
	stash.append({a, b, a}, "x_reg");

	Properties written;
	stash.configuration(&written);
	const auto text = PropertiesIO::saveToString(written);
	const auto read = PropertiesIO::loadFromString(text);
	ASSERT_NE(read, nullptr) << text;
	auto created = DataComponentFactory::get().create("TransformationStashDataComponent");
	ASSERT_NE(created, nullptr);
	auto* copy = dynamic_cast<TransformationStashDataComponent*>(created.get());
	ASSERT_NE(copy, nullptr);
	// This entry must be gone after configure(). If reading added to the existing entries, the
	// size check below would fail.
	copy->append({a}, "stale");
	copy->configure(read.get());
	auto same = [](const TransformationStashDataComponent::Matrices& x, const TransformationStashDataComponent::Matrices& y) {
		if (x.size() != y.size())
			return false;
		for (size_t i = 0; i < x.size(); ++i)
			if (!x[i].isApprox(y[i], 1e-12))
				return false;
		return true;
	};
	EXPECT_TRUE(same(copy->original(), stash.original())) << text;
	ASSERT_EQ(copy->entries().size(), stash.entries().size()) << text;
	for (size_t i = 0; i < stash.entries().size(); ++i)
	{
		EXPECT_EQ(copy->entries()[i].first, stash.entries()[i].first);
		EXPECT_TRUE(same(copy->entries()[i].second, stash.entries()[i].second)) << i;
	}

	// "matrix1" of the first entry damaged: that list keeps matrix0 only, the others are whole.
	auto damaged = PropertiesIO::loadFromString(text);
	Properties* first = damaged->subPropertiesAll("Entry")[0];
	// The first entry was written with a single matrix, so this puts an unreadable second one
	// behind it.
	first->setParam("matrix1", std::string("not a matrix"));
	first->setParam("matrix0", b);
	TransformationStashDataComponent partial;
	partial.configure(damaged.get());
	ASSERT_EQ(partial.entries().size(), 3u);
	EXPECT_EQ(partial.entries()[0].second, TransformationStashDataComponent::Matrices{b});
	EXPECT_EQ(partial.entries()[2].second.size(), 3u);
	EXPECT_EQ(partial.original().size(), 2u);
}

TEST(ImagePyramidTest, MaximumAndIntegerFlags)
{
	auto mem = TypedImage<uint8_t>::create(3, 2);
	// The rows are 1 2 9 and 3 4 8. The full block 1 2 3 4 has mean 2.5 and maximum 4; the partial
	// block 9 8 has mean 8.5 and maximum 9.
	const uint8_t v[] = {1, 2, 9, 3, 4, 8};
	std::copy(v, v + 6, mem->pointer());
	SharedImage image{std::unique_ptr<MemImage>(std::move(mem))};
	struct Case
	{
		// Without the integer flag the levels are floats even for a byte source; with it they keep
		// the source type.
		bool maximum, integer;
		PixelType type;
		float first, second;
	};
	for (const Case& c : {Case{false, false, PixelType::Float, 2.5f, 8.5f}, Case{true, false, PixelType::Float, 4.0f, 9.0f},
						  Case{true, true, PixelType::UByte, 4.0f, 9.0f}})
	{
		ImagePyramid pyramid(image, c.maximum, c.integer, false);
		pyramid.uploadLevels = false;
		pyramid.createLevels(2);
		const SharedImage& level = *pyramid.level(1);
		ASSERT_EQ(level.dimensions(), Eigen::Vector3i(2, 1, 1));
		EXPECT_EQ(level.descriptor().pixelType, c.type);
		if (c.type == PixelType::Float)
		{
			EXPECT_FLOAT_EQ(values(level)[0], c.first);
			EXPECT_FLOAT_EQ(values(level)[1], c.second);
		}
		else
		{
			// values() would read these bytes as floats, so the byte level is accessed through its
			// own type.
			const auto* bytes = static_cast<const TypedImage<uint8_t>*>(level.mem());
			EXPECT_EQ(bytes->pointer()[0], uint8_t(c.first));
			EXPECT_EQ(bytes->pointer()[1], uint8_t(c.second));
		}
	}
}
