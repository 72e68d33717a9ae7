// Landmarks drawn as discs into frames of a target set.

#include "host/core/Log.h"
#include "host/lib/LandmarksToImageAlgorithm.h"
#include "host/lib/PointCloud.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;

namespace LandmarksToImageAlgorithmTest
{
	namespace
	{
		/// A set of n int16 frames of w × h with spacing (sx, sy) and a turned, moved placement.
		std::unique_ptr<SharedImageSet> targetSet(int n, int w, int h, double sx, double sy)
		{
			auto set = std::make_unique<SharedImageSet>();
			for (int i = 0; i < n; ++i)
			{
				ImageDescriptor d(PixelType::Short, w, h, 1, 1);
				d.setSpacing(sx, sy, 1.0, true);
				auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<int16_t>::create(d)));
				Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
				// A turn by 0.3 rad about z, so that pixel and world axes do not line up and a
				// skipped rotation shows up as misplaced discs.
				m.topLeftCorner<2, 2>() << std::cos(0.3), -std::sin(0.3), std::sin(0.3), std::cos(0.3);
				// The shift depends on the frame index. With spacing 0.5 x 0.25, using a
				// neighbouring frame's matrix would move a disc by more than two pixels.
				m.block<3, 1>(0, 3) << 5.0 + i, -7.0, 2.0;
				image->setMatrixToWorld(m);
				set->add(image);
			}
			return set;
		}

		// Lets the tests choose positions in (fractional) pixels while the clouds hold world
		// points; the algorithm has to find the way back through the frame's placement.
		Eigen::Vector3d worldOf(const SharedImage& frame, double x, double y) { return frame.pixelToWorld({x, y, 0.0}); }

		/// Sum and centroid (pixels) of the values within a box around c.
		std::pair<double, Eigen::Vector2d> moments(const TypedImage<float>& image, const Eigen::Vector2d& c, int half)
		{
			// The box spans 2 * half + 1 pixels per side around the truncated centre. It has to
			// lie inside the image and should hold one disc only, or the neighbour's pixels pull
			// the centroid away.
			double sum = 0.0;
			Eigen::Vector2d m = Eigen::Vector2d::Zero();
			for (int y = int(c.y()) - half; y <= int(c.y()) + half; ++y)
				for (int x = int(c.x()) - half; x <= int(c.x()) + half; ++x)
				{
					const double v = image.at(x, y);
					sum += v;
					m += v * Eigen::Vector2d(x, y);
				}
			// The centroid is weighted by pixel value. An all-zero box would divide zero by zero
			// and give NaN.
			return {sum, m / sum};
		}
	}

	TEST(LandmarksToImageAlgorithm, DrawsADiscAtEveryPointAndZeroElsewhere)
	{
		// Pixels are twice as wide as they are high. The radius counts in pixels, so the discs are
		// still expected to be round on the pixel grid.
		auto target = targetSet(3, 64, 48, 0.5, 0.25);
		const std::vector<Eigen::Vector2d> pixels0 = {{12.3, 10.7}, {40.5, 30.0}, {50.25, 12.75}};
		const Eigen::Vector2d pixel2(20.6, 25.4);
		std::vector<Eigen::Vector3d> points0;
		for (const auto& p : pixels0)
			points0.push_back(worldOf(*target->get(0), p.x(), p.y()));
		PointCloud cloud0(points0, ""), empty(std::vector<Eigen::Vector3d>{}, ""), cloud2({worldOf(*target->get(2), pixel2.x(), pixel2.y())}, "");
		// The outer list runs over the frames and the inner one over the clouds of that frame.
		// Clouds are passed as plain pointers and must stay alive until compute() is done.
		LandmarksToImageAlgorithm algorithm(target.get(), {{&cloud0}, {&empty}, {&cloud2}});
		algorithm.radius = 3;
		algorithm.subsamples = 3;
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		OwningDataList out = algorithm.takeOutput();
		ASSERT_EQ(out.size(), 1);
		auto* set = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_NE(set, nullptr);
		ASSERT_EQ(set->size(), 3);

		const std::vector<std::vector<Eigen::Vector2d>> expected = {pixels0, {}, {pixel2}};
		for (int f = 0; f < 3; ++f)
		{
			SCOPED_TRACE(f);
			const SharedImage& frame = *set->get(f);
			EXPECT_EQ(frame.descriptor().pixelType, PixelType::Float);
			EXPECT_TRUE(frame.spacing().isApprox(target->get(f)->spacing()));
			EXPECT_TRUE(frame.matrixToWorld().isApprox(target->get(f)->matrixToWorld()));
			const auto& image = dynamic_cast<const TypedImage<float>&>(*frame.mem());
			for (const auto& c : expected[size_t(f)])
			{
				// Half size 6 exceeds the radius of 3 plus a blurred edge pixel, so the whole disc
				// is inside the box.
				const auto [sum, centroid] = moments(image, c, 6);
				// The values add up to the disc's area in pixels, 9π ≈ 28.27. The tolerance allows
				// for edge pixels whose coverage is only sampled.
				EXPECT_NEAR(sum, std::numbers::pi * 9.0, 0.6);
				EXPECT_LT((centroid - c).norm(), 0.1) << centroid.transpose();
			}
			// Nothing further than radius + 1 px from a point; values within [0, 1], 1 at the centres.
			for (int y = 0; y < 48; ++y)
				for (int x = 0; x < 64; ++x)
				{
					const float v = image.at(x, y);
					bool near = false;
					for (const auto& c : expected[size_t(f)])
						near = near || (Eigen::Vector2d(x, y) - c).norm() <= 4.0;
					if (!near)
					{
						ASSERT_EQ(v, 0.0f) << x << ", " << y;
					}
					EXPECT_GE(v, 0.0f);
					EXPECT_LE(v, 1.0f);
				}
			// The rounded pixel is at most about 0.71 px from the point, so even its far corner
			// stays within about 1.42 px, well inside radius 3, and it must be fully covered.
			for (const auto& c : expected[size_t(f)])
				EXPECT_EQ(image.at(int(std::lround(c.x())), int(std::lround(c.y()))), 1.0f);
		}
	}

	TEST(LandmarksToImageAlgorithm, OneSubsampleDrawsWholePixelsAndOverlapsStayAtOne)
	{
		auto target = targetSet(1, 32, 32, 1.0, 1.0);
		// The points are 2 px apart with a radius of 2, so the pixels between them belong to both
		// discs.
		const Eigen::Vector3d a = worldOf(*target->get(0), 10.2, 10.1), b = worldOf(*target->get(0), 12.2, 10.1);
		PointCloud cloud({a, b}, "");
		LandmarksToImageAlgorithm algorithm(target.get(), {{&cloud}});
		algorithm.radius = 2;
		algorithm.subsamples = 1;
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		OwningDataList out = algorithm.takeOutput();
		const auto& image = dynamic_cast<const TypedImage<float>&>(*dynamic_cast<SharedImageSet*>(out.get(0))->get(0)->mem());
		int ones = 0, expectedOnes = 0;
		for (int y = 0; y < 32; ++y)
			for (int x = 0; x < 32; ++x)
			{
				const float v = image.at(x, y);
				// Adding up the two discs would give 2 where they overlap and fail here.
				ASSERT_TRUE(v == 0.0f || v == 1.0f);
				// With one sample per pixel, the distance of the pixel centre alone decides. The
				// offsets .2 and .1 keep every centre off the circle (the squared distances
				// nearest to 4 are 3.85 and 4.05), so rounding on the way through world
				// coordinates cannot flip a pixel.
				const bool inside = std::hypot(x - 10.2, y - 10.1) <= 2.0 || std::hypot(x - 12.2, y - 10.1) <= 2.0;
				EXPECT_EQ(v == 1.0f, inside) << x << ", " << y;
				ones += v == 1.0f;
				expectedOnes += inside;
			}
		EXPECT_EQ(ones, expectedOnes);
		EXPECT_LT(ones, 2 * 13); // the discs overlap
	}

	TEST(LandmarksToImageAlgorithm, FramesWithoutCloudsStayZeroAndBadSettingsAreRefused)
	{
		auto target = targetSet(2, 16, 16, 1.0, 1.0);
		{
			// The cloud list may be shorter than the set: both frames are still output, filled
			// with zeros.
			LandmarksToImageAlgorithm algorithm(target.get(), {});
			algorithm.compute();
			ASSERT_EQ(algorithm.status(), Algorithm::Success);
			OwningDataList out = algorithm.takeOutput();
			auto* set = dynamic_cast<SharedImageSet*>(out.get(0));
			ASSERT_EQ(set->size(), 2);
			for (int f = 0; f < 2; ++f)
				for (size_t p = 0; p < 256; ++p)
					ASSERT_EQ(set->get(f)->mem()->valueDouble(p), 0.0);
		}
		// The refusals below log errors on purpose. Only EXPECT checks follow, so a failed one
		// does not leave the test before console output is switched on again.
		Log::setConsoleOutput(false);
		LogRecorder log(Log::ERROR);
		struct Case
		{
			SharedImageSet* set;
			int radius, subsamples;
		};
		// Each case breaks exactly one thing: no set, a negative radius, or zero subsamples.
		for (const Case& c : {Case{nullptr, 3, 3}, Case{target.get(), -1, 3}, Case{target.get(), 3, 0}})
		{
			LandmarksToImageAlgorithm algorithm(c.set, {});
			algorithm.radius = c.radius;
			algorithm.subsamples = c.subsamples;
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
			EXPECT_EQ(algorithm.takeOutput().size(), 0);
		}
		// One error entry per refused run; the successful run above ended before the recorder
		// existed.
		EXPECT_EQ(log.count("LandmarksToImageAlgorithm"), 3u);
		Log::setConsoleOutput(true);
	}
}
