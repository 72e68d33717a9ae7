#include "ImageMathTestUtils.h"

#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/ImageDescriptorWorld.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace
{
	Eigen::Matrix4d translation(double x, double y, double z)
	{
		return Eigen::Affine3d(Eigen::Translation3d(x, y, z)).matrix();
	}

	/// Evaluates the resampling of source into target through the device-strategy wrapper; allowGpu false
	/// keeps it on the CPU. Returns whether it was written.
	bool resample(const std::shared_ptr<SharedImage>& source, const std::shared_ptr<SharedImage>& target, const Eigen::Matrix4d& m,
		bool allowGpu)
	{
		const Array<const SharedImage> s(source.get(), false, MagFilter::Linear, Wrap::ClampToEdge);
		const internal::DeviceStrategyWrapperTpl root(internal::ResampleTpl(s, m, target->descriptor()), DeviceStrategy::GpuOnly);
		Array<SharedImage> out(target.get(), false, MagFilter::Nearest, Wrap::ClampToEdge);
		if (!allowGpu)
			out.setDeviceStrategy(DeviceStrategy::CpuOnly);
		return out.tryAssign(root);
	}
}

// Each mapped coordinate is rounded half away from zero and clamped to the source grid.
TEST(Resample, CpuReadsTheNearestSourceVoxelClampedToTheGrid)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	struct Case
	{
		Eigen::Vector3d mapped;
		Eigen::Vector3i voxel;
	};
	const Case cases[] = {
		{{2.5, -0.5, 7.49}, {3, 0, 7}},
		{{-3.2, 1.0, 1.0e6}, {0, 1, 8}},
		{{1.49, 1.5, -2.5}, {1, 2, 0}},
		{{3.5, 2.6, 4.5}, {3, 2, 5}},
		{{nan, 0.0, 0.0}, {0, 0, 0}},
	};
	// Source value = x + 10 y + 100 z, so the value names the voxel read.
	const auto source = makeImage<float>(4, 3, 9, 1, [](size_t i) { return double(i % 4) + 10.0 * double((i / 4) % 3) + 100.0 * double(i / 12); });
	for (const Case& c : cases)
	{
		const auto target = makeImage<float>(1, 1, 1, 1, [](size_t) { return -1.0; });
		ASSERT_TRUE(resample(source, target, translation(c.mapped.x(), c.mapped.y(), c.mapped.z()), false));
		EXPECT_EQ(valueAt<float>(target, 0), c.voxel.x() + 10.0 * c.voxel.y() + 100.0 * c.voxel.z()) << c.mapped.transpose();
	}
}

TEST(Resample, IntegerTargetRoundsHalvesAwayFromZero)
{
	// Stored 5 and −5 with scale 2 read as 2.5 and −2.5.
	const auto source = makeImage<int16_t>(2, 1, 1, 1, [](size_t i) { return i == 0 ? 5.0 : -5.0; });
	source->setScale(2.0);
	const auto target = makeImage<int16_t>(2, 1, 1, 1, [](size_t) { return 0.0; });
	ASSERT_TRUE(resample(source, target, Eigen::Matrix4d::Identity(), false));
	EXPECT_EQ(valueAt<int16_t>(target, 0), 3.0);
	EXPECT_EQ(valueAt<int16_t>(target, 1), -3.0);
}

TEST(Resample, CpuRefusesASourceOfAnotherTypeOrWithFewerChannels)
{
	const auto bytes = makeImage<uint8_t>(2, 2, 1, 1, [](size_t) { return 9.0; });
	const auto target = makeImage<float>(2, 2, 1, 1, [](size_t) { return -1.0; });
	EXPECT_FALSE(resample(bytes, target, Eigen::Matrix4d::Identity(), false));
	const auto oneChannel = makeImage<float>(2, 2, 1, 1, [](size_t) { return 9.0; });
	const auto threeChannels = makeImage<float>(2, 2, 1, 3, [](size_t) { return -1.0; });
	EXPECT_FALSE(resample(oneChannel, threeChannels, Eigen::Matrix4d::Identity(), false));
	for (size_t i = 0; i < 4; ++i)
		EXPECT_EQ(valueAt<float>(target, i), -1.0);
	for (size_t i = 0; i < 12; ++i)
		EXPECT_EQ(valueAt<float>(threeChannels, i), -1.0);
}

// Half a voxel to the right: the GPU interpolates between neighbours, the CPU takes the nearest voxel.
TEST(Resample, GpuSamplesLinearlyWhereTheCpuTakesTheNearestVoxel)
{
	for (int slices : {1, 3})
	{
		const auto source = makeImage<float>(4, 2, slices, 1, [](size_t i) { return 10.0 * double(i % 4); });
		const auto gpuTarget = makeImage<float>(3, 2, slices, 1, [](size_t) { return -1.0; });
		const auto cpuTarget = makeImage<float>(3, 2, slices, 1, [](size_t) { return -1.0; });
		const auto before = internal::assignGlCounts();
		ASSERT_TRUE(resample(source, gpuTarget, translation(0.5, 0.0, 0.0), true));
		EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 1);
		ASSERT_TRUE(resample(source, cpuTarget, translation(0.5, 0.0, 0.0), false));
		for (size_t i = 0; i < size_t(3 * 2 * slices); ++i)
		{
			const double x = double(i % 3);
			EXPECT_NEAR(valueAt<float>(gpuTarget, i), 10.0 * (x + 0.5), 1e-3) << slices << " " << i;
			EXPECT_EQ(valueAt<float>(cpuTarget, i), 10.0 * (x + 1.0)) << slices << " " << i;
		}
	}
}

// The map comes from the two grids placed in the world: a coarser target over the same centre.
TEST(Resample, MapsThroughTheWorldPlacementOfBothGrids)
{
	const Eigen::Matrix4d pose = (Eigen::Translation3d(4.0, -1.0, 3.0) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ())).matrix();
	const auto source = makeImage<float>(9, 9, 9, 1, [](size_t i) { return double(i % 9) + 10.0 * double((i / 9) % 9) + 100.0 * double(i / 81); });
	source->setMatrixToWorld(pose);
	const auto target = makeImage<float>(4, 4, 4, 1, [](size_t) { return -1.0; });
	target->setMatrixToWorld(pose);
	ASSERT_TRUE(target->setSpacing(Eigen::Vector3d::Constant(2.0), true));
	const Array<const SharedImage> s(source.get(), false, MagFilter::Linear, Wrap::ClampToEdge);
	const internal::ResampleTpl r(s, source->descriptorWorld(), target->descriptorWorld());
	Array<SharedImage> out(target.get());
	out.setDeviceStrategy(DeviceStrategy::CpuOnly);
	ASSERT_TRUE(out.tryAssign(r));
	// Target voxel i lies at 2 i − 3 mm from the common centre, which is source voxel 2 i + 1.
	for (size_t i = 0; i < 64; ++i)
	{
		const int x = int(i % 4), y = int((i / 4) % 4), z = int(i / 16);
		EXPECT_EQ(valueAt<float>(target, i), (2 * x + 1) + 10.0 * (2 * y + 1) + 100.0 * (2 * z + 1)) << i;
	}
}
