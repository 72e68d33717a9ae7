// The Hough bead detector on rendered bead grids: what it finds, where it puts it, what it reports.

#include "ct/grid/GridBasedDistortionCorrectionUtils.h"
#include "host/core/Log.h"
#include "host/lib/CircleHoughTransform.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "tests/ct/grid/BeadGridPhantom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Grid = Ostrelan::CT::GridBasedDistortionCorrectionUtils;

namespace
{
	/// The frame of the acceptance: 1024², period 64 px at 10°, beads of radius 5 px darkening the
	/// background by 0.7, a radial distortion of 6 px at the corners, Gaussian noise of 2 %.
	BeadGrid::Spec acceptanceSpec()
	{
		BeadGrid::Spec spec;
		spec.width = spec.height = 1024;
		spec.lattice = {{511.5 + 13.3, 511.5 - 7.1}, 64.0, 10.0};
		spec.distortion = BeadGrid::Distortion::radial({511.5, 511.5}, 6.0 / std::pow(511.5 * std::sqrt(2.0), 3));
		spec.radius = 5.0;
		spec.background = 1.0;
		spec.darkening = 0.7;
		spec.noiseSigma = 0.02;
		return spec;
	}

	const BeadGrid::Phantom& acceptancePhantom()
	{
		static const BeadGrid::Phantom phantom(acceptanceSpec());
		return phantom;
	}

	/// The world position of a detection in pixels of the frame (inverse of its placement).
	Eigen::Vector2d toPixel(const SharedImage& image, const Eigen::Vector2d& world)
	{
		return image.worldToPixel(Eigen::Vector3d(world.x(), world.y(), 0.0)).head<2>();
	}

	std::vector<Grid::BeadDetection> detect(SharedImage& image, float threshold = 0.8f)
	{
		return Grid::houghDetectPoints(image, {2, 15}, 0.2f, threshold, 5);
	}
}

TEST(HoughBeadDetection, FindsTheBeadsOfADistortedNoisyGrid)
{
	const BeadGrid::Phantom& phantom = acceptancePhantom();
	const double largest = [&] {
		double d = 0.0;
		for (const BeadGrid::Bead& b : phantom.beads())
			d = std::max(d, (b.distortedPixel - b.idealPixel).norm());
		return d;
	}();
	ASSERT_GT(largest, 4.0) << "the distortion must matter";
	auto image = phantom.image();
	const std::vector<Grid::BeadDetection> found = detect(*image);

	std::vector<bool> seen(phantom.beads().size(), false);
	for (const Grid::BeadDetection& d : found)
	{
		size_t nearest = 0;
		double distance = 1e300;
		for (size_t k = 0; k < phantom.beads().size(); ++k)
		{
			// Unit spacing without turn: world distances are pixel distances.
			const double e = (phantom.beads()[k].distortedWorld - d.center).norm();
			if (e < distance)
			{
				distance = e;
				nearest = k;
			}
		}
		EXPECT_LE(distance, 1.5) << "detection at " << d.center.transpose();
		EXPECT_LE(distance, 2.0) << "a detection away from every bead";
		if (distance <= 1.5)
			seen[nearest] = true;
		EXPECT_FALSE(d.withinTolerance);
		EXPECT_FALSE(d.gridIndex.has_value());
		EXPECT_EQ(d.score, double(0.8f));
		EXPECT_NEAR(d.radius, 5.0, 1.0);
	}
	size_t insideFound = 0;
	for (size_t k = 0; k < phantom.beads().size(); ++k)
		insideFound += phantom.beads()[k].inside && seen[k];
	EXPECT_GE(double(insideFound), 0.98 * double(phantom.insideCount()))
		<< insideFound << " of " << phantom.insideCount() << " beads inside the frame";
}

TEST(HoughBeadDetection, ReportsInWorldUnitsAndTheTransformsOrder)
{
	const BeadGrid::Phantom& phantom = acceptancePhantom();
	auto plain = phantom.image();
	const std::vector<Grid::BeadDetection> reference = detect(*plain, 0.6f);
	ASSERT_GT(reference.size(), 200u);

	// Score: the threshold widened from float.
	for (const Grid::BeadDetection& d : reference)
		EXPECT_EQ(d.score, 0.6000000238418579);

	// Order: the transform's own list, called directly with the detector's settings.
	CircleHoughTransform transform(plain->mem(), Eigen::Vector4i::Zero(), {2, 15});
	transform.minDistance = 5;
	transform.wholeCirclesOnly = true;
	ASSERT_TRUE(transform.compute(0.2f, 0.0f));
	const std::vector<Eigen::Vector3i> circles = transform.detections(0.6f, true);
	ASSERT_EQ(circles.size(), reference.size());
	for (size_t k = 0; k < circles.size(); ++k)
	{
		EXPECT_LT((reference[k].center - phantom.pixelToWorld(circles[k].head<2>().cast<double>())).norm(), 1e-12) << k;
		EXPECT_EQ(reference[k].radius, double(circles[k].z())) << k;
	}

	// Spacing (0.5, 0.25) and a turned, moved placement: the same circles, radius · √(0.5 · 0.25), centres
	// where the placement puts the pixels.
	BeadGrid::Spec spec = acceptanceSpec();
	spec.spacing = {0.5, 0.25};
	spec.imageToWorld.topLeftCorner<2, 2>() << std::cos(0.6), -std::sin(0.6), std::sin(0.6), std::cos(0.6);
	spec.imageToWorld.block<3, 1>(0, 3) << -40.0, 25.0, 3.0;
	const BeadGrid::Phantom placed(spec);
	auto image = placed.image();
	const std::vector<Grid::BeadDetection> found = detect(*image, 0.6f);
	ASSERT_EQ(found.size(), reference.size());
	for (size_t k = 0; k < found.size(); ++k)
	{
		EXPECT_NEAR(found[k].radius, reference[k].radius * std::sqrt(0.125), 1e-12);
		const Eigen::Vector2d pixel = circles[k].head<2>().cast<double>();
		EXPECT_LT((found[k].center - placed.pixelToWorld(pixel)).norm(), 1e-9) << k;
		EXPECT_LT((toPixel(*image, found[k].center) - pixel).norm(), 1e-9) << k;
	}
}

TEST(HoughBeadDetection, AFrameWithoutReadableCpuCopyGivesNothing)
{
	// A frame whose only current copy is on the GPU, asked for on a thread without GL context.
	BeadGrid::Spec spec;
	spec.width = spec.height = 64;
	spec.lattice = {{20.3, 21.6}, 24.0, 0.0};
	const BeadGrid::Phantom phantom(spec);
	auto image = phantom.image();
	if (!image->gl())
		GTEST_SKIP() << "no GL context";
	ASSERT_FALSE(detect(*image).empty());
	image->setDirtyGl();
	ASSERT_TRUE(image->makeExclusive(Image::OpenGL));

	std::vector<Grid::BeadDetection> found(1);
	LogRecorder log(Log::ERROR);
	std::thread([&] { found = detect(*image); }).join();
	EXPECT_TRUE(found.empty());
	EXPECT_TRUE(log.contains(Log::ERROR, "", "no readable CPU copy"));

	// On the thread holding the context the copy is read back.
	EXPECT_FALSE(detect(*image).empty());
}

TEST(HoughBeadDetection, AFrameTheTransformRefusesGivesNothing)
{
	BeadGrid::Spec spec;
	spec.width = spec.height = 64;
	const BeadGrid::Phantom phantom(spec);
	auto image = phantom.image();
	LogRecorder log(Log::ERROR);
	EXPECT_TRUE(Grid::houghDetectPoints(*image, {6, 3}, 0.2f, 0.8f, 5).empty());
	EXPECT_TRUE(log.contains(Log::ERROR, "CircleHoughTransform", "radius range"));
	EXPECT_TRUE(log.contains(Log::ERROR, "", "refused the frame"));
}
