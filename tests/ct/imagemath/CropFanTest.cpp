#include "tests/ct/CircularScanTestUtils.h"

#include "ct/imagemath/CropFan.h"
#include "ct/imagemath/CropFanMask.h"
#include "host/lib/GlImage.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	ScanTest::CircularScan cropScan()
	{
		ScanTest::CircularScan scan;
		scan.width = 64;
		scan.height = 32;
		scan.frames = 36;
		return scan;
	}

	struct CropCase
	{
		CropFanMode mode;
		double radius;
	};

	/// Whether voxel p passes the crop, from the scan's own numbers: the elevation seen from the nearest
	/// source position against the angles of the detector's outer edges, and the distance from the axis.
	/// unsure is set near a boundary, where float rounding may decide either way.
	bool expectedInside(const ScanTest::CircularScan& scan, const CropCase& c, double halfExtent, const Eigen::Vector3d& p, bool& unsure)
	{
		const double dist = std::hypot(p.x(), p.y());
		const double phi = std::atan2(p.z(), scan.sod - dist);
		const double edge = std::atan2(scan.height * scan.pixel / 2.0, scan.sdd);
		const double radius = c.radius * halfExtent;
		unsure = std::abs(std::abs(phi) - edge) < 1e-4 || (c.radius != 0.0 && std::abs(dist - radius) < 1e-3);
		bool inside = true;
		if (c.mode == CropFanMode::BOTH)
			inside = std::abs(phi) <= edge;
		else if (c.mode == CropFanMode::TOPONLY)
			inside = phi <= edge;
		else if (c.mode == CropFanMode::BOTTOMONLY)
			inside = phi >= -edge;
		return inside && (c.radius == 0.0 || dist <= radius);
	}
}

TEST(CropFan, ExpressionTextByModeAndRadius)
{
	const ScanTest::CircularScan scan = cropScan();
	auto projections = scan.makeProjections();
	auto volume = ScanTest::makeVolume(8, 4.0);
	const ImageDescriptorWorld world = volume->get(0)->descriptorWorld();
	struct Row
	{
		int mode;
		double radius;
		std::string text;
	};
	const std::vector<Row> rows = {
		{0, 0.0, "float(1.0)"},
		{0, 0.9, "float(CropFan0IsInsideRadius)"},
		{1, 0.0, "float(!( (CropFan0Phi < CropFan0PhiMinVar ) || ( CropFan0Phi > CropFan0PhiMaxVar)  ))"},
		{2, 1.0, "float(!( CropFan0Phi > CropFan0PhiMaxVar ) && CropFan0IsInsideRadius)"},
		{3, std::nan(""), "float(!( CropFan0Phi < CropFan0PhiMinVar ) && CropFan0IsInsideRadius)"},
		{7, 1.0, "INVALID_CROP_FAN_MODE"},
	};
	for (const Row& row : rows)
	{
		const CropFan leaf(*projections, world, CropFanMode(row.mode), row.radius);
		EXPECT_EQ(leaf.evalString(true), row.text) << "mode " << row.mode;
		EXPECT_EQ(leaf.name(), "CropFan0");
		EXPECT_EQ(leaf.leafName(), "ConeBeamGeometry0");
	}
}

TEST(CropFan, FittedFrameIsTheScanAxisAndCentre)
{
	ScanTest::CircularScan scan = cropScan();
	auto projections = scan.makeProjections();
	const Eigen::Matrix4d frame = CropFan::geometryCenterFrame(*projections);
	EXPECT_NEAR(frame(2, 2), 1.0, 1e-9);
	const Eigen::Vector3d centre = frame.block<3, 1>(0, 3);
	EXPECT_LT(centre.norm(), 1e-6);
	const Eigen::Matrix3d axes = frame.block<3, 3>(0, 0);
	EXPECT_NEAR(axes.determinant(), 1.0, 1e-9);
}

// The crop on the GPU against the scan's geometry, voxel by voxel, for each mode; on the CPU the leaf is 1.
TEST(CropFan, CropsTheVolumeOnTheGpu)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const ScanTest::CircularScan scan = cropScan();
	auto projections = scan.makeProjections();
	const int n = 32;
	const double spacing = 2.0;
	for (const CropCase c : {CropCase{CropFanMode::BOTH, 0.0}, CropCase{CropFanMode::TOPONLY, 0.0}, CropCase{CropFanMode::BOTTOMONLY, 0.0},
			 CropCase{CropFanMode::NONE, 0.8}, CropCase{CropFanMode::BOTH, 0.5}})
	{
		auto volume = ScanTest::makeVolume(n, spacing, 3.0);
		ASSERT_NE(volume->get(0)->gl(), nullptr);
		const CropFan leaf(*projections, volume->get(0)->descriptorWorld(), c.mode, c.radius);
		ImageMath::Array<SharedImageSet> target(volume.get());
		const auto before = ImageMath::internal::assignGlCounts();
		target.assign(target * leaf);
		EXPECT_GT(ImageMath::internal::assignGlCounts().rendered, before.rendered) << "the GPU path ran";
		ASSERT_TRUE(volume->get(0)->syncMem());
		const MemImage* mem = volume->get(0)->mem();
		int checked = 0, outside = 0;
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					bool unsure = false;
					const bool in = expectedInside(scan, c, n * spacing / 2.0, ScanTest::voxelCentre(n, spacing, x, y, z), unsure);
					if (unsure)
						continue;
					++checked;
					outside += in ? 0 : 1;
					ASSERT_EQ(mem->valueDouble((size_t(z) * n + y) * n + x), in ? 3.0 : 0.0)
						<< "mode " << int(c.mode) << " radius " << c.radius << " voxel " << x << " " << y << " " << z;
				}
		EXPECT_GT(outside, 100);
		EXPECT_GT(checked, n * n * n - 200);
	}
}

TEST(CropFan, TwoLeavesInOneProgramAndCpuValueOne)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const ScanTest::CircularScan scan = cropScan();
	auto projections = scan.makeProjections();
	auto volume = ScanTest::makeVolume(16, 4.0, 2.0);
	ASSERT_NE(volume->get(0)->gl(), nullptr);
	const ImageDescriptorWorld world = volume->get(0)->descriptorWorld();
	const CropFan fan(*projections, world, CropFanMode::BOTH, 0.0);
	const CropFan cylinder(*projections, world, CropFanMode::NONE, 0.5);
	ImageMath::Array<SharedImageSet> target(volume.get());
	const auto before = ImageMath::internal::assignGlCounts();
	target.assign(target * fan * cylinder);
	EXPECT_EQ(ImageMath::internal::assignGlCounts().rendered, before.rendered + 1);
	volume->get(0)->syncMem();
	// The centre voxel passes both, a corner voxel neither.
	EXPECT_EQ(volume->get(0)->mem()->valueDouble((size_t(8) * 16 + 8) * 16 + 8), 2.0);
	EXPECT_EQ(volume->get(0)->mem()->valueDouble(0), 0.0);

	// Without a GPU copy the expression runs on the CPU, where the leaf is the factor 1.
	auto cpuVolume = ScanTest::makeVolume(16, 4.0, 2.0);
	ImageMath::Array<SharedImageSet> cpuTarget(cpuVolume.get());
	cpuTarget.assign(cpuTarget * fan);
	EXPECT_FALSE(cpuVolume->get(0)->hasGl());
	for (size_t k = 0; k < cpuVolume->get(0)->mem()->size(); ++k)
		ASSERT_EQ(cpuVolume->get(0)->mem()->valueDouble(k), 2.0);
}

// The expression surface: reductions give nothing, type-erased arithmetic keeps the leaf on the left, the
// value mappings and the mask.
TEST(CropFan, ExpressionSurface)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const ScanTest::CircularScan scan = cropScan();
	auto projections = scan.makeProjections();
	auto volume = ScanTest::makeVolume(16, 4.0, 2.0);
	const CropFan leaf(*projections, volume->get(0)->descriptorWorld(), CropFanMode::BOTH, 0.5);

	std::vector<Eigen::Vector4i> positions(2, Eigen::Vector4i(7, 7, 7, 7));
	EXPECT_EQ(leaf.sum().size(), 0);
	EXPECT_EQ(leaf.mean().size(), 0);
	EXPECT_EQ(leaf.lpNorm(2.0).size(), 0);
	EXPECT_EQ(leaf.max(&positions).size(), 0);
	EXPECT_EQ(positions.size(), 2u);
	EXPECT_EQ(positions[0], Eigen::Vector4i(7, 7, 7, 7));
	EXPECT_EQ(leaf.forceGPU().deviceStrategy(), ImageMath::DeviceStrategy::GpuOnly);
	EXPECT_EQ(leaf.homogeneous().imgDesc().channels, 2);

	// leaf − e on the CPU (no GPU copy): 1 − 0.25, not 0.25 − 1.
	const std::shared_ptr<ImageMath::ExprBase> difference = leaf - ImageMath::Scalar<double>(0.25).sharedPolyWrapper();
	ImageMath::Array<SharedImageSet> target(volume.get());
	EXPECT_TRUE(difference->eval(target));
	EXPECT_EQ(volume->get(0)->mem()->valueDouble(0), 0.75);

	ImageDescriptor mapping = volume->get(0)->descriptor();
	mapping.shift = 1.0;
	mapping.scale = 3.0;
	target.assign(leaf.originalToStorage(mapping));
	EXPECT_EQ(volume->get(0)->mem()->valueDouble(5), 6.0);
	target.assign(leaf.storageToOriginal(mapping));
	EXPECT_NEAR(volume->get(0)->mem()->valueDouble(5), 1.0 / 3.0 - 1.0, 1e-6);

	// The mask: every voxel on the CPU, the crop on the GPU.
	const std::shared_ptr<CropFanMask> mask = leaf.toMask();
	EXPECT_EQ(mask->maskValue(Eigen::Vector3i(0, 0, 0), Eigen::Vector4f::Zero()), 1);
	EXPECT_FALSE(mask->isCompatible(nullptr));
	EXPECT_TRUE(mask->isCompatible(volume->get(0)));
	const std::unique_ptr<GlImage> explicitMask = mask->glMask()->createExplicitMaskGl(*volume->get(0)->gl());
	ASSERT_NE(explicitMask, nullptr);
	auto mem = MemImage::create(explicitMask->descriptor());
	ASSERT_TRUE(explicitMask->download(*mem));
	EXPECT_EQ(mem->valueDouble((size_t(8) * 16 + 8) * 16 + 8), 1.0) << "the centre";
	EXPECT_EQ(mem->valueDouble(0), 0.0) << "a corner";
}
