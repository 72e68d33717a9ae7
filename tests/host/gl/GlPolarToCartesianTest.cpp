/*
 * Resamples images between Cartesian and polar grids on the GPU and compares each pixel with a
 * closed formula. Source images are computed on the CPU and uploaded, the transform draws into a
 * target image through the fixture's framebuffer, and the target is downloaded for the comparison.
 * The parameters, interpolation mode and direction are set on the transform before `compute`, and
 * they stay in force for later calls on the same object.
 */
#include "host/gl/GlPolarToCartesian.h"

#include "host/gl/Framebuffer.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

using namespace Ostrelan;

namespace
{

	std::unique_ptr<GlImage> makeImage(int w, int h, double sx, double sy, const std::function<double(int, int)>& value)
	{
		ImageDescriptor d(PixelType::Float, w, h);
		d.setSpacing(sx, sy, 1.0, true);
		std::vector<float> data(d.size());
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				data[d.index(x, y)] = float(value(x, y));
		return std::make_unique<GlImage>(d, 0, data.data());
	}

	// The pixels are read as floats, so the image must be of Float type, as those from `makeImage`
	// are. The values are copied out before the CPU image goes out of scope.
	std::vector<float> read(const GlImage& image)
	{
		auto mem = MemImage::create(image.descriptor());
		EXPECT_TRUE(image.download(*mem));
		const auto* p = static_cast<const float*>(mem->data());
		return std::vector<float>(p, p + image.descriptor().size());
	}

	class GlPolarToCartesianTest : public ::testing::Test
	{
	protected:
		// A fatal failure in SetUp keeps the test body from running, so a missing context fails
		// the test.
		void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the GPU tests need the test main's GL context"; }
		GL::Framebuffer framebuffer;
	};
}

TEST_F(GlPolarToCartesianTest, CartesianToPolarOfALinearRamp)
{
	// f = 2 x + 3 y (mm about the centre) is reproduced exactly by bilinear sampling: the polar image holds
	// ρ (2 cos θ + 3 sin θ) for angle 0 along +x, and ρ (2 sin θ − 3 cos θ) for angle 0 towards the first row.
	const int w = 32, h = 24;
	// Unequal spacings make a mix-up of x and y show in the result.
	const double sx = 0.5, sy = 0.75;
	auto slice = makeImage(w, h, sx, sy, [&](int x, int y) { return 2.0 * (x - (w - 1) / 2.0) * sx + 3.0 * (y - (h - 1) / 2.0) * sy; });
	// The largest radius is 9 · 0.5 = 4.5 mm, while the slice's pixel centres reach 7.75 mm and
	// 8.625 mm from the middle, so no sample falls outside.
	const int angles = 36, radii = 10;
	const double s = 0.5;
	// With 10° per column, -9 columns turn the start by -90°: cos(θ - 90°) = sin θ and sin(θ -
	// 90°) = -cos θ, which gives the second formula. Column 0 then holds -3 ρ.
	for (float reference : {0.f, -9.f})
	{
		auto polar = makeImage(angles, radii, 10.0, s, [](int, int) { return 0.0; });
		GL::GlPolarToCartesian transform(framebuffer);
		transform.setParam(360.f, 0.f, reference, false, false);
		transform.setInterpolationMode(1);
		transform.setInverse(true);
		ASSERT_TRUE(transform.compute(*slice, *polar));
		const std::vector<float> p = read(*polar);
		for (int r = 0; r < radii; ++r)
			for (int a = 0; a < angles; ++a)
			{
				const double rho = r * s, theta = a * 10.0 * std::numbers::pi / 180.0;
				const double expected = reference == 0.f ? rho * (2 * std::cos(theta) + 3 * std::sin(theta))
														 : rho * (2 * std::sin(theta) - 3 * std::cos(theta));
				ASSERT_NEAR(p[size_t(a + angles * r)], expected, 1e-3) << reference << ": " << a << " " << r;
			}
	}
}

TEST_F(GlPolarToCartesianTest, PolarToCartesianOfARadialRamp)
{
	// A polar image holding ρ cos θ comes back as x (mm), up to the angular interpolation error.
	const int angles = 360, radii = 40;
	const double s = 0.5;
	auto polar = makeImage(angles, radii, 1.0, s, [&](int a, int r) { return r * s * std::cos(a * std::numbers::pi / 180.0); });
	const int w = 40, h = 30;
	// The corner pixels lie 12.15 mm from the centre, well inside the polar image's last radius of
	// 19.5 mm.
	auto slice = makeImage(w, h, 0.5, 0.5, [](int, int) { return 0.0; });
	GL::GlPolarToCartesian transform(framebuffer);
	transform.setParam(360.f, 0.f, 0.f, false, false);
	transform.setInterpolationMode(1);
	transform.setInverse(false);
	ASSERT_TRUE(transform.compute(*polar, *slice));
	const std::vector<float> c = read(*slice);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			ASSERT_NEAR(c[size_t(x + w * y)], (x - (w - 1) / 2.0) * 0.5, 2e-3) << x << " " << y;

	// Nearest sampling of a radius ramp gives the nearest row's radius; radiusInwards reads the rows backwards.
	auto radius = makeImage(angles, radii, 1.0, s, [&](int, int r) { return r * s; });
	// The direction set above still holds, so this again goes from polar to Cartesian.
	transform.setInterpolationMode(0);
	transform.setParam(360.f, 0.f, 0.f, true, true);
	ASSERT_TRUE(transform.compute(*radius, *slice));
	const std::vector<float> inwards = read(*slice);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			const double rho = std::hypot((x - (w - 1) / 2.0) * 0.5, (y - (h - 1) / 2.0) * 0.5);
			// For the corner pixel ρ / s = 24.3, so the row is round(39 - 24.3) = 15 and the value
			// 7.5. Here ρ / s never falls halfway between two rows, so the nearest row is always
			// clear.
			const double row = std::round(radii - 1 - rho / s);
			ASSERT_NEAR(inwards[size_t(x + w * y)], row * s, 1e-5) << x << " " << y;
		}
}

TEST_F(GlPolarToCartesianTest, RefusesToSampleItsOwnTarget)
{
	// Rendering into a texture while sampling it is undefined in OpenGL, so `compute` must return
	// false when source and target are the same image.
	auto image = makeImage(8, 8, 1.0, 1.0, [](int, int) { return 1.0; });
	GL::GlPolarToCartesian transform(framebuffer);
	EXPECT_FALSE(transform.compute(*image, *image));
}
