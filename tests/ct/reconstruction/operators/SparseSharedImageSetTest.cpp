/*
 * Tests how a set of images is cloned into a new container, how a small pool of images serves the
 * frames of a longer set, and how GPU images are reused. Most checks compare image pointers, since
 * identity shows which image a frame refers to. A window needs a fixed order: create it, set the
 * selection on its container, then update it to bind the pool to the selected frames. The last
 * test needs a current GL context.
 */
#include "OperatorTestUtils.h"

#include "ct/data/GlWorkImages.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

TEST(SparseSharedImageSetTest, CloneContainerKeepsLayoutNotValues)
{
	auto source = OpTest::makeSet(3, 4, 3, 1, 2, [](int, int) { return 7.0; }, PixelType::UShort);
	// Shift and scale differ from 0 and 1 here so that the defaults found in the loop below prove
	// that the value mapping is not copied.
	source->get(1)->setShift(5.0);
	source->get(1)->setScale(2.0);
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 12.0;
	source->setMatrix(m, 2, false);
	source->setSelection(Selection(std::vector<int>{0, 2}));

	// A channel count of 0 keeps the source's two channels, while the 1 passed further down gives
	// one. In the same way std::nullopt keeps the source's UShort, where a given pixel type
	// replaces it.
	auto clone = CT::detail::cloneContainer(*source, PixelType::Float, 0);
	ASSERT_EQ(clone->size(), 3);
	for (int i = 0; i < 3; ++i)
	{
		const ImageDescriptor& d = clone->get(i)->descriptor();
		EXPECT_EQ(d.pixelType, PixelType::Float);
		EXPECT_EQ(d.channels, 2);
		EXPECT_EQ(d.width, 4);
		EXPECT_EQ(d.shift, 0.0);
		EXPECT_EQ(d.scale, 1.0);
		EXPECT_NE(clone->get(i), source->get(i));
	}
	EXPECT_TRUE(clone->matrix(2).isApprox(m));
	EXPECT_EQ(clone->selection().size(), 2);
	EXPECT_EQ(CT::detail::cloneContainer(*source, std::nullopt, 1)->get(0)->descriptor().pixelType, PixelType::UShort);
	EXPECT_EQ(CT::detail::cloneContainer(*source, std::nullopt, 1)->get(0)->descriptor().channels, 1);
}

TEST(SparseSharedImageSetTest, WindowMapsFramesOntoThePool)
{
	auto source = OpTest::makeSet(40, 2, 2, 1);
	for (int i = 0; i < 40; ++i)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// The translation carries the frame index, so the 17 read back later shows that matrices
		// stay with their frames while the images move.
		m(0, 3) = i;
		source->setMatrix(m, i, false);
	}
	CT::detail::SparseSharedImageSet window = CT::detail::createSparseSharedImageSetContainer(*source, 10, PixelType::Float, 0);
	ASSERT_EQ(window.images.size(), 10u);
	ASSERT_EQ(window.container->size(), 40);
	// Before any selection, frame 37 lands on image 7 of the 10, which is 37 modulo 10.
	EXPECT_EQ(window.container->getShared(37), window.images[7]);

	window.container->setSelection(Selection(std::vector<int>{5, 17, 29}));
	// The selected frames now take pool images in selection order: 5, 17 and 29 get images 0, 1
	// and 2, where the modulo would give 5, 7 and 9.
	CT::detail::updateSparseSharedImageSet(window);
	EXPECT_EQ(window.container->getShared(5), window.images[0]);
	EXPECT_EQ(window.container->getShared(17), window.images[1]);
	EXPECT_EQ(window.container->getShared(29), window.images[2]);
	EXPECT_DOUBLE_EQ(window.container->matrix(17)(0, 3), 17.0);

	CT::detail::SparseSharedImageSet moved = std::move(window);
	EXPECT_TRUE(window.images.empty());
	EXPECT_FALSE(window.container);
	EXPECT_EQ(moved.source, source.get());
}

TEST(SparseSharedImageSetTest, WindowsThatCannotWorkFailClearly)
{
	auto source = OpTest::makeSet(6, 2, 2, 1);
	// No image for any frame.
	EXPECT_THROW(CT::detail::createSparseSharedImageSetContainer(*source, 0, std::nullopt, 0), std::invalid_argument);

	// More selected frames than the pool holds: refused, nothing re-bound.
	CT::detail::SparseSharedImageSet window = CT::detail::createSparseSharedImageSetContainer(*source, 2, std::nullopt, 0);
	window.container->setSelection(Selection(std::vector<int>{1, 3, 5}));
	// This is a copy of the image list, so the comparison after the throw notices even a partial
	// re-binding.
	const auto before = window.container->images();
	EXPECT_THROW(CT::detail::updateSparseSharedImageSet(window), std::invalid_argument);
	EXPECT_EQ(window.container->images(), before);
	// An empty selection counts as all frames, which is also more than the pool.
	window.container->setSelection(Selection());
	EXPECT_THROW(CT::detail::updateSparseSharedImageSet(window), std::invalid_argument);

	// One image per frame: nothing to do.
	CT::detail::SparseSharedImageSet full = CT::detail::createSparseSharedImageSetContainer(*source, -1, std::nullopt, 0);
	EXPECT_EQ(full.images.size(), 6u);
	EXPECT_NO_THROW(CT::detail::updateSparseSharedImageSet(full));
	EXPECT_EQ(CT::detail::countSelectedFrames(source.get(), Selection::EmptyIsAll), 6);
	EXPECT_EQ(CT::detail::countSelectedFrames(source.get(), Selection::EmptyIsFocus), 1);
	EXPECT_EQ(CT::detail::countSelectedFrames(nullptr, Selection::EmptyIsAll), 0);
}

// The pool hands a texture out again only once its last taker let go, and only for the same storage;
// a work set cloned through it draws its GPU images from it.
TEST(SparseSharedImageSetTest, WorkImagesComeBackOnlyWhenReleased)
{
	ASSERT_TRUE(GL::hasCurrentContext()) << "the GPU tests need the test main's GL context";
	auto source = OpTest::makeSet(2, 8, 4, 1, 2);
	source->uploadGl();
	CT::detail::GlWorkImages pool;
	const ImageDescriptor d = source->get(0)->descriptor();
	ASSERT_EQ(d.pixelType, PixelType::Float);
	std::shared_ptr<GlImage> first = pool.take(d);
	ASSERT_TRUE(first && first->isValid());
	// Kept as a raw pointer for identity checks only; a second shared reference would stop the
	// pool from handing the image out again.
	GlImage* const firstTexture = first.get();
	const std::shared_ptr<GlImage> second = pool.take(d);
	EXPECT_NE(second.get(), firstTexture) << "a held image is not handed out twice";
	first.reset();
	EXPECT_EQ(pool.take(d).get(), firstTexture) << "a released image comes back";
	ImageDescriptor other = d;
	other.width = 4;
	EXPECT_NE(pool.take(other).get(), firstTexture) << "another size gets its own image";
	ImageDescriptor placed = d;
	placed.spacing = Eigen::Vector3d(2.0, 1.0, 0.5);
	placed.shift = 3.0;
	std::shared_ptr<GlImage> again = pool.take(placed);
	EXPECT_EQ(again.get(), firstTexture) << "the same storage serves another spacing and value mapping";
	EXPECT_TRUE(again->descriptor() == placed);
	EXPECT_EQ(pool.size(), 3u);

	// The release must come before the cloning. Then firstTexture is free, second is still held,
	// and the clone's second frame needs a new image, which takes the pool from 3 to 4.
	again.reset();
	auto clone = CT::detail::cloneContainer(*source, PixelType::Float, 2, &pool);
	ASSERT_EQ(clone->size(), 2);
	EXPECT_EQ(clone->get(0)->gl(), firstTexture) << "the clone's first image is the free pooled one";
	EXPECT_NE(clone->get(1)->gl(), second.get());
	EXPECT_EQ(pool.size(), 4u);
}
