#include "host/lib/FreeFormDeformation.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Ostrelan;

namespace
{
	/// A 41 × 21 frame of spacing (0.5, 0.25), moved in the world, so that placement errors show.
	std::unique_ptr<SharedImage> makeFrame()
	{
		ImageDescriptor d(PixelType::Float, 41, 21, 1, 1);
		d.setSpacing(0.5, 0.25, 1.0, true);
		auto frame = std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::make_shared<TypedImage<float>>(d)));
		Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
		toWorld.block<3, 1>(0, 3) = Eigen::Vector3d(10.0, -3.0, 7.0);
		frame->setMatrixToWorld(toWorld);
		return frame;
	}

	/// World position of image coordinates of the frame above.
	Eigen::Vector3d world(double ix, double iy) { return Eigen::Vector3d(10.0 + ix, -3.0 + iy, 7.0); }

	/// The uniform cubic B-spline basis centred on 0, in units of the knot distance.
	double bspline(double t)
	{
		t = std::abs(t);
		if (t >= 2.0)
			return 0.0;
		if (t >= 1.0)
			return (2.0 - t) * (2.0 - t) * (2.0 - t) / 6.0;
		return 2.0 / 3.0 - t * t + t * t * t / 2.0;
	}
}

TEST(FreeFormDeformation, GridSizeCountsAZeroComponentAsOneLayer)
{
	const auto frame = makeFrame();
	FreeFormDeformation ffd(Eigen::Vector3i(9, 9, 0), *frame);
	EXPECT_EQ(ffd.gridSize(), Eigen::Vector3i(9, 9, 1));
	EXPECT_EQ(ffd.controlPointCount(), 81u);
	// The grid spans the frame's extent (20.5 × 5.25) in its world placement.
	EXPECT_TRUE(ffd.controlPointPosition(0, 0, 0).isApprox(world(-10.25, -2.625)));
	EXPECT_TRUE(ffd.controlPointPosition(8, 8, 0).isApprox(world(10.25, 2.625)));
	EXPECT_TRUE(ffd.controlPointPosition(4, 4, 0).isApprox(world(0.0, 0.0)));
	// A list of the wrong length is refused and changes nothing.
	EXPECT_FALSE(ffd.setDisplacement(std::vector<Eigen::Vector2f>(80, Eigen::Vector2f(1, 1))));
	EXPECT_TRUE(ffd.displacement(world(1.0, 1.0)).isZero());
}

TEST(FreeFormDeformation, ConstantControlDisplacementsHoldEverywhereInside)
{
	const auto frame = makeFrame();
	FreeFormDeformation ffd(Eigen::Vector3i(9, 9, 0), *frame);
	ASSERT_TRUE(ffd.setDisplacement(std::vector<Eigen::Vector2f>(81, Eigen::Vector2f(2.0f, -1.0f))));
	for (double ix : {-10.25, -7.3, -0.1, 0.0, 3.77, 10.25})
		for (double iy : {-2.625, -1.0, 0.4, 2.625})
		{
			const Eigen::Vector3d u = ffd.displacement(world(ix, iy));
			EXPECT_NEAR(u.x(), 2.0, 1e-12) << ix << ", " << iy;
			EXPECT_NEAR(u.y(), -1.0, 1e-12) << ix << ", " << iy;
			EXPECT_NEAR(u.z(), 0.0, 1e-12);
		}
	// The planar form is the 3-D form with z 0.
	EXPECT_TRUE(ffd.displacement(Eigen::Vector2d(10.0, -3.0)).isApprox(Eigen::Vector2d(2.0, -1.0)));
}

TEST(FreeFormDeformation, SingleControlPointGivesTheCubicBSplineWeights)
{
	const auto frame = makeFrame();
	FreeFormDeformation ffd(Eigen::Vector3i(9, 9, 0), *frame);
	// Control point (4, 3) moved by (3, 1.5, -0.75); every other one stays.
	std::vector<Eigen::Vector3f> displacements(81, Eigen::Vector3f::Zero());
	const Eigen::Vector3d d(3.0, 1.5, -0.75);
	displacements[4 + 9 * 3] = d.cast<float>();
	ASSERT_TRUE(ffd.setDisplacement(displacements));

	// At the knots: 2/3 on the point, 1/6 on its neighbours, 1/36 diagonally, nothing two knots away.
	const double knotX = 20.5 / 8.0, knotY = 5.25 / 8.0;
	const struct
	{
		int i, j;
		double weight;
	} knots[] = {{4, 3, 4.0 / 9.0}, {5, 3, 1.0 / 9.0}, {4, 2, 1.0 / 9.0}, {3, 4, 1.0 / 36.0}, {6, 3, 0.0}, {4, 5, 0.0}};
	for (const auto& k : knots)
	{
		const Eigen::Vector3d u = ffd.displacement(world(-10.25 + k.i * knotX, -2.625 + k.j * knotY));
		EXPECT_TRUE(u.isApprox(k.weight * d, 1e-9) || (k.weight == 0.0 && u.norm() < 1e-12)) << k.i << ", " << k.j << ": " << u.transpose();
	}
	// Between the knots the tensor product of the basis functions, evaluated here.
	for (double gx : {3.1, 3.5, 4.25, 5.9})
		for (double gy : {2.2, 3.0, 3.75})
		{
			const double expected = bspline(gx - 4.0) * bspline(gy - 3.0);
			const Eigen::Vector3d u = ffd.displacement(world(-10.25 + gx * knotX, -2.625 + gy * knotY));
			EXPECT_NEAR((u - expected * d).norm(), 0.0, 1e-9) << gx << ", " << gy;
		}
}
