#include "host/gl/GlDenseDeformation.h"
#include "host/gl/OpenCVDistortion.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Ostrelan;

namespace
{
	/// The radial-tangential lens model on a pixel position (k1, k2, p1, p2, k3).
	Eigen::Vector2d distort(const Eigen::Vector2d& pixel, const std::array<double, 5>& k, const Eigen::Matrix3d& K)
	{
		const double x = (pixel.x() - K(0, 2)) / K(0, 0), y = (pixel.y() - K(1, 2)) / K(1, 1);
		const double r2 = x * x + y * y;
		const double radial = 1.0 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
		const double xd = x * radial + 2.0 * k[2] * x * y + k[3] * (r2 + 2.0 * x * x);
		const double yd = y * radial + k[2] * (r2 + 2.0 * y * y) + 2.0 * k[3] * x * y;
		return Eigen::Vector2d(K(0, 0) * xd + K(0, 2), K(1, 1) * yd + K(1, 2));
	}

	/// The camera of a 512² frame of a 400 mm detector at 1200 mm: 1536 px focal length, centred.
	Eigen::Matrix3d frameCamera()
	{
		Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
		K(0, 0) = K(1, 1) = 1200.0 / (400.0 / 512.0);
		K(0, 2) = K(1, 2) = 255.5;
		return K;
	}

	const std::array<double, 5> kLens{-0.9, 0.6, 0.001, -0.002, -0.5};
}

TEST(OpenCVDistortion, InverseFieldUndoesTheLensModel)
{
	const Eigen::Matrix3d K = frameCamera();
	const auto field = OpenCV::convertOpenCVDistortionToInverseDeformation(512, 512, kLens, K, true);
	ASSERT_NE(field, nullptr);
	const SharedImage& image = field->displacementField();
	EXPECT_EQ(image.descriptor().width, 512);
	EXPECT_EQ(image.descriptor().height, 512);
	const auto* values = static_cast<const TypedImage<float>*>(image.mem());
	double largest = 0.0;
	for (int y = 0; y < 512; y += 17)
		for (int x = 0; x < 512; x += 23)
		{
			const Eigen::Vector2d q(x, y);
			const Eigen::Vector2d u(values->at(x, y, 0, 0), values->at(x, y, 0, 1));
			EXPECT_EQ(values->at(x, y, 0, 2), 0.0f);
			EXPECT_LT((distort(q + u, kLens, K) - q).norm(), 1e-3) << x << ", " << y;
			largest = std::max(largest, u.norm());
		}
	// The lens model bends the corners by several pixels; a field of zeros would pass the loop above only there.
	EXPECT_GT(largest, 5.0);

	// Centred: pixel q sits at world q − (255.5, 255.5); the deformation answers there with the same offset.
	const Eigen::Vector2d q(40.0, 471.0);
	const Eigen::Vector3d u = field->displacement(Eigen::Vector3d(q.x() - 255.5, q.y() - 255.5, 0.0));
	EXPECT_NEAR(u.x(), values->at(40, 471, 0, 0), 1e-6);
	EXPECT_NEAR(u.y(), values->at(40, 471, 0, 1), 1e-6);
	// Not centred: world coordinates are pixel coordinates.
	const auto corner = OpenCV::convertOpenCVDistortionToInverseDeformation(512, 512, kLens, K, false);
	ASSERT_NE(corner, nullptr);
	EXPECT_TRUE(corner->displacement(Eigen::Vector3d(q.x(), q.y(), 0.0)).isApprox(u, 1e-9));
}

TEST(OpenCVDistortion, ZeroCoefficientsGiveAZeroFieldAndBadValuesNone)
{
	const Eigen::Matrix3d K = frameCamera();
	const auto zero = OpenCV::convertOpenCVDistortionToInverseDeformation(64, 48, {0, 0, 0, 0, 0}, K, true);
	ASSERT_NE(zero, nullptr);
	const auto* values = static_cast<const TypedImage<float>*>(zero->displacementField().mem());
	for (size_t i = 0; i < values->size(); ++i)
		ASSERT_NEAR(values->pointer()[i], 0.0f, 1e-9f) << i;

	const double nan = std::numeric_limits<double>::quiet_NaN();
	EXPECT_EQ(OpenCV::convertOpenCVDistortionToInverseDeformation(64, 48, {-0.9, nan, 0, 0, 0}, K, true), nullptr);
	EXPECT_EQ(OpenCV::convertOpenCVDistortionToInverseDeformation(64, 48, {0, 0, 0, std::numeric_limits<double>::infinity(), 0}, K, true), nullptr);
	Eigen::Matrix3d badK = K;
	badK(0, 2) = nan;
	EXPECT_EQ(OpenCV::convertOpenCVDistortionToInverseDeformation(64, 48, kLens, badK, true), nullptr);
	EXPECT_EQ(OpenCV::convertOpenCVDistortionToInverseDeformation(0, 48, kLens, K, true), nullptr);
}
