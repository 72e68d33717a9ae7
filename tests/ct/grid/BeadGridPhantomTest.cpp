// The phantom's own check: what it paints is what it says it paints.

#include "tests/ct/grid/BeadGridPhantom.h"

#include <gtest/gtest.h>

#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

TEST(BeadGridPhantom, OneDiscHasTheAreaAndCentroidItWasGiven)
{
	// One bead per frame (a period larger than the frame), on a pixel centre, on the sub-pixel grid and off it.
	for (const Eigen::Vector2d& centre : {Eigen::Vector2d(20.0, 20.0), Eigen::Vector2d(20.5, 20.25), Eigen::Vector2d(20.3, 19.71), Eigen::Vector2d(21.137, 18.5)})
		for (const double radius : {3.0, 5.0, 7.3})
		{
			SCOPED_TRACE(testing::Message() << "centre " << centre.transpose() << ", radius " << radius);
			BeadGrid::Spec spec;
			spec.width = spec.height = 41;
			spec.lattice.origin = centre;
			spec.lattice.period = 1000.0;
			spec.radius = radius;
			spec.background = 2.0;
			spec.darkening = 0.7;
			const BeadGrid::Phantom phantom(spec);
			ASSERT_EQ(phantom.beads().size(), 1u);
			EXPECT_TRUE(phantom.beads()[0].inside);
			EXPECT_EQ(phantom.beads()[0].distortedPixel, centre);

			double sum = 0.0;
			Eigen::Vector2d moment = Eigen::Vector2d::Zero();
			for (int y = 0; y < spec.height; ++y)
				for (int x = 0; x < spec.width; ++x)
				{
					const double darkening = spec.background - phantom.at(x, y);
					sum += darkening;
					moment += darkening * Eigen::Vector2d(x, y);
				}
			EXPECT_NEAR(sum, std::numbers::pi * radius * radius * spec.darkening,
						0.005 * std::numbers::pi * radius * radius * spec.darkening);
			EXPECT_LT((moment / sum - centre).norm(), 0.01);
		}
}

TEST(BeadGridPhantom, LatticeDistortionPlacementAndOptions)
{
	BeadGrid::Spec spec;
	spec.width = 128;
	spec.height = 96;
	spec.spacing = {0.5, 0.25};
	spec.imageToWorld.block<2, 2>(0, 0) << 0.0, -1.0, 1.0, 0.0; // a quarter turn about z
	spec.imageToWorld.block<3, 1>(0, 3) << 10.0, -4.0, 0.0;
	spec.lattice = {{30.0, 20.0}, 24.0, 30.0};
	spec.distortion = BeadGrid::Distortion::radial({63.5, 47.5}, 1e-5);
	spec.beadImage = true;
	spec.darkening = 3.0;
	spec.leftOut = {{1, 1}};
	const BeadGrid::Phantom phantom(spec);

	// L rotates by the angle and scales by the period; D moves by the radial law.
	EXPECT_LT((phantom.lattice(1, 0) - Eigen::Vector2d(30.0 + 24.0 * std::sqrt(3.0) / 2.0, 20.0 + 12.0)).norm(), 1e-12);
	const Eigen::Vector2d p(100.0, 47.5);
	EXPECT_NEAR(phantom.distort(p).x(), 63.5 + 36.5 * (1.0 + 1e-5 * 36.5 * 36.5), 1e-12);
	const BeadGrid::Distortion poly = BeadGrid::Distortion::polynomial({1.0, 2.0}, {{0, 0, {0.5, 0.0}}, {2, 1, {0.0, 1e-3}}});
	EXPECT_LT((poly({3.0, 5.0}) - Eigen::Vector2d(3.5, 5.0 + 1e-3 * 4.0 * 3.0)).norm(), 1e-12);

	// Pixel (0, 0) lies at image (−63.5 · 0.5, −47.5 · 0.25), turned and moved.
	EXPECT_LT((phantom.pixelToWorld({0.0, 0.0}) - Eigen::Vector2d(10.0 + 11.875, -4.0 - 31.75)).norm(), 1e-12);
	auto image = phantom.image();
	const Eigen::Vector3d host = image->pixelToWorld({5.0, 7.0, 0.0});
	EXPECT_LT((phantom.pixelToWorld({5.0, 7.0}) - host.head<2>()).norm(), 1e-12);

	bool sawLeftOut = false;
	for (const BeadGrid::Bead& b : phantom.beads())
	{
		sawLeftOut |= b.index == Eigen::Vector2i(1, 1);
		EXPECT_LT((b.idealPixel - phantom.lattice(b.index.x(), b.index.y())).norm(), 1e-12);
		EXPECT_LT((b.distortedPixel - phantom.distort(b.idealPixel)).norm(), 1e-12);
		EXPECT_LT((b.distortedWorld - phantom.pixelToWorld(b.distortedPixel)).norm(), 1e-12);
		if (b.inside)
		{
			// A bead image holds the full value d at the disc's centre pixel.
			const Eigen::Vector2i c = b.distortedPixel.array().round().cast<int>();
			EXPECT_FLOAT_EQ(phantom.at(c.x(), c.y()), 3.0f);
		}
	}
	EXPECT_FALSE(sawLeftOut);
	EXPECT_GT(phantom.insideCount(), 10u);
	EXPECT_EQ(phantom.at(0, 95), 0.0f) << "no bead there, and a bead image has no background";

	// Noise: fixed seed, zero mean, the given deviation.
	spec.noiseSigma = 0.02;
	const BeadGrid::Phantom noisy(spec), again(spec);
	EXPECT_EQ(noisy.pixels(), again.pixels());
	double sum = 0.0, squares = 0.0;
	for (size_t k = 0; k < noisy.pixels().size(); ++k)
	{
		const double e = double(noisy.pixels()[k]) - double(phantom.pixels()[k]);
		sum += e;
		squares += e * e;
	}
	const double n = double(noisy.pixels().size());
	EXPECT_NEAR(sum / n, 0.0, 0.001);
	EXPECT_NEAR(std::sqrt(squares / n), 0.02, 0.001);
}
