/*
 * Exercises three kinds of mask that answer the same question, maskValue() for a pixel position
 * and its value: 1 if the pixel takes part, 0 if not. The explicit mask looks the answer up in a
 * stored byte image, the cropping mask computes it from borders and roundness, and the intensity
 * mask compares the value with a threshold. The tests also turn masks into explicit images for a
 * given image and resize them to other grids.
 */
#include "host/lib/CroppingMask.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/IntensityMask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;

TEST(ExplicitMask, ValuesFromTheMaskImage)
{
	ExplicitMask mask(Eigen::Vector3i(4, 3, 2), 1);
	ASSERT_NE(mask.maskImageTyped(), nullptr);
	EXPECT_EQ(mask.maskImageTyped()->type(), PixelType::UByte);
	// Both accessors lead to the same memory, so the write below through the typed one changes
	// what the mask answers.
	EXPECT_EQ(mask.maskImage()->mem(), mask.maskImageTyped());
	mask.maskImageTyped()->at(2, 1, 1) = 0;
	EXPECT_EQ(mask.maskValue(Eigen::Vector3i(2, 1, 1), 0.f), 0);
	EXPECT_EQ(mask.maskValue(Eigen::Vector3i(2, 1, 0), 0.f), 1);
	// Outside the grid nothing takes part.
	EXPECT_EQ(mask.maskValue(Eigen::Vector3i(4, 0, 0), 0.f), 0);
	EXPECT_EQ(mask.maskValue(Eigen::Vector3i(-1, 0, 0), Eigen::Vector4f::Zero()), 0);
	// The answer depends on the position alone, which is why the calls above can pass a dummy
	// value of 0.
	EXPECT_FALSE(mask.requiresPixelValue());
	EXPECT_NE(mask.glMask(), nullptr); // the GL layer, linked here, supplies the GPU form

	SharedImage fits(std::make_shared<TypedImage<float>>(4, 3, 2, 1));
	// Same width and height but one slice instead of two: the depth has to match as well.
	SharedImage other(std::make_shared<TypedImage<float>>(4, 3, 1, 1));
	EXPECT_TRUE(mask.isCompatible(&fits));
	EXPECT_FALSE(mask.isCompatible(&other));
	EXPECT_FALSE(mask.isCompatible(nullptr));

	auto explicitImage = mask.createExplicitMask(fits);
	ASSERT_NE(explicitImage, nullptr);
	for (int z = 0; z < 2; ++z)
		for (int y = 0; y < 3; ++y)
			for (int x = 0; x < 4; ++x)
				EXPECT_EQ(explicitImage->at(x, y, z), (x == 2 && y == 1 && z == 1) ? 0 : 1);
}

TEST(ExplicitMask, ConvertFromAnImage)
{
	auto img = std::make_shared<TypedImage<float>>(3, 1, 1, 2);
	// Channels are interleaved, so the pixels are (0, 9), (2, 0) and (NaN, 1). Reading the second
	// channel by mistake would give 1, 0, 1 instead of 0, 1, 0.
	const float values[] = {0.f, 9.f, 2.f, 0.f, NAN, 1.f}; // two channels: only the first counts
	std::copy(values, values + 6, img->pointer());
	img->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	SharedImage shared(img);
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 4;
	shared.setMatrix(m);
	auto mask = ExplicitMask::convert(shared);
	ASSERT_NE(mask, nullptr);
	EXPECT_EQ(mask->maskImageTyped()->channels(), 1);
	EXPECT_EQ(mask->maskValue(Eigen::Vector3i(0, 0, 0), 0.f), 0);
	EXPECT_EQ(mask->maskValue(Eigen::Vector3i(1, 0, 0), 0.f), 1);
	EXPECT_EQ(mask->maskValue(Eigen::Vector3i(2, 0, 0), 0.f), 0); // NaN is not a value that takes part
	EXPECT_EQ(mask->maskImage()->spacing(), Eigen::Vector3d(0.5, 0.5, 1.0));
	EXPECT_TRUE(mask->maskImage()->matrix().isApprox(m));
	// The cast picks the overload for a plain image; a null image gives a null mask.
	EXPECT_EQ(ExplicitMask::convert(static_cast<const MemImage*>(nullptr)), nullptr);
}

TEST(ExplicitMask, ResizedByNearestNeighbour)
{
	ExplicitMask mask(Eigen::Vector3i(2, 2, 1), 0);
	mask.maskImageTyped()->at(1, 0, 0) = 1;
	auto resized = mask.resizedMask(Eigen::Vector3i(4, 4, 1));
	ASSERT_NE(resized, nullptr);
	// Each source pixel grows into a 2x2 block, so the single set pixel (1, 0) covers x 2 to 3 and
	// y 0 to 1.
	for (int y = 0; y < 4; ++y)
		for (int x = 0; x < 4; ++x)
			EXPECT_EQ(resized->maskValue(Eigen::Vector3i(x, y, 0), 0.f), (x >= 2 && y < 2) ? 1 : 0) << x << "," << y;
}

TEST(CroppingMask, BorderAndRoundness)
{
	CroppingMask box(Eigen::Vector3i(10, 8, 6));
	EXPECT_EQ(box.maskValue(Eigen::Vector3i(0, 0, 0), 0.f), 1);
	// Borders count the pixels cut off at the low and high end of each axis: in x, 10 - 1 - 3 = 6
	// columns remain.
	box.setBorder(Eigen::Vector3i(1, 2, 0), Eigen::Vector3i(3, 0, 2));
	EXPECT_EQ(box.border().first, Eigen::Vector3i(1, 2, 0));
	// x in [1, 6], y in [2, 7], z in [0, 3].
	for (int x = 0; x < 10; ++x)
		EXPECT_EQ(box.maskValue(Eigen::Vector3i(x, 4, 1), 0.f), (x >= 1 && x <= 6) ? 1 : 0) << x;
	EXPECT_EQ(box.maskValue(Eigen::Vector3i(3, 1, 1), 0.f), 0);
	// The last kept row and slice; one slice further is already cut off.
	EXPECT_EQ(box.maskValue(Eigen::Vector3i(3, 7, 3), 0.f), 1);
	EXPECT_EQ(box.maskValue(Eigen::Vector3i(3, 7, 4), 0.f), 0);

	// Roundness 100 in the x-y plane: a cylinder inscribed in the kept box, whatever the slice.
	CroppingMask round(Eigen::Vector3i(21, 21, 3));
	round.setRoundness(100);
	round.setRoundnessDims(0);
	// Pixel centres run from 0 to 20, but the box reaches half a pixel further on both sides,
	// hence 21 / 2 = 10.5.
	const double centre = 10.0, radius = 10.5;
	for (int y = 0; y < 21; ++y)
		for (int x = 0; x < 21; ++x)
		{
			const double r = std::hypot(x - centre, y - centre);
			// Too close to the circle to be decided reliably in floating point, so such pixels are
			// not compared.
			if (std::abs(r - radius) < 0.01)
				continue;
			for (int z = 0; z < 3; ++z)
				ASSERT_EQ(round.maskValue(Eigen::Vector3i(x, y, z), 0.f), r < radius ? 1 : 0) << x << "," << y;
		}
	// Values above 100 are clamped.
	round.setRoundness(250);
	EXPECT_EQ(round.roundness(), 100);
}

TEST(CroppingMask, InvertedKeepsWhatThePlainMaskLeavesOut)
{
	const Eigen::Vector3i dims(6, 5, 4);
	CroppingMask plain(dims);
	plain.setBorder(Eigen::Vector3i(1, 2, 0), Eigen::Vector3i(2, 0, 1));
	plain.setRoundness(40);
	plain.setRoundnessDims(1);
	// Has to get the same borders and roundness as the plain mask, since the loop compares the two
	// pixel by pixel.
	CroppingMask inverted(dims);
	inverted.setBorder(Eigen::Vector3i(1, 2, 0), Eigen::Vector3i(2, 0, 1));
	inverted.setRoundness(40);
	inverted.setRoundnessDims(1);
	inverted.setInverted(true);
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x)
			{
				const Eigen::Vector3i p(x, y, z);
				ASSERT_EQ(inverted.maskValue(p, 0.f), 1 - plain.maskValue(p, 0.f)) << x << "," << y << "," << z;
			}
	// A resized mask stays inverted.
	const auto resized = inverted.resizedMask(Eigen::Vector3i(12, 10, 8));
	ASSERT_NE(resized, nullptr);
	// The corner is cut off by the borders, so the inverted mask keeps it. At twice the size, (4,
	// 6, 3) corresponds to (2, 3, 1) in the middle of the kept box and is therefore left out.
	EXPECT_EQ(resized->maskValue(Eigen::Vector3i(0, 0, 0), 0.f), 1);
	EXPECT_EQ(resized->maskValue(Eigen::Vector3i(4, 6, 3), 0.f), 0);
}

TEST(IntensityMask, KeepsValuesAboveTheThreshold)
{
	IntensityMask mask(Image::Type::Float, 0.0f);
	EXPECT_TRUE(mask.requiresPixelValue());
	// The comparison is strict: a value equal to the threshold is left out.
	EXPECT_EQ(mask.maskValue(Eigen::Vector3i(0, 0, 0), 0.0f), 0);
	EXPECT_EQ(mask.maskValue(Eigen::Vector3i(0, 0, 0), 0.25f), 1);
	EXPECT_EQ(mask.maskValue(Eigen::Vector3i(0, 0, 0), -3.0f), 0);
	EXPECT_EQ(mask.maskValue(Eigen::Vector3i(0, 0, 0), NAN), 0);

	// The explicit image reads original values of the image.
	auto img = std::make_shared<TypedImage<uint16_t>>(3, 1, 1, 1);
	// Original value = stored value - 1024, so the pixels below stand for -24, 0 and 76 and only
	// the last exceeds the threshold. Comparing stored values would keep all three.
	img->setShift(1024);
	const uint16_t stored[] = {1000, 1024, 1100};
	std::copy(stored, stored + 3, img->pointer());
	SharedImage shared(img);
	auto explicitImage = mask.createExplicitMask(shared);
	ASSERT_NE(explicitImage, nullptr);
	EXPECT_EQ(explicitImage->at(0, 0), 0);
	EXPECT_EQ(explicitImage->at(1, 0), 0);
	EXPECT_EQ(explicitImage->at(2, 0), 1);
}
