/*
 * Builds a smooth free-form deformation from 9 x 9 control displacements, has the inversion
 * algorithm compute a dense inverse on the frame's grid, and sends sample points through both. The
 * inverse is applied first and the free-form deformation second, and each point must return to its
 * start.
 */
#include "host/gl/GlDenseDeformation.h"
#include "host/gl/InvertDeformationAlgorithm.h"
#include "host/lib/FreeFormDeformation.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;

// The electromagnetic step of the calibration simulation: a free-form deformation on a frame, inverted on
// the frame's grid by the host's fixed-point inversion, undoes itself there.
TEST(FreeFormDeformationInverse, InvertsOnTheFrameGrid)
{
	ImageDescriptor d(PixelType::UShort, 64, 48, 1, 1);
	auto frame = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::make_shared<TypedImage<uint16_t>>(d)));
	SharedImageSet set(frame);
	FreeFormDeformation ffd(Eigen::Vector3i(9, 9, 0), *frame);
	std::vector<Eigen::Vector2f> control;
	// The index i runs fastest, and displacements stay within 0.8 along x and 0.6 along y.
	for (int j = 0; j < 9; ++j)
		for (int i = 0; i < 9; ++i)
			control.emplace_back(float(0.8 * std::sin(0.9 * i + 0.4 * j)), float(-0.6 * std::cos(0.7 * j - 0.3 * i)));
	ASSERT_TRUE(ffd.setDisplacement(control));

	InvertDeformationAlgorithm invert(set, &ffd);
	invert.compute();
	ASSERT_EQ(invert.status(), Algorithm::Success);
	const auto inverse = invert.inverseDeformation();
	ASSERT_TRUE(inverse);
	const ImageDescriptorWorld grid = frame->descriptorWorld();
	double largest = 0.0;
	for (int y = 0; y < 48; y += 3)
		for (int x = 0; x < 64; x += 5)
		{
			const Eigen::Vector3d p = grid.pixelToWorld(Eigen::Vector3d(x, y, 0));
			const Eigen::Vector3d back = ffd.displacePoint(inverse->displacePoint(p));
			EXPECT_LT((back - p).norm(), 1e-3) << x << ", " << y;
			largest = std::max(largest, inverse->displacement(p).norm());
		}
	// A deformation that moved nothing would pass the round trip as well, so the inverse must move
	// some sample noticeably.
	EXPECT_GT(largest, 0.3);
}
