/*
 * Pins down the arithmetic of the image descriptor: value counts and byte sizes, memory order,
 * pixel to image coordinates, the mapping between stored and original values, approximate
 * comparison and the round trip through Properties. The descriptor is plain data that the tests
 * change through setters or directly, and a refused change must leave it exactly as it was. The
 * last test adds a placement matrix and checks that the pixel, image and world transforms chain
 * together and invert each other.
 */
#include "host/core/Properties.h"
#include "host/lib/ImageDescriptor.h"
#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;

TEST(ImageDescriptor, ShapeAndSizes)
{
	ImageDescriptor d(PixelType::UShort, 5, 4, 3, 2);
	EXPECT_EQ(d.pixelType, PixelType::UShort);
	EXPECT_EQ(d.dimensions(), Eigen::Vector3i(5, 4, 3));
	EXPECT_EQ(d.channels, 2);
	EXPECT_EQ(d.size(), 5u * 4 * 3 * 2);
	EXPECT_EQ(d.typeSize(), 2u);
	// 5 * 4 * 3 * 2 = 120 values of 2 bytes each make 240 bytes.
	EXPECT_EQ(d.byteSize(), 5u * 4 * 3 * 2 * 2);
	EXPECT_EQ(d.dimension(), 3);
	EXPECT_EQ(ImageDescriptor(PixelType::Float, 5, 4, 1, 1).dimension(), 2);
	// Trailing axes of size 1 do not count, so 5 × 4 × 1 is two-dimensional and 5 × 1 × 1
	// one-dimensional.
	EXPECT_EQ(ImageDescriptor(PixelType::Float, 5, 1, 1, 1).dimension(), 1);
	// A half-float image keeps 4-byte floats on the CPU.
	EXPECT_EQ(ImageDescriptor(PixelType::HFloat, 2, 2, 1, 1).byteSize(), 16u);
	// Negative sizes describe no values instead of wrapping around.
	EXPECT_EQ(ImageDescriptor(PixelType::Float, -3, 4, 1, 1).size(), 0u);
}

TEST(ImageDescriptor, IndexIsChannelsThenXThenYThenZ)
{
	ImageDescriptor d(PixelType::Float, 5, 4, 3, 2);
	// The counter runs with the innermost loop, so it is the memory position by construction. A
	// step in x moves 2 values, a step in y 10 and a step in z 40; coord() has to undo this for
	// each of the 120 positions.
	size_t expected = 0;
	for (int z = 0; z < 3; ++z)
		for (int y = 0; y < 4; ++y)
			for (int x = 0; x < 5; ++x)
				for (int c = 0; c < 2; ++c, ++expected)
				{
					ASSERT_EQ(d.index(x, y, z, c), expected);
					ASSERT_EQ(d.coord(expected), Eigen::Vector4i(x, y, z, c));
				}
	// The last valid position, followed by one step past the end in x, one past the end in the
	// channels, and a negative x.
	EXPECT_TRUE(d.hasIndex(4, 3, 2, 1));
	EXPECT_FALSE(d.hasIndex(5, 0, 0, 0));
	EXPECT_FALSE(d.hasIndex(0, 0, 0, 2));
	EXPECT_FALSE(d.hasIndex(-1, 0, 0, 0));
}

TEST(ImageDescriptor, SpacingExtentAndImageCoordinates)
{
	ImageDescriptor d(PixelType::Float, 11, 6, 1, 1);
	EXPECT_TRUE(d.setSpacing(Eigen::Vector3d(0.5, 2.0, 3.0), true));
	EXPECT_TRUE(d.isMetric);
	// The extent is count times spacing, 11 * 0.5 = 5.5, and not the distance between the outer
	// pixel centres, which would be 5.
	EXPECT_TRUE(d.extent().isApprox(Eigen::Vector3d(5.5, 12.0, 3.0)));
	// The image centre is pixel ((w-1)/2, (h-1)/2, (d-1)/2).
	EXPECT_TRUE(d.pixelToImage(Eigen::Vector3d(5, 2.5, 0)).isZero());
	// Offsets from the centre pixel (5, 2.5, 0) times the spacing: -5 * 0.5 = -2.5 and -2.5 * 2 =
	// -5.
	EXPECT_TRUE(d.pixelToImage(Eigen::Vector3d(0, 0, 0)).isApprox(Eigen::Vector3d(-2.5, -5.0, 0.0)));
	const Eigen::Vector3d p(1.25, 4.0, 0.0);
	EXPECT_TRUE(d.imageToPixel(d.pixelToImage(p)).isApprox(p));
	// Spacings that would make coordinates meaningless are refused and change nothing.
	EXPECT_FALSE(d.setSpacing(Eigen::Vector3d(0.0, 1.0, 1.0), false));
	// NaN compares false with everything, so a plain test for spacing <= 0 would let it through.
	EXPECT_FALSE(d.setSpacing(Eigen::Vector3d(NAN, 1.0, 1.0), false));
	EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 2.0, 3.0));
	// Both refused calls passed false for the metric flag, so this shows that the flag is left
	// alone together with the spacing.
	EXPECT_TRUE(d.isMetric);
}

TEST(ImageDescriptor, SetDimensionsCanKeepTheExtent)
{
	ImageDescriptor d(PixelType::Float, 100, 50, 10, 1);
	d.setSpacing(Eigen::Vector3d(1.0, 2.0, 3.0), false);
	// Keeping the extent recomputes the spacing: 100 * 1 / 50 = 2 in x and 50 * 2 / 25 = 4 in y,
	// while z keeps 3. The later call with false leaves these spacings as they are and lets the
	// extent grow.
	d.setDimensions(Eigen::Vector3i(50, 25, 10), true);
	EXPECT_TRUE(d.extent().isApprox(Eigen::Vector3d(100, 100, 30)));
	d.setDimensions(Eigen::Vector3i(128, 128, 50), false);
	EXPECT_EQ(d.dimensions(), Eigen::Vector3i(128, 128, 50));
	EXPECT_TRUE(d.spacing.isApprox(Eigen::Vector3d(2.0, 4.0, 3.0)));
}

// The value mappings in use: storage = (original + shift) * scale.
TEST(ImageDescriptor, ValueMappingExamplesRoundTrip)
{
	struct Case
	{
		const char* name;
		double shift, scale, original, stored;
	};
	// Here u / mu is 200000, so 0.5 is stored as 100000. That exceeds an unsigned short, but the
	// two mapping functions work on doubles and do not clamp to the pixel type.
	const double mu = 0.02, u = 4000.0;		// log mapping: attenuation line integrals stored in units of mu/u
	const double minimum = 100.0, air = 1100.0; // linear mapping of [minimum, air] onto [0, 1]
	// The rescale case reads original = stored * slope + intercept: 3000 * 0.5 - 1024 = 476. In
	// shift and scale form this is (476 + 1024) * 2 = 3000.
	const double slope = 0.5, intercept = -1024.0;
	const Case cases[] = {
		{"log", 0.0, u / mu, 0.5, 0.5 * u / mu},
		{"HU, shift 1024", 1024.0, 1.0, 3025.0, 4049.0},
		{"HU, shift 1024, scale 4", 1024.0, 4.0, -1000.0, 96.0},
		{"DICOM rescale", -intercept, 1.0 / slope, 3000.0 * slope + intercept, 3000.0},
		{"linear, minimum", -minimum, 1.0 / (air - minimum), minimum, 0.0},
		{"linear, air", -minimum, 1.0 / (air - minimum), air, 1.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ImageDescriptor d(PixelType::UShort, 1, 1, 1, 1);
		d.shift = c.shift;
		d.scale = c.scale;
		// The tolerance is relative for values above 1 and absolute below, so an expected 0 does
		// not demand an exact result.
		EXPECT_NEAR(d.originalToStorage(c.original), c.stored, 1e-9 * std::max(1.0, std::abs(c.stored)));
		EXPECT_NEAR(d.storageToOriginal(c.stored), c.original, 1e-9 * std::max(1.0, std::abs(c.original)));
		EXPECT_NEAR(d.storageToOriginal(d.originalToStorage(c.original)), c.original, 1e-9 * std::max(1.0, std::abs(c.original)));
	}
}

TEST(ImageDescriptor, IsApproxComparesTypeShapeChannelsAndSpacing)
{
	ImageDescriptor a(PixelType::Float, 8, 8, 4, 1);
	a.setSpacing(Eigen::Vector3d(1.0, 1.0, 2.0), true);
	ImageDescriptor b = a;
	b.setSpacing(Eigen::Vector3d(1.0 + 1e-9, 1.0, 2.0), false); // the metric flag and tiny differences do not count
	b.shift = 5.0;												// nor does the value mapping
	for (int flags : {0, 32 | 64, 64, 0x71, 0x01 | 0x10 | 0x20 | 0x40})
		EXPECT_TRUE(a.isApprox(b, flags)) << flags;

	// Each case starts again from a and changes one property, so a failure points to that
	// property. The 0.001 in the spacing must count as a difference, while the 1e-9 above must
	// not.
	ImageDescriptor c = a;
	c.pixelType = PixelType::UShort;
	EXPECT_FALSE(a.isApprox(c));
	c = a;
	c.slices = 5;
	EXPECT_FALSE(a.isApprox(c));
	c = a;
	c.channels = 2;
	EXPECT_FALSE(a.isApprox(c));
	c = a;
	c.spacing.z() = 2.001;
	EXPECT_FALSE(a.isApprox(c));
}

TEST(ImageDescriptor, ConfigurationRoundTripAndInvalidInput)
{
	ImageDescriptor d(PixelType::Short, 7, 6, 5, 3);
	d.setSpacing(Eigen::Vector3d(0.25, 0.5, 1.5), true);
	d.shift = 1024.0;
	d.scale = 4.0;
	Properties p;
	d.configuration(&p);
	for (const char* key : {"type", "width", "height", "slices", "spacing", "channels", "shift", "scale", "metric"})
		EXPECT_TRUE(p.contains(key)) << key;

	ImageDescriptor e;
	EXPECT_TRUE(e.configure(&p));
	EXPECT_EQ(e, d);

	EXPECT_FALSE(e.configure(nullptr));
	EXPECT_EQ(e, d);

	// A tree describing no valid image changes nothing.
	const std::pair<const char*, std::string> broken[] = {
		{"type", "5127"}, {"width", "-4"}, {"channels", "0"}, {"spacing", "1 0 1"}, {"scale", "0"}};
	for (const auto& [key, text] : broken)
	{
		Properties q = p;
		// Each key gets a value of the type it is stored with, so configure() has to refuse the
		// value itself and not a format it cannot read. The texts for spacing and scale serve only
		// as table entries and are not parsed.
		if (std::string(key) == "spacing")
			q.setParam(key, Eigen::Vector3d(1, 0, 1));
		else if (std::string(key) == "scale")
			q.setParam(key, 0.0);
		else
			q.setParam(key, std::stoi(text));
		// Starting from d instead of an empty descriptor reveals a partial update, where some
		// fields are taken over before the bad one is found.
		ImageDescriptor f = d;
		EXPECT_FALSE(f.configure(&q)) << key;
		EXPECT_EQ(f, d) << key;
	}
}

TEST(ImageDescriptorWorld, PixelImageAndWorldMatrices)
{
	ImageDescriptor d(PixelType::Float, 11, 7, 1, 1);
	d.setSpacing(Eigen::Vector3d(0.5, 2.0, 1.0), true);
	// The product applies the rotation first and the translation afterwards.
	Eigen::Affine3d placement = Eigen::Translation3d(10, -5, 3) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ());
	ImageDescriptorWorld w(d, placement.matrix());

	// Image coordinate 0 is pixel ((w-1)/2, (h-1)/2); one pixel is one spacing.
	const Eigen::Matrix4d i2p = w.imageToPixelMatrix();
	EXPECT_TRUE((i2p * Eigen::Vector4d(0, 0, 0, 1)).isApprox(Eigen::Vector4d(5, 3, 0, 1)));
	EXPECT_TRUE((i2p * Eigen::Vector4d(0.5, 2.0, 0, 1)).isApprox(Eigen::Vector4d(6, 4, 0, 1)));
	EXPECT_TRUE((i2p * w.pixelToImageMatrix()).isIdentity(1e-12));

	// Pixel to world goes through image coordinates and the placement.
	const Eigen::Vector3d pixel(2, 6, 0);
	const Eigen::Vector3d expected = placement * d.pixelToImage(pixel);
	EXPECT_TRUE(w.pixelToWorld(pixel).isApprox(expected));
	EXPECT_TRUE(w.worldToPixel(expected).isApprox(pixel));
	EXPECT_TRUE((w.worldToPixelMatrix() * w.pixelToWorldMatrix()).isIdentity(1e-12));
	EXPECT_TRUE((w.matrixFromWorld() * w.matrixToWorld()).isIdentity(1e-12));

	ImageDescriptorWorld v = w;
	EXPECT_TRUE(v.isApprox(w, 64));
	// The descriptors stay equal and only the placement differs, so with flag 64 the comparison
	// must look at the matrix. Setting the opposite direction afterwards must restore equality,
	// which means that either setter updates the one placement behind both.
	v.setMatrixToWorld(Eigen::Matrix4d::Identity());
	EXPECT_FALSE(v.isApprox(w, 64));
	v.setMatrixFromWorld(w.matrixFromWorld());
	EXPECT_TRUE(v.isApprox(w, 64));
}
