#include "ct/calibration/MarkerVolume.h"

#include "host/core/Log.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using PhantomUtils::Marker;

namespace
{
	/// A shape without pixels, for pixel types that have no image class.
	class ShapeOnly : public Image
	{
	public:
		using Image::Image;
		Location location() const override { return Memory; }
	};

	ImageDescriptor shapeOf(PixelType type, int size, double spacing, double shift = 0.0, double scale = 1.0)
	{
		ImageDescriptor d(type, size, size, size, 1);
		d.setSpacing(spacing, spacing, spacing, true);
		d.shift = shift;
		d.scale = scale;
		return d;
	}

	/// The soft-edged ball's share at distance d: full to the radius, falling linearly to 0 at the outer
	/// radius R = 1.2 radii, as (d − R)/(radius − R); an undefined ratio counts as full.
	double share(double d, double radius)
	{
		const double outer = 1.2 * radius;
		const double w = (d - outer) / (radius - outer);
		return std::isnan(w) ? 1.0 : std::clamp(w, 0.0, 1.0);
	}

	/// Every voxel of an unsigned 16-bit volume against the sum of the truncated shares of the markers,
	/// evaluated over the whole volume (not only the markers' search boxes).
	void expectVolume(const TypedImage<uint16_t>& volume, const std::vector<Marker>& markers)
	{
		for (int z = 0; z < volume.slices(); ++z)
			for (int y = 0; y < volume.height(); ++y)
				for (int x = 0; x < volume.width(); ++x)
				{
					const Eigen::Vector3d p = volume.pixelToImage(Eigen::Vector3d(x, y, z));
					double expected = 0.0;
					for (const Marker& m : markers)
						expected += std::trunc(share((p - m.position).norm(), m.radius) * volume.originalToStorage(m.huValue));
					ASSERT_EQ(volume.at(x, y, z), uint16_t(std::min(expected, 65535.0))) << x << ", " << y << ", " << z;
				}
	}
}

TEST(MarkerVolume, SoftEdgedBallOfTheStoredValue)
{
	// Spacing 0.5, 16-bit with shift 1024: 3025 HU stores 4049. The marker sits a quarter voxel off the
	// centre voxel, so that a voxel lies at distance 2.75 (half the value) and another at 3.0 (nothing).
	const TypedImage<uint16_t> shape(shapeOf(PixelType::UShort, 21, 0.5, 1024.0));
	const std::vector<Marker> markers{{Eigen::Vector3d(0.25, 0.0, 0.0), 2.5, 3025}};
	const auto volume = PhantomUtils::createPhantom<uint16_t>(markers, shape);
	ASSERT_NE(volume, nullptr);
	EXPECT_EQ(volume->descriptor().shift, 1024.0);
	EXPECT_EQ(volume->spacing(), Eigen::Vector3d(0.5, 0.5, 0.5));
	EXPECT_EQ(volume->at(10, 10, 10), 4049);
	EXPECT_EQ(volume->at(16, 10, 10), 2024); // image x = 3.0, distance 2.75
	EXPECT_EQ(volume->at(4, 10, 10), 0);	 // image x = -3.0, distance 3.25
	EXPECT_EQ(volume->at(10, 16, 10), 0);	 // distance hypot(0.25, 3.0) > 3.0
	EXPECT_EQ(volume->at(0, 0, 0), 0);		 // the background stays 0, an intensity of -1024
	expectVolume(*volume, markers);
}

TEST(MarkerVolume, RadiusZeroFillsTheBlockAroundItsVoxel)
{
	const TypedImage<uint16_t> shape(shapeOf(PixelType::UShort, 9, 1.0));
	// The centre voxel is the marker's pixel position truncated toward zero: (4.2, 3.7, 4.1) gives (4, 3, 4).
	const auto volume = PhantomUtils::createPhantom<uint16_t>({{Eigen::Vector3d(0.2, -0.3, 0.1), 0.0, 100}}, shape);
	ASSERT_NE(volume, nullptr);
	for (int z = 0; z < 9; ++z)
		for (int y = 0; y < 9; ++y)
			for (int x = 0; x < 9; ++x)
			{
				const bool inBlock = std::abs(x - 4) <= 1 && std::abs(y - 3) <= 1 && std::abs(z - 4) <= 1;
				ASSERT_EQ(volume->at(x, y, z), inBlock ? 100 : 0) << x << ", " << y << ", " << z;
			}
}

TEST(MarkerVolume, MarkersOutsideOrOverlappingWriteTheirBallsInside)
{
	const TypedImage<uint16_t> shape(shapeOf(PixelType::UShort, 21, 0.5, 1024.0));
	// Centres just outside the image (its faces lie at ±5.25) on either side, and two overlapping balls.
	const std::vector<Marker> markers{{Eigen::Vector3d(5.6, 0.0, 1.0), 2.5, 3025},
		{Eigen::Vector3d(-1.0, -5.5, -0.4), 2.0, 500},
		{Eigen::Vector3d(-1.0, 1.5, 2.0), 1.5, 1000},
		{Eigen::Vector3d(-0.5, 2.0, 2.0), 1.5, 1000}};
	const auto volume = PhantomUtils::createPhantom<uint16_t>(markers, shape);
	ASSERT_NE(volume, nullptr);
	EXPECT_GT(volume->at(20, 10, 12), 0);
	EXPECT_GT(volume->at(8, 0, 9), 0);
	expectVolume(*volume, markers);
}

TEST(MarkerVolume, EmptyListAndUnknownTypeGiveNoImage)
{
	const TypedImage<uint16_t> shape(shapeOf(PixelType::UShort, 5, 1.0));
	LogRecorder log;
	EXPECT_EQ(PhantomUtils::createPhantom({}, shape), nullptr);
	EXPECT_EQ(PhantomUtils::createPhantom<float>({}, shape), nullptr);
	EXPECT_TRUE(log.contains(4, "CT.Calibration.PhantomUtils", "Empty marker list. Phantom creation aborted."));

	log.clear();
	const ShapeOnly unknown(shapeOf(PixelType(5127), 5, 1.0));
	EXPECT_EQ(PhantomUtils::createPhantom({{Eigen::Vector3d::Zero(), 1.0, 100}}, unknown), nullptr);
	EXPECT_EQ(log.count(), 0u);
}

TEST(MarkerVolume, MarkersWithoutFinitePositionOrRadiusAreLeftOut)
{
	const TypedImage<uint16_t> shape(shapeOf(PixelType::UShort, 11, 1.0));
	const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
	const Marker good{Eigen::Vector3d(1.0, 0.0, -1.0), 2.0, 300};
	LogRecorder log;
	const auto volume = PhantomUtils::createPhantom<uint16_t>(
		{{Eigen::Vector3d(nan, 0.0, 0.0), 2.0, 300}, good, {Eigen::Vector3d::Zero(), inf, 300}, {Eigen::Vector3d(0, -inf, 0), 1.0, 300}}, shape);
	ASSERT_NE(volume, nullptr);
	EXPECT_EQ(log.count("CT.Calibration.PhantomUtils"), 3u);
	expectVolume(*volume, {good});
}

TEST(MarkerVolume, EveryPixelTypeAddsAndIntegersSaturate)
{
	// Two markers on the same spot: the centre voxel holds twice the stored value, integers held at the
	// limits of their type (wrapping would turn the overlap dark). The voxel at distance 2.75 gets half of
	// each, truncated toward zero for integers.
	const struct
	{
		PixelType type;
		int hu;
		double scale;
		double once;  // centre after one marker
		double twice; // centre after two markers
		double edge;  // voxel at distance 2.75 after two markers
	} rows[] = {
		{PixelType::Byte, 101, 1.0, 101, 127, 100},
		{PixelType::Byte, -101, 1.0, -101, -128, -100},
		{PixelType::UByte, 201, 1.0, 201, 255, 200},
		{PixelType::Short, 20001, 1.0, 20001, 32767, 20000},
		{PixelType::UShort, 40001, 1.0, 40001, 65535, 40000},
		{PixelType::Int, 2000000001, 1.0, 2000000001, 2147483647, 2000000000},
		{PixelType::UInt, 2000000001, 1.5, 3000000001.0, 4294967295.0, 3000000000.0},
		{PixelType::Float, 3025, 0.1, 302.5f, 605.0f, 302.5f},
		{PixelType::HFloat, 3025, 0.1, 302.5f, 605.0f, 302.5f},
		{PixelType::Double, 3025, 0.1, 302.5, 605.0, 302.5},
	};
	for (const auto& row : rows)
	{
		SCOPED_TRACE(int(row.type));
		const ShapeOnly shape(shapeOf(row.type, 21, 0.5, 0.0, row.scale));
		const Marker marker{Eigen::Vector3d(0.25, 0.0, 0.0), 2.5, row.hu};
		const auto one = PhantomUtils::createPhantom({marker}, shape);
		const auto two = PhantomUtils::createPhantom({marker, marker}, shape);
		ASSERT_NE(one, nullptr);
		ASSERT_NE(two, nullptr);
		EXPECT_EQ(two->type(), row.type);
		EXPECT_EQ(two->descriptor().scale, row.scale);
		const size_t centre = two->index(10, 10, 10), edge = two->index(16, 10, 10), outside = two->index(4, 10, 10);
		EXPECT_DOUBLE_EQ(one->valueDouble(centre), row.once);
		EXPECT_DOUBLE_EQ(two->valueDouble(centre), row.twice);
		EXPECT_DOUBLE_EQ(two->valueDouble(edge), row.edge);
		EXPECT_EQ(two->valueDouble(outside), 0.0);
	}
	// The float variant serves half-float shapes.
	const ShapeOnly half(shapeOf(PixelType::HFloat, 5, 1.0));
	const auto image = PhantomUtils::createPhantom({{Eigen::Vector3d::Zero(), 1.0, 7}}, half);
	EXPECT_NE(dynamic_cast<TypedImage<float>*>(image.get()), nullptr);
}
