// Baking attached deformations into frames: pixel q takes the input at world q + u(q), bilinear, the edge
// value outside; a plain bilinear loop in the test is the reference.

#include "host/lib/BakeDeformationAlgorithm.h"

#include "host/lib/Deformation.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace Ostrelan;

namespace BakeDeformationAlgorithmTest
{
	namespace
	{
		/// A smooth analytic displacement field (world units).
		struct Swirl : Deformation
		{
			// Depends on the position in both directions, so neighbouring pixels are moved by
			// different amounts. The x part stays between 0.6 and 1.8, which is 1.2 to 3.6 pixel
			// widths at the spacing of 0.5 used by floatFrame().
			Eigen::Vector3d displacement(const Eigen::Vector3d& p) const override
			{
				return {1.2 + 0.6 * std::sin(0.4 * p.y()), -0.7 + 0.15 * p.x(), 0.0};
			}
		};

		// Moves each point by the same world vector, for results that can be worked out by hand.
		struct Shift : Deformation
		{
			Eigen::Vector3d shift;
			explicit Shift(Eigen::Vector3d s) : shift(std::move(s)) {}
			Eigen::Vector3d displacement(const Eigen::Vector3d&) const override { return shift; }
		};

		// A rotation of 0.5 rad about z plus an offset. World axes and pixel axes then differ, so
		// a displacement wrongly applied in pixel coordinates would give other values.
		Eigen::Matrix4d placement()
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
			m.block<3, 1>(0, 3) = Eigen::Vector3d(3.0, -2.0, 0.0);
			return m;
		}

		std::shared_ptr<SharedImage> floatFrame(int w, int h)
		{
			ImageDescriptor d(PixelType::Float, w, h);
			// A spacing other than 1 keeps world units and pixels apart.
			d.setSpacing(0.5, 0.5, 1.0, true);
			auto typed = std::make_shared<TypedImage<float>>(d);
			// The values vary smoothly, so a small error in the sample position stays a small
			// error in the value.
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					typed->at(x, y, 0, 0) = float(std::sin(0.3 * x) + 0.02 * y * y);
			auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(typed));
			image->setMatrixToWorld(placement());
			return image;
		}

		/// The reference: bilinear at the clamped sample position.
		double reference(const SharedImage& image, const Deformation& u, int x, int y, bool* inside)
		{
			// The cast is unchecked, so the image must hold float pixels.
			const auto* t = static_cast<const TypedImage<float>*>(image.mem());
			const int w = image.descriptor().width, h = image.descriptor().height;
			const Eigen::Vector3d q = image.pixelToWorld(Eigen::Vector3d(x, y, 0));
			// The displacement is taken at the output pixel's world position and added there. Only
			// the sum is converted back to input pixels.
			const Eigen::Vector3d s = image.worldToPixel(q + u.displacement(q));
			*inside = s.x() >= -0.5 && s.x() <= w - 0.5 && s.y() >= -0.5 && s.y() <= h - 0.5;
			// Inside reaches to the pixel borders, but interpolation only to the pixel centres. A
			// sample at x = -0.3 counts as inside and still takes the value of column 0.
			const double cx = std::clamp(s.x(), 0.0, double(w - 1)), cy = std::clamp(s.y(), 0.0, double(h - 1));
			const int x0 = int(std::floor(cx)), y0 = int(std::floor(cy));
			// On the last column x0 + 1 would lie outside the image. There fx is 0, so the
			// repeated column does not alter the result; rows work the same way.
			const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
			const double fx = cx - x0, fy = cy - y0;
			return (1 - fy) * ((1 - fx) * t->at(x0, y0, 0, 0) + fx * t->at(x1, y0, 0, 0)) +
				   fy * ((1 - fx) * t->at(x0, y1, 0, 0) + fx * t->at(x1, y1, 0, 0));
		}
	}

	TEST(BakeDeformationAlgorithm, EveryFrameThroughItsDeformationAgainstAPlainBilinearLoop)
	{
		SharedImageSet set;
		auto swirled = floatFrame(40, 30);
		swirled->setDeformation(std::make_shared<Swirl>());
		auto plain = floatFrame(40, 30);
		// uint16 frame, moved by exactly half a pixel in x: values between neighbours, rounded half away from zero.
		ImageDescriptor d16(PixelType::UShort, 8, 4);
		auto u16 = std::make_shared<TypedImage<uint16_t>>(d16);
		// Neighbours in a row differ by 3, so each midpoint ends in .5 and tests the rounding: (10
		// + 13) / 2 = 11.5 must become 12.
		for (int y = 0; y < 4; ++y)
			for (int x = 0; x < 8; ++x)
				u16->at(x, y, 0, 0) = uint16_t(10 + x * 3 + y);
		auto shifted = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(u16));
		shifted->setDeformation(std::make_shared<Shift>(Eigen::Vector3d(0.5, 0.0, 0.0)));
		set.add(swirled);
		set.add(plain);
		set.add(shifted);
		// Copies the 40 * 30 = 1200 input values, to show at the end that baking did not write to
		// them.
		const std::vector<float> before(static_cast<TypedImage<float>*>(swirled->mem())->pointer(),
										static_cast<TypedImage<float>*>(swirled->mem())->pointer() + 1200);

		// Filled by compute() with one mask per frame, including the frame that has no
		// deformation.
		SharedImageSet masks;
		BakeDeformationAlgorithm bake(set, &masks);
		bake.compute();
		ASSERT_EQ(bake.status(), Algorithm::Success);
		auto out = bake.takeOutput().extractFirstImage();
		ASSERT_NE(out, nullptr);
		ASSERT_EQ(out->size(), 3);
		ASSERT_EQ(masks.size(), 3);
		EXPECT_TRUE(bake.takeOutput().empty());

		// Frame 0: the reference within the remap's 1/32-pixel weights; the mask says where the sample was inside.
		const auto* o0 = static_cast<const TypedImage<float>*>(out->get(0)->mem());
		const auto* m0 = static_cast<const TypedImage<uint8_t>*>(masks.get(0)->mem());
		int outside = 0;
		for (int y = 0; y < 30; ++y)
			for (int x = 0; x < 40; ++x)
			{
				bool inside = false;
				const double r = reference(*swirled, Swirl(), x, y, &inside);
				// A weight rounded to the nearest 1/32 is off by at most 1/64. The steepest step
				// between rows is 0.02 * (29² - 28²) = 1.14 and between columns less than 0.3, so
				// the error stays near (1.14 + 0.3) / 64 = 0.023.
				EXPECT_NEAR(o0->at(x, y, 0, 0), r, 0.03) << x << "," << y;
				EXPECT_EQ(m0->at(x, y, 0, 0), inside ? 1 : 0) << x << "," << y;
				outside += inside ? 0 : 1;
			}
		// Makes sure the comparison above did cover samples beyond the edge.
		EXPECT_GT(outside, 20) << "some samples fell outside and took the edge value";
		EXPECT_EQ(out->get(0)->matrixToWorld(), placement());
		EXPECT_EQ(out->get(0)->spacing(), swirled->spacing());
		// The displacement is now part of the pixel values. Left attached, it would be applied a
		// second time.
		EXPECT_EQ(out->get(0)->deformation(), nullptr);

		// Frame 1: without deformation, copied.
		const auto* o1 = static_cast<const TypedImage<float>*>(out->get(1)->mem());
		const auto* i1 = static_cast<const TypedImage<float>*>(plain->mem());
		EXPECT_TRUE(std::equal(o1->pointer(), o1->pointer() + 1200, i1->pointer()));

		// Frame 2: uint16, half a pixel: (a + b) / 2 rounded half away from zero; the last column keeps its value.
		ASSERT_EQ(out->get(2)->descriptor().pixelType, PixelType::UShort);
		const auto* o2 = static_cast<const TypedImage<uint16_t>*>(out->get(2)->mem());
		for (int y = 0; y < 4; ++y)
			for (int x = 0; x < 8; ++x)
			{
				// In the last column b equals a, so the formula gives a itself. This matches a
				// sample at x = 7.5, clamped to 7.
				const double a = u16->at(x, y, 0, 0), b = u16->at(std::min(x + 1, 7), y, 0, 0);
				// For these positive values, floor(v + 0.5) is the same as rounding half away from
				// zero.
				EXPECT_EQ(o2->at(x, y, 0, 0), uint16_t(std::floor((a + b) / 2.0 + 0.5))) << x << "," << y;
			}

		// The input is untouched.
		EXPECT_TRUE(std::equal(before.begin(), before.end(), static_cast<TypedImage<float>*>(swirled->mem())->pointer()));
		EXPECT_EQ(swirled->deformation() != nullptr, true);
	}

	TEST(BakeDeformationAlgorithm, PerFrameForm)
	{
		SharedImageSet set;
		auto frame = floatFrame(20, 16);
		frame->setDeformation(std::make_shared<Swirl>());
		// Smaller than the frame under test and without deformation, so a mixed-up frame index
		// would show in the size.
		set.add(floatFrame(4, 4));
		set.add(frame);
		BakeDeformationAlgorithm bake(set);
		EXPECT_FALSE(bake.p_nearest.value());

		const ImageDescriptorWorld grid = bake.outputDescriptor(1);
		EXPECT_EQ(grid.width, 20);
		EXPECT_EQ(grid.height, 16);
		EXPECT_EQ(grid.matrixToWorld(), frame->descriptorWorld().matrixToWorld());
		// The set has frames 0 and 1. An index past the end yields a default descriptor.
		EXPECT_EQ(bake.outputDescriptor(2).width, ImageDescriptorWorld().width);

		// Works before compute() has run, and returns a mask although no mask set was given to the
		// constructor.
		const auto baked = bake.bakeFrame(1);
		ASSERT_NE(baked.image, nullptr);
		ASSERT_NE(baked.mask, nullptr);
		bake.compute();
		auto out = bake.takeOutput().extractFirstImage();
		ASSERT_NE(out, nullptr);
		const auto* a = static_cast<const TypedImage<float>*>(baked.image->mem());
		const auto* b = static_cast<const TypedImage<float>*>(out->get(1)->mem());
		// The single frame and the full run must agree exactly in the 20 * 16 = 320 pixels.
		EXPECT_TRUE(std::equal(a->pointer(), a->pointer() + 320, b->pointer()));
		EXPECT_EQ(bake.bakeFrame(5).image, nullptr);
		EXPECT_EQ(bake.bakeFrame(-1).mask, nullptr);

		// Nearest: every output value is one of the input values.
		bake.p_nearest = true;
		const auto nearest = bake.bakeFrame(1);
		const auto* n = static_cast<const TypedImage<float>*>(nearest.image->mem());
		const auto* in = static_cast<const TypedImage<float>*>(frame->mem());
		// Bilinear weights would blend neighbours into new values, while nearest only picks
		// existing ones.
		for (int i = 0; i < 320; ++i)
			EXPECT_NE(std::find(in->pointer(), in->pointer() + 320, n->pointer()[i]), in->pointer() + 320);
	}

	TEST(BakeDeformationAlgorithm, VolumesAreRefused)
	{
		SharedImageSet set;
		// Three slices make this a volume.
		set.add(std::unique_ptr<MemImage>(std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 4, 4, 3))));
		BakeDeformationAlgorithm bake(set);
		bake.compute();
		EXPECT_EQ(bake.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(bake.takeOutput().empty());
	}
}
