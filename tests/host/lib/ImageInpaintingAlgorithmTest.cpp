#include "host/lib/ImageInpaintingAlgorithm.h"

#include "host/lib/CroppingMask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/host/lib/FrameTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace Ostrelan;

namespace ImageInpaintingAlgorithmTest
{
	using FrameTest::frame;

	namespace
	{
		double rampValue(int x, int y) { return 0.2 + 0.7 * (0.6 * x + 0.4 * y) / 63.0; }
		bool inDisc(int x, int y) { return std::hypot(x - 30.0, y - 34.0) <= 6.0; }

		template <typename T>
		T value(const SharedImage& s, int x, int y)
		{
			return dynamic_cast<const TypedImage<T>&>(*s.mem()).at(x, y);
		}
	}

	// A ramp with a disc of garbage, masked by a mask image: every other pixel keeps its bits; with the settings
	// the grid correction uses (radius 2, 15 smoothing passes) the disc is refilled within 1 % of the ramp. The
	// inpainting alone is not exact on a ramp (measured: 3.2 % off at worst on this disc); the passes relax the
	// fill towards the harmonic one, which a ramp is (0.55 % after 15 passes, 0.05 % after 50).
	TEST(ImageInpaintingAlgorithm, RefillsAMaskedDiscOfARamp)
	{
		struct Case
		{
			int radius, passes;
			double tolerance;
		};
		for (const Case& c : {Case{2, 15, 0.01}, Case{3, 0, 0.05}, Case{3, 50, 0.001}})
		{
			const int passes = c.passes;
			SCOPED_TRACE(testing::Message() << "radius " << c.radius << ", passes " << passes);
			auto image = frame<float>(64, 64, [](int x, int y) { return inDisc(x, y) ? 50.0 : rampValue(x, y); });
			auto original = frame<float>(64, 64, [](int x, int y) { return inDisc(x, y) ? 50.0 : rampValue(x, y); });
			auto mask = frame<uint8_t>(64, 64, [](int x, int y) { return inDisc(x, y) ? 0.0 : 1.0; });
			SharedImageSet images(image), masks(mask);
			ImageInpaintingAlgorithm inpainting(&images, &masks);
			inpainting.p_radius = c.radius;
			inpainting.p_smoothingPasses = passes;
			inpainting.compute();
			ASSERT_EQ(inpainting.status(), Algorithm::Success);
			int filled = 0;
			for (int y = 0; y < 64; ++y)
				for (int x = 0; x < 64; ++x)
				{
					if (inDisc(x, y))
					{
						EXPECT_NEAR(value<float>(*image, x, y), rampValue(x, y), c.tolerance * rampValue(x, y)) << x << ", " << y;
						++filled;
					}
					else
						ASSERT_EQ(value<float>(*image, x, y), value<float>(*original, x, y)) << x << ", " << y;
				}
			EXPECT_EQ(filled, 113);
		}
	}

	// Without a mask image the frame's own mask decides; integer frames keep their type with rounded values.
	// (Holes here stay off the frame's edge: next to the edge the inpainting pulls the fill towards 0.)
	TEST(ImageInpaintingAlgorithm, FrameMaskIntegerFramesAndInversion)
	{
		auto inHole = [](int x, int y) { return x >= 10 && x < 30 && y >= 10 && y < 20; };
		auto image = frame<uint16_t>(40, 30, [&](int x, int y) { return inHole(x, y) ? 0.0 : 1000.0 + 10.0 * y; });
		auto box = std::make_shared<CroppingMask>(Eigen::Vector3i(40, 30, 1));
		box->setBorder(Eigen::Vector3i(10, 10, 0), Eigen::Vector3i(10, 10, 0));
		box->setInverted(true); // keeps everything but the box
		image->setMask(box);
		SharedImageSet images(image);
		ImageInpaintingAlgorithm inpainting(&images);
		inpainting.p_smoothingPasses = 15;
		inpainting.compute();
		ASSERT_EQ(inpainting.status(), Algorithm::Success);
		EXPECT_EQ(image->descriptor().pixelType, PixelType::UShort);
		for (int y = 0; y < 30; ++y)
			for (int x = 0; x < 40; ++x)
				EXPECT_NEAR(double(value<uint16_t>(*image, x, y)), 1000.0 + 10.0 * y, inHole(x, y) ? 0.01 * (1000.0 + 10.0 * y) : 0.0)
					<< x << ", " << y;

		// Inverted: the pixels the mask keeps (the box 5 … 14) are filled from the others.
		auto inverted = frame<float>(20, 20, [](int x, int y) { return x >= 5 && x < 15 && y >= 5 && y < 15 ? 7.0 : 1.0; });
		auto kept = std::make_shared<CroppingMask>(Eigen::Vector3i(20, 20, 1));
		kept->setBorder(Eigen::Vector3i(5, 5, 0), Eigen::Vector3i(5, 5, 0));
		inverted->setMask(kept);
		SharedImageSet invertedSet(inverted);
		ImageInpaintingAlgorithm fillKept(&invertedSet);
		fillKept.p_invertMask = true;
		fillKept.compute();
		ASSERT_EQ(fillKept.status(), Algorithm::Success);
		for (int y = 0; y < 20; ++y)
			for (int x = 0; x < 20; ++x)
				EXPECT_NEAR(value<float>(*inverted, x, y), 1.0, 1e-4) << x << ", " << y;
	}

	TEST(ImageInpaintingAlgorithm, Refusals)
	{
		auto image = frame<float>(8, 8, [](int, int) { return 1.0; });
		auto wrongSize = frame<uint8_t>(4, 8, [](int, int) { return 1.0; });
		SharedImageSet images(image), masks(wrongSize);
		ImageInpaintingAlgorithm sizes(&images, &masks);
		sizes.compute();
		EXPECT_EQ(sizes.status(), Algorithm::InvalidInput);

		ImageInpaintingAlgorithm negative(&images);
		negative.p_radius = -1;
		negative.compute();
		EXPECT_EQ(negative.status(), Algorithm::InvalidInput);

		// No mask at all, and a mask that leaves nothing known: failures, the pixels unchanged.
		ImageInpaintingAlgorithm noMask(&images);
		noMask.compute();
		EXPECT_EQ(noMask.status(), Algorithm::Error);
		auto nothingKnown = frame<uint8_t>(8, 8, [](int, int) { return 0.0; });
		SharedImageSet zeroMasks(nothingKnown);
		ImageInpaintingAlgorithm allHoles(&images, &zeroMasks);
		allHoles.compute();
		EXPECT_EQ(allHoles.status(), Algorithm::Error);
		EXPECT_EQ(value<float>(*image, 3, 3), 1.0f);

		ImageInpaintingAlgorithm none(nullptr);
		none.compute();
		EXPECT_EQ(none.status(), Algorithm::InvalidInput);
	}
}
