#include "ct/data/DetectorPixelMap.h"

#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/MemImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace DetectorPixelMapTest
{
	namespace
	{
		/// A tilted, shifted detector of 6 × 4 pixels of 0.5 × 0.8 mm in detector space, a source 900 mm
		/// in front of it and a world that is turned and shifted against detector space.
		struct Scene
		{
			ImageDescriptorWorld detector;
			Eigen::Vector3d source{4.0, -3.0, -900.0};
			Eigen::Affine3d worldToDetector = Eigen::Translation3d(2.0, 1.0, 450.0) * Eigen::AngleAxisd(0.6, Eigen::Vector3d::UnitY());

			Scene()
			{
				detector = ImageDescriptorWorld(ImageDescriptor(PixelType::Float, 6, 4));
				detector.setSpacing(0.5, 0.8, 1.0, true);
				const Eigen::Affine3d place = Eigen::Translation3d(1.5, -2.0, 0.0) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) *
											  Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX());
				detector.setMatrixToWorld(place.matrix());
			}

			/// Where a world point lands on the frame, in pixels: the ray from the source through the point
			/// met with the image plane z = 0, written out from the descriptor's matrix, spacing and size.
			Eigen::Vector2d project(const ImageDescriptorWorld& d, const Eigen::Vector3d& world) const
			{
				const Eigen::Matrix4d toImage = d.matrixToWorld().inverse();
				const Eigen::Vector3d s = (toImage * source.homogeneous()).head<3>();
				const Eigen::Vector3d p = (toImage * (worldToDetector * world).homogeneous()).head<3>();
				const Eigen::Vector3d hit = s + (p - s) * (s.z() / (s.z() - p.z()));
				return {hit.x() / d.spacing.x() + (d.width - 1) / 2.0, hit.y() / d.spacing.y() + (d.height - 1) / 2.0};
			}

			/// A world point on the ray to the centre of pixel (u, v) of the original frame, the given fraction
			/// of the way from the source.
			Eigen::Vector3d onRayTo(const Eigen::Vector2d& pixel, double fraction) const
			{
				const Eigen::Vector3d image((pixel.x() - (detector.width - 1) / 2.0) * detector.spacing.x(),
											(pixel.y() - (detector.height - 1) / 2.0) * detector.spacing.y(), 0.0);
				const Eigen::Vector3d onDetector = (detector.matrixToWorld() * image.homogeneous()).head<3>();
				return worldToDetector.inverse() * (source + fraction * (onDetector - source));
			}
		};

		Eigen::Matrix3d mapOf(double a, double b, double c, double d, double e, double f)
		{
			Eigen::Matrix3d m;
			m << a, b, c, d, e, f, 0, 0, 1;
			return m;
		}
	}

	TEST(DetectorPixelMap, QuarterTurnMapsFollowTheImageOperation)
	{
		// A 3 × 2 frame of distinct values: after the turn, the value of pixel (u, v) lies at map · (u, v).
		const std::unique_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelType::Float, 3, 2));
		ASSERT_NE(image, nullptr);
		for (int i = 0; i < 6; ++i)
			static_cast<float*>(image->data())[i] = float(i + 1);
		for (const int angle : {90, 270})
		{
			SCOPED_TRACE(angle);
			const std::unique_ptr<MemImage> turned = ImageProcessing::createRotated(*image, 2, angle);
			ASSERT_NE(turned, nullptr);
			ASSERT_EQ(turned->descriptor().width, 2);
			ASSERT_EQ(turned->descriptor().height, 3);
			const Eigen::Matrix3d map = GeometryUtils::quarterTurnPixelMap(angle, {3, 2});
			for (int v = 0; v < 2; ++v)
				for (int u = 0; u < 3; ++u)
				{
					const Eigen::Vector3d q = map * Eigen::Vector3d(u, v, 1.0);
					const int x = int(std::lround(q.x())), y = int(std::lround(q.y()));
					ASSERT_TRUE(turned->descriptor().hasIndex(x, y)) << "pixel (" << u << ", " << v << ") went to " << q.head<2>().transpose();
					EXPECT_EQ(turned->valueDouble(turned->descriptor().index(x, y)), image->valueDouble(image->descriptor().index(u, v)))
						<< "pixel (" << u << ", " << v << ") went to " << q.head<2>().transpose();
				}
		}
	}

	TEST(DetectorPixelMap, AWorldPointLandsOnTheMappedPixel)
	{
		// Maps of a 6 × 4 frame, each with the reference it is written from, the new size and spacing.
		struct Case
		{
			std::string name;
			Eigen::Matrix3d map;
			std::function<Eigen::Vector2d(const Eigen::Vector2d&)> reference;
			Eigen::Vector2i size;
			Eigen::Vector2d spacing;
		};
		const auto left = [](const Eigen::Vector2d& p) { return Eigen::Vector2d(p.y(), 5.0 - p.x()); };
		const auto right = [](const Eigen::Vector2d& p) { return Eigen::Vector2d(3.0 - p.y(), p.x()); };
		const auto crop = [](const Eigen::Vector2d& p) { return Eigen::Vector2d(p.x() - 1.0, p.y() - 1.0); };
		const auto halve = [](const Eigen::Vector2d& p) { return Eigen::Vector2d(p.x() / 2.0 - 0.25, p.y() / 2.0 - 0.25); };
		const auto cropHalveLeft = [&](const Eigen::Vector2d& p) {
			const Eigen::Vector2d q = halve(crop(p));
			return Eigen::Vector2d(q.y(), 1.0 - q.x());
		};
		const Eigen::Matrix3d cropMap = mapOf(1, 0, -1, 0, 1, -1); // a column off the left and a row off the top
		const Eigen::Matrix3d halveMap = mapOf(0.5, 0, -0.25, 0, 0.5, -0.25);
		const std::vector<Case> cases = {
			{"left turn", GeometryUtils::quarterTurnPixelMap(270, {6, 4}), left, {4, 6}, {0.8, 0.5}},
			{"right turn", GeometryUtils::quarterTurnPixelMap(90, {6, 4}), right, {4, 6}, {0.8, 0.5}},
			// Two columns off the right as well: 3 × 3 pixels are left.
			{"crop", cropMap, crop, {3, 3}, {0.5, 0.8}},
			{"halving", halveMap, halve, {3, 2}, {1.0, 1.6}},
			// One column off the right: the crop leaves 4 × 3 pixels, the halving 2 × 1, the turn 1 × 2.
			{"crop, halving and a left turn", GeometryUtils::quarterTurnPixelMap(270, {2, 1}) * halveMap * cropMap, cropHalveLeft, {1, 2}, {1.6, 1.0}},
		};
		const std::vector<Eigen::Vector2d> pixels = {{0, 0}, {5, 3}, {2.5, 1}, {1, 2.75}, {4.2, 0.4}};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Scene scene;
			ImageDescriptorWorld reshaped = scene.detector;
			GeometryUtils::followPixelMap(reshaped, c.map, c.size, c.spacing);
			EXPECT_EQ(reshaped.dimensions(), Eigen::Vector3i(c.size.x(), c.size.y(), 1));
			EXPECT_EQ(reshaped.spacing, Eigen::Vector3d(c.spacing.x(), c.spacing.y(), 1.0));
			for (const Eigen::Vector2d& pixel : pixels)
				for (const double fraction : {0.3, 0.7})
				{
					const Eigen::Vector3d world = scene.onRayTo(pixel, fraction);
					// The reference projection sees the point on its pixel in the frame as it was.
					ASSERT_LT((scene.project(scene.detector, world) - pixel).norm(), 1e-9) << scene.project(scene.detector, world).transpose();
					const Eigen::Vector2d expected = c.reference(pixel);
					const Eigen::Vector2d landed = scene.project(reshaped, world);
					EXPECT_NEAR(landed.x(), expected.x(), 1e-9) << "pixel " << pixel.transpose() << " at " << fraction;
					EXPECT_NEAR(landed.y(), expected.y(), 1e-9) << "pixel " << pixel.transpose() << " at " << fraction;
				}
		}
	}
}
