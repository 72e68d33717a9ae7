// Template registration by correlation maximisation: a synthetic bead moved onto a dark disc of a frame.

#include "host/core/Log.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/reg/ImageRegistration.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;

namespace
{
	/// Covered fraction of pixel (x, y) by the disc (c, r), from 8 × 8 samples.
	double cover(int x, int y, const Eigen::Vector2d& c, double r)
	{
		// Pixel centres lie on whole coordinates, so the samples run from x - 0.4375 to x +
		// 0.4375. Each sample inside the circle adds 1; a pixel with 32 of 64 samples inside gives
		// 0.5 and, in the frame, the value 1 - 0.7 * 0.5 = 0.65.
		int n = 0;
		for (int sy = 0; sy < 8; ++sy)
			for (int sx = 0; sx < 8; ++sx)
				n += std::hypot(x - 0.5 + (sx + 0.5) / 8 - c.x(), y - 0.5 + (sy + 0.5) / 8 - c.y()) <= r;
		return n / 64.0;
	}

	/// A 96 × 80 frame, spacing 0.5 mm, turned by 0.4 rad and moved: background 1, a dark disc (value 0.3) of
	/// radius 5 px around the given pixel position. With flat = true: background only.
	std::unique_ptr<SharedImageSet> frame(const Eigen::Vector2d& centre, bool flat = false)
	{
		ImageDescriptor d(PixelType::Float, 96, 80, 1, 1);
		d.setSpacing(0.5, 0.5, 1.0, true);
		auto image = TypedImage<float>::create(d);
		for (int y = 0; y < 80; ++y)
			for (int x = 0; x < 96; ++x)
				image->at(x, y) = float(1.0 - (flat ? 0.0 : 0.7 * cover(x, y, centre, 5.0)));
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// With the turn, pixel and world axes differ, so a result computed in the wrong coordinate
		// system would miss the target position.
		m.topLeftCorner<2, 2>() << std::cos(0.4), -std::sin(0.4), std::sin(0.4), std::cos(0.4);
		m.block<3, 1>(0, 3) << 3.0, -4.0, 0.0;
		set->get(0)->setMatrixToWorld(m);
		return set;
	}

	/// The sphere template −√(max(r² − |p|², 0)) (r = 2.5 mm) on 24 × 24 pixels of 0.25 mm, placed at a world point.
	std::unique_ptr<SharedImageSet> sphereTemplate(const Eigen::Vector2d& world)
	{
		ImageDescriptor d(PixelType::Float, 24, 24, 1, 1);
		d.setSpacing(0.25, 0.25, 1.0, true);
		auto image = TypedImage<float>::create(d);
		for (int y = 0; y < 24; ++y)
			for (int x = 0; x < 24; ++x)
			{
				// Distances are measured in mm from the image origin, the point that the matrix
				// below puts at the given world position. The value there is -sqrt(6.25) = -2.5,
				// rising to 0 at 2.5 mm; max keeps the root real outside the sphere.
				const Eigen::Vector3d p = d.pixelToImage(Eigen::Vector3d(x, y, 0));
				image->at(x, y) = float(-std::sqrt(std::max(6.25 - p.head<2>().squaredNorm(), 0.0)));
			}
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<2, 1>(0, 3) = world;
		set->get(0)->setMatrixToWorld(m);
		return set;
	}
}

TEST(ImageRegistration, MovesTheTemplateOntoTheBead)
{
	// A position between pixels, so that rounding to the nearest pixel would not be accurate
	// enough. The disc radius of 5 px at 0.5 mm equals the 2.5 mm of the template sphere.
	const Eigen::Vector2d centrePixel(50.3, 37.6);
	auto fixed = frame(centrePixel);
	const Eigen::Vector2d truth = fixed->get(0)->pixelToWorld({centrePixel.x(), centrePixel.y(), 0.0}).head<2>();
	// Each offset is about 0.9 mm long, or 1.8 frame pixels, and is tried with both transformation
	// types.
	for (const bool affine : {false, true})
		for (const Eigen::Vector2d& offset : {Eigen::Vector2d(0.9, 0.0), Eigen::Vector2d(-0.6, 0.7), Eigen::Vector2d(0.0, -0.9)})
		{
			SCOPED_TRACE(std::string(affine ? "affine " : "translation ") + std::to_string(offset.x()) + ", " + std::to_string(offset.y()));
			// A new template per run is needed because the registration writes its result into the
			// moving image.
			auto moving = sphereTemplate(truth + offset);
			ImageRegistration registration(fixed.get(), moving.get(), 0, true);
			registration.parametric()->setAffine(affine);
			registration.parametric()->setSimilarityMeasure(2);
			registration.compute();
			ASSERT_EQ(registration.status(), Algorithm::Success);
			// The last constructor argument was true, so the image matrix must now carry the
			// result; both are compared below.
			const Eigen::Matrix4d m = moving->get(0)->matrixToWorld();
			EXPECT_LT((m.block<2, 1>(0, 3) - truth).norm(), 0.025); // 0.05 frame pixels
			EXPECT_TRUE(m.isApprox(registration.result()));
			// Template and disc differ in profile, so even a perfect placement stays below a
			// correlation of 1.
			EXPECT_GT(registration.correlation(), 0.9); // a sphere profile against a flat disc
			if (!affine)
			{
				// The template starts without rotation, and a pure translation must keep it that
				// way. An affine result may change this block.
				EXPECT_TRUE((m.topLeftCorner<3, 3>().isIdentity(1e-12)));
			}
		}
}

TEST(ImageRegistration, WithoutWriteBackTheMovingImageStays)
{
	const Eigen::Vector2d centrePixel(40.0, 41.5);
	auto fixed = frame(centrePixel);
	const Eigen::Vector2d truth = fixed->get(0)->pixelToWorld({centrePixel.x(), centrePixel.y(), 0.0}).head<2>();
	auto moving = sphereTemplate(truth + Eigen::Vector2d(0.5, 0.5));
	const Eigen::Matrix4d before = moving->get(0)->matrixToWorld();
	// With false as last argument the outcome is available from result() only; the matrix of the
	// moving image must stay exactly equal.
	ImageRegistration registration(fixed.get(), moving.get(), 0, false);
	registration.compute();
	ASSERT_EQ(registration.status(), Algorithm::Success);
	EXPECT_EQ(moving->get(0)->matrixToWorld(), before);
	EXPECT_LT((registration.result().block<2, 1>(0, 3) - truth).norm(), 0.025);
}

TEST(ImageRegistration, FailuresLeaveThePlacement)
{
	// Console output is a global setting, so it is switched on again at the end of the test.
	Log::setConsoleOutput(false);
	LogRecorder log(Log::DEBUG);
	auto fixed = frame({48, 40});
	auto flat = frame({48, 40}, true);
	const Eigen::Vector2d at = fixed->get(0)->pixelToWorld({48, 40, 0}).head<2>();
	struct Case
	{
		const char* name;
		SharedImageSet* fixed;
		int model, measure, status;
	};
	// The flat frame is valid input but offers no variation to correlate with, so it fails during
	// the computation with Error. The other rows are rejected as InvalidInput.
	for (const Case& c : {Case{"flat fixed image", flat.get(), 0, 2, Algorithm::Error}, Case{"model 1", fixed.get(), 1, 2, Algorithm::InvalidInput},
						  Case{"measure 3", fixed.get(), 0, 3, Algorithm::InvalidInput}, Case{"no fixed set", nullptr, 0, 2, Algorithm::InvalidInput}})
	{
		SCOPED_TRACE(c.name);
		// The template already sits on the disc centre, so a poor start position cannot be the
		// reason for a failure.
		auto moving = sphereTemplate(at);
		const Eigen::Matrix4d before = moving->get(0)->matrixToWorld();
		// Write-back is on, so an unchanged matrix means that the failure itself kept the
		// placement.
		ImageRegistration registration(c.fixed, moving.get(), c.model, true);
		registration.parametric()->setSimilarityMeasure(c.measure);
		registration.compute();
		EXPECT_EQ(registration.status(), c.status);
		EXPECT_EQ(moving->get(0)->matrixToWorld(), before);
	}
	EXPECT_TRUE(log.contains(Log::DEBUG, "Reg.ImageRegistration", "correlation maximisation"));
	// The recorder was opened before the loop, so the count covers all four cases together.
	EXPECT_EQ(log.count("Reg.ImageRegistration"), 4u);
	Log::setConsoleOutput(true);
}
