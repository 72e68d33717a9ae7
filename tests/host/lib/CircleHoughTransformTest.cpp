// The host's circle Hough transform on small rendered frames: region, settings, refusals.

#include "host/core/Log.h"
#include "host/lib/CircleHoughTransform.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/grid/BeadGridPhantom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Ostrelan;

namespace CircleHoughTransformTest
{
	namespace BeadGrid = Ostrelan::CT::BeadGrid;

	namespace
	{
		/// 160 × 120 with dark discs of radius 5 on a 40-px lattice; the first and last columns cut by the border.
		BeadGrid::Phantom smallGrid(double noise = 0.0)
		{
			BeadGrid::Spec spec;
			spec.width = 160;
			spec.height = 120;
			spec.lattice = {{-2.7, 20.6}, 40.0, 0.0};
			spec.noiseSigma = noise;
			return BeadGrid::Phantom(spec);
		}

		std::unique_ptr<TypedImage<float>> toImage(const BeadGrid::Phantom& phantom)
		{
			auto image = TypedImage<float>::create(phantom.spec().width, phantom.spec().height);
			std::copy(phantom.pixels().begin(), phantom.pixels().end(), image->pointer());
			return image;
		}

		std::vector<Eigen::Vector3i> run(const MemImage* image, const Eigen::Vector4i& region = Eigen::Vector4i::Zero(),
										 bool whole = false, bool inFrame = true, int minDistance = 5)
		{
			CircleHoughTransform t(image, region, {2, 10});
			t.wholeCirclesOnly = whole;
			t.minDistance = minDistance;
			if (!t.compute(0.2f, 0.0f))
				return {};
			return t.detections(0.8f, inFrame);
		}

		/// Whether every circle lies within one pixel of a bead centre and has its radius within one pixel.
		void expectOnBeads(const std::vector<Eigen::Vector3i>& circles, const BeadGrid::Phantom& phantom)
		{
			for (const Eigen::Vector3i& c : circles)
			{
				double best = 1e300;
				for (const BeadGrid::Bead& b : phantom.beads())
					best = std::min(best, (b.distortedPixel - c.head<2>().cast<double>()).norm());
				EXPECT_LE(best, 1.0) << c.transpose();
				EXPECT_NEAR(c.z(), 5, 1) << c.transpose();
			}
		}
	}

	TEST(CircleHoughTransform, WholeFrameRegionAndBorder)
	{
		const BeadGrid::Phantom phantom = smallGrid(0.02);
		auto image = toImage(phantom);
		ASSERT_EQ(phantom.beads().size(), 15u);
		ASSERT_EQ(phantom.insideCount(), 9u);

		// Every bead, centres to the nearest pixel; the whole-circle flag drops the six cut by the border.
		const auto all = run(image.get());
		expectOnBeads(all, phantom);
		EXPECT_GE(all.size(), 9u);
		const auto whole = run(image.get(), Eigen::Vector4i::Zero(), true);
		expectOnBeads(whole, phantom);
		EXPECT_EQ(whole.size(), 9u);

		// A region holding the beads of column 2 (x = 77.3): in frame pixels, or relative to its corner.
		const Eigen::Vector4i region(60, 0, 45, 0);
		const auto framed = run(image.get(), region, true, true);
		ASSERT_EQ(framed.size(), 3u);
		expectOnBeads(framed, phantom);
		const auto relative = run(image.get(), region, true, false);
		ASSERT_EQ(relative.size(), 3u);
		for (size_t k = 0; k < 3; ++k)
			EXPECT_EQ(relative[k], framed[k] - Eigen::Vector3i(60, 0, 0));

		CircleHoughTransform t(image.get(), {150, 100, 500, 500}, {2, 10});
		ASSERT_TRUE(t.compute(0.2f, 0.0f));
		EXPECT_EQ(t.region(), Eigen::Vector4i(150, 100, 10, 20)) << "clipped to the frame";
	}

	TEST(CircleHoughTransform, SmallestDistanceAndVoteThreshold)
	{
		const BeadGrid::Phantom phantom = smallGrid();
		auto image = toImage(phantom);
		// A smallest distance above the lattice period keeps one bead of every pair closer than it.
		const auto sparse = run(image.get(), Eigen::Vector4i::Zero(), true, true, 50);
		expectOnBeads(sparse, phantom);
		EXPECT_LT(sparse.size(), 9u);
		EXPECT_GE(sparse.size(), 4u);
		for (size_t i = 0; i < sparse.size(); ++i)
			for (size_t j = i + 1; j < sparse.size(); ++j)
				EXPECT_GE((sparse[i] - sparse[j]).head<2>().cast<double>().norm(), 50.0 - 1.0);

		// A vote threshold above a full circumference of the smallest radius finds nothing of radius 5 ...
		CircleHoughTransform t(image.get(), Eigen::Vector4i::Zero(), {2, 10});
		ASSERT_TRUE(t.compute(0.2f, 0.0f));
		EXPECT_TRUE(t.detections(4.0f, true).empty());
		// ... and smoothing keeps the beads.
		ASSERT_TRUE(t.compute(0.2f, 1.0f));
		expectOnBeads(t.detections(0.8f, true), phantom);
	}

	TEST(CircleHoughTransform, FlatNaNAndRefusedInput)
	{
		auto flat = TypedImage<float>::create(64, 64);
		flat->fill(3.0f);
		EXPECT_TRUE(run(flat.get()).empty());

		// NaN pixels are read as the smallest value and do not stop the search.
		const BeadGrid::Phantom phantom = smallGrid();
		auto image = toImage(phantom);
		for (int x = 0; x < 160; ++x)
			image->at(x, 0) = std::numeric_limits<float>::quiet_NaN();
		EXPECT_EQ(run(image.get(), Eigen::Vector4i::Zero(), true).size(), 9u);

		struct Case
		{
			const char* text;
			const MemImage* image;
			Eigen::Vector4i region;
			Eigen::Vector2i radii;
			float edge, smoothing;
		};
		const Case cases[] = {
			{"No image", nullptr, Eigen::Vector4i::Zero(), {2, 10}, 0.2f, 0.0f},
			{"radius range", image.get(), Eigen::Vector4i::Zero(), {0, 10}, 0.2f, 0.0f},
			{"radius range", image.get(), Eigen::Vector4i::Zero(), {8, 4}, 0.2f, 0.0f},
			{"edge threshold", image.get(), Eigen::Vector4i::Zero(), {2, 10}, 0.0f, 0.0f},
			{"edge threshold", image.get(), Eigen::Vector4i::Zero(), {2, 10}, std::numeric_limits<float>::quiet_NaN(), 0.0f},
			{"smoothing", image.get(), Eigen::Vector4i::Zero(), {2, 10}, 0.2f, -1.0f},
			{"outside the image", image.get(), {160, 0, 0, 0}, {2, 10}, 0.2f, 0.0f},
			{"outside the image", image.get(), {0, 0, -5, 0}, {2, 10}, 0.2f, 0.0f},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.text);
			LogRecorder log(Log::ERROR);
			CircleHoughTransform t(c.image, c.region, c.radii);
			EXPECT_FALSE(t.compute(c.edge, c.smoothing));
			EXPECT_TRUE(log.contains(Log::ERROR, "CircleHoughTransform", c.text));
			EXPECT_TRUE(t.detections(0.8f, true).empty());
		}

		LogRecorder log(Log::ERROR);
		CircleHoughTransform t(image.get(), Eigen::Vector4i::Zero(), {2, 10});
		EXPECT_TRUE(t.detections(0.8f, true).empty());
		EXPECT_TRUE(log.contains(Log::ERROR, "CircleHoughTransform", "before a successful compute"));
		ASSERT_TRUE(t.compute(0.2f, 0.0f));
		t.minDistance = 0;
		EXPECT_TRUE(t.detections(0.8f, true).empty());
		EXPECT_TRUE(log.contains(Log::ERROR, "CircleHoughTransform", "smallest distance"));
		t.minDistance = 5;
		EXPECT_TRUE(t.detections(-1.0f, true).empty());
		EXPECT_TRUE(log.contains(Log::ERROR, "CircleHoughTransform", "vote threshold"));
	}
}
