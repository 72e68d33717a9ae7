/*
 * Checks a crop expression for cone-beam volumes, comparing its GPU result voxel by voxel with
 * geometry computed separately from the scan's numbers. A CropFan leaf is built from the
 * projections, a world descriptor, a mode and a radius, and is then multiplied into a volume or
 * turned into a mask or a deformation. On the CPU the leaf is the constant 1 and crops nothing.
 * Tests of the GPU path therefore ask for the volume's GPU copy before they assign, and bring the
 * result back to the CPU before they read it.
 */
#include "tests/ct/CircularScanTestUtils.h"

#include "ct/imagemath/CropFan.h"
#include "ct/imagemath/CropFanDeformation.h"
#include "ct/imagemath/CropFanMask.h"
#include "host/core/Log.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/imagemath/GlExpr.h"
#include "host/lib/GlImage.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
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

	// The radius is a fraction of the volume's half extent, and 0 switches the cylinder off.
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
		// The scan axis is z. The nearest source is taken to lie at the voxel's own azimuth, so it
		// is sod - dist away in the plane; for a voxel on the axis that is sod.
		const double phi = std::atan2(p.z(), scan.sod - dist);
		const double edge = std::atan2(scan.height * scan.pixel / 2.0, scan.sdd);
		const double radius = c.radius * halfExtent;
		// The radius is a boundary only when a cylinder is used. Without the check for 0, voxels
		// on the axis would be skipped as unsure.
		unsure = std::abs(std::abs(phi) - edge) < 1e-4 || (c.radius != 0.0 && std::abs(dist - radius) < 1e-3);
		// NONE matches no branch below, so the cylinder alone decides.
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
		// An int, so that the table can also hold 7, for which the marker text is expected.
		int mode;
		double radius;
		std::string text;
	};
	// Radius 0 leaves the cylinder term out and the other radii add it, NaN included, since NaN
	// compares unequal to 0. Mode 1 tests both angle limits, mode 2 only the upper and mode 3 only
	// the lower one.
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
		// Each row builds a new leaf and still expects the number 0, so the number does not count
		// up over the loop.
		EXPECT_EQ(leaf.name(), "CropFan0");
		EXPECT_EQ(leaf.leafName(), "ConeBeamGeometry0");
	}
}

TEST(CropFan, FittedFrameIsTheScanAxisAndCentre)
{
	ScanTest::CircularScan scan = cropScan();
	auto projections = scan.makeProjections();
	const Eigen::Matrix4d frame = CropFan::geometryCenterFrame(*projections);
	// Column 2 is the frame's z axis, which must point along +z and not -z; column 3 holds the
	// centre.
	EXPECT_NEAR(frame(2, 2), 1.0, 1e-9);
	const Eigen::Vector3d centre = frame.block<3, 1>(0, 3);
	EXPECT_LT(centre.norm(), 1e-6);
	const Eigen::Matrix3d axes = frame.block<3, 3>(0, 0);
	// A determinant of 1 rather than -1 rules out a mirrored frame. The directions of x and y
	// within the scan plane are not pinned down.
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
	// The half extent is 32 · 2 / 2 = 32, so radius 0.8 means 25.6 and 0.5 means 16. The last case
	// combines the angle limits with the cylinder.
	for (const CropCase c : {CropCase{CropFanMode::BOTH, 0.0}, CropCase{CropFanMode::TOPONLY, 0.0}, CropCase{CropFanMode::BOTTOMONLY, 0.0},
			 CropCase{CropFanMode::NONE, 0.8}, CropCase{CropFanMode::BOTH, 0.5}})
	{
		auto volume = ScanTest::makeVolume(n, spacing, 3.0);
		// Asking for gl() gives the volume its GPU copy. Without one the assignment would run on
		// the CPU and crop nothing.
		ASSERT_NE(volume->get(0)->gl(), nullptr);
		const CropFan leaf(*projections, volume->get(0)->descriptorWorld(), c.mode, c.radius);
		ImageMath::Array<SharedImageSet> target(volume.get());
		// Compared as a difference, because earlier tests may already have raised the counters.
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
		// These bounds keep the loop from passing without testing much: more than 100 voxels must
		// lie outside the crop, and fewer than 200 of the 32768 may be skipped as unsure.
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
	// Exactly one rendering more means that both leaves were evaluated in a single pass.
	EXPECT_EQ(ImageMath::internal::assignGlCounts().rendered, before.rendered + 1);
	volume->get(0)->syncMem();
	// The centre voxel passes both, a corner voxel neither.
	EXPECT_EQ(volume->get(0)->mem()->valueDouble((size_t(8) * 16 + 8) * 16 + 8), 2.0);
	EXPECT_EQ(volume->get(0)->mem()->valueDouble(0), 0.0);

	// Without a GPU copy the expression runs on the CPU, where the leaf is the factor 1.
	auto cpuVolume = ScanTest::makeVolume(16, 4.0, 2.0);
	ImageMath::Array<SharedImageSet> cpuTarget(cpuVolume.get());
	cpuTarget.assign(cpuTarget * fan);
	// The assignment must not create a GPU copy by itself, or this part would no longer cover the
	// CPU path.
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

	// Filled with 7 so that a write or a resize by max would show.
	std::vector<Eigen::Vector4i> positions(2, Eigen::Vector4i(7, 7, 7, 7));
	// The reductions return an empty result, so a caller has to check the size before reading
	// element 0.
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
	// The mapping is a copy, so the volume's own shift and scale stay as they are. For the leaf
	// value 1, the way to storage gives (1 + 1) · 3 = 6 and the way back gives 1 / 3 - 1.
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
	// This is the test's first gl() call on the volume and belongs after the CPU assignments. Made
	// earlier, it could move them to the GPU, where voxel 0 is a cropped corner and the difference
	// would be 0 - 0.25 instead of 0.75.
	const std::unique_ptr<GlImage> explicitMask = mask->glMask()->createExplicitMaskGl(*volume->get(0)->gl());
	ASSERT_NE(explicitMask, nullptr);
	auto mem = MemImage::create(explicitMask->descriptor());
	ASSERT_TRUE(explicitMask->download(*mem));
	EXPECT_EQ(mem->valueDouble((size_t(8) * 16 + 8) * 16 + 8), 1.0) << "the centre";
	EXPECT_EQ(mem->valueDouble(0), 0.0) << "a corner";
}

// On the CPU the deformation moves every point by (1, 1, 1), wherever it lies; it refuses to become the
// identity; it outlives the leaf it was made from, and its clone is a separate object.
TEST(CropFan, DeformationOnTheCpu)
{
	const ScanTest::CircularScan scan = cropScan();
	auto projections = scan.makeProjections();
	auto volume = ScanTest::makeVolume(16, 4.0);
	const ImageDescriptorWorld world = volume->get(0)->descriptorWorld();
	ImageDescriptorWorld plane = world;
	// A single slice makes the grid two-dimensional: the dimension expected below is 2 for it and
	// 3 for the volume.
	plane.slices = 1;

	for (const ImageDescriptorWorld& grid : {world, plane})
	{
		std::shared_ptr<CropFanDeformation> deformation;
		{
			// The leaf is destroyed at the end of this block, so the deformation has to own
			// whatever it needs from it.
			const CropFan leaf(*projections, world, CropFanMode::BOTH, 0.5);
			deformation = leaf.toDeformation(grid);
		}
		const double nan = std::nan("");
		// The origin, a point near a corner of the volume, one far outside and one with a NaN
		// coordinate: a displacement that used the point would differ between them or turn NaN.
		for (const Eigen::Vector3d& p : {Eigen::Vector3d(0.0, 0.0, 0.0), Eigen::Vector3d(-30.0, 30.0, 30.0), Eigen::Vector3d(1e9, -1e9, 1e9),
				 Eigen::Vector3d(nan, 0.0, 0.0)})
		{
			EXPECT_EQ(deformation->displacement(p), Eigen::Vector3d(1.0, 1.0, 1.0)) << p.transpose();
			// NaN plus 1 stays NaN and NaN does not equal itself, so the moved point can be
			// compared only for finite input.
			if (p.allFinite())
			{
				EXPECT_EQ(deformation->displacePoint(p), p + Eigen::Vector3d(1.0, 1.0, 1.0));
			}
		}
		EXPECT_EQ(deformation->displacement(Eigen::Vector2d(3.0, -7.0)), Eigen::Vector2d(1.0, 1.0));
		EXPECT_FALSE(deformation->isIdentity());
		EXPECT_EQ(deformation->typeId(), "OperandDeformation");
		EXPECT_EQ(deformation->dimension(), grid.slices > 1 ? 3 : 2);
		EXPECT_TRUE(deformation->supportingImages().empty());
		// The deformation is its own shader include, so this pointer is valid only as long as the
		// deformation lives.
		EXPECT_EQ(deformation->glInclude(), static_cast<const GL::AbstractInclude*>(deformation.get()));

		const std::string key = deformation->includeKey();
		LogRecorder log;
		deformation->setIdentity();
		EXPECT_TRUE(log.contains(Log::WARNING, "", "OperandDeformation does not support setIdentity()"));
		EXPECT_FALSE(deformation->isIdentity());
		EXPECT_EQ(deformation->displacement(Eigen::Vector3d(0.0, 0.0, 0.0)), Eigen::Vector3d(1.0, 1.0, 1.0));
		EXPECT_EQ(deformation->includeKey(), key);

		// The clone keeps its own leaf, grid, expression and include when the original goes.
		std::unique_ptr<CropFanDeformation> copy = deformation->clone();
		ASSERT_NE(copy, nullptr);
		const std::unique_ptr<GL::MultiAbstractInclude> ofOriginal = deformation->createMultiInclude("deform");
		const std::unique_ptr<GL::MultiAbstractInclude> ofCopy = copy->createMultiInclude("deform");
		// Drops the only shared pointer and so destroys the original. The include made from it
		// must turn invalid, while the clone's include has to stay usable.
		deformation.reset();
		EXPECT_FALSE(ofOriginal->isValid());
		ASSERT_TRUE(ofCopy->isValid());
		ASSERT_EQ(copy->dependentIncludes().size(), 1u);
		EXPECT_TRUE(copy->dependentIncludes()[0]->isValid());
		EXPECT_EQ(copy->dependentIncludes()[0]->name(), "deformExpr");
		EXPECT_EQ(copy->includeKey(), key);
		EXPECT_TRUE(copy->grid().isApprox(grid));
		EXPECT_EQ(copy->dimension(), grid.slices > 1 ? 3 : 2);
		EXPECT_EQ(copy->displacement(Eigen::Vector3d(5.0, 5.0, 5.0)), Eigen::Vector3d(1.0, 1.0, 1.0));
	}
}

// On the GPU the deformation moves a point by the crop's value in every component: (1, 1, 1) inside the
// field of view, nothing outside. Two deformations from different crop leaves share one program under the
// prefixes the projector uses, each read at every voxel of the volume against the leaf evaluated directly.
TEST(CropFan, DeformationOnTheGpu)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const ScanTest::CircularScan scan = cropScan();
	auto projections = scan.makeProjections();
	const int n = 16;
	auto volume = ScanTest::makeVolume(n, 4.0);
	ASSERT_NE(volume->get(0)->gl(), nullptr);
	const ImageDescriptorWorld world = volume->get(0)->descriptorWorld();
	const CropFan fan(*projections, world, CropFanMode::BOTH, 0.0);
	const CropFan cylinder(*projections, world, CropFanMode::NONE, 0.5);

	// The crop values themselves, as the leaves give them to an expression.
	std::vector<std::vector<double>> expected;
	for (const CropFan* leaf : {&fan, &cylinder})
	{
		auto values = ScanTest::makeVolume(n, 4.0);
		ASSERT_NE(values->get(0)->gl(), nullptr);
		ImageMath::Array<SharedImageSet> target(values.get());
		target.assign(*leaf);
		ASSERT_TRUE(values->get(0)->syncMem());
		std::vector<double> v(size_t(n) * n * n);
		for (size_t k = 0; k < v.size(); ++k)
			v[k] = values->get(0)->mem()->valueDouble(k);
		// Both values must occur, and nothing besides exact 0 and 1, or the comparison with the
		// shader's result would prove little.
		const auto inside = std::count(v.begin(), v.end(), 1.0);
		ASSERT_GT(inside, 0);
		ASSERT_LT(inside, long(v.size()));
		ASSERT_EQ(inside + std::count(v.begin(), v.end(), 0.0), long(v.size()));
		expected.push_back(std::move(v));
	}

	const std::shared_ptr<CropFanDeformation> in = fan.toDeformation(world);
	const std::shared_ptr<CropFanDeformation> out = cylinder.toDeformation(world);
	EXPECT_NE(in->includeKey(), out->includeKey()) << "program caches tell the two crops apart";
	// The result starts at -1, which is no crop value, so an include that is not compiled in shows
	// up as a mismatch. x and y read the first deformation's displacement directly, z recovers it
	// from the displaced point, and w reads the second deformation.
	const char* const shader = R"(
in vec3 texCoord;
out vec4 fragColor;
uniform mat4 _textureToWorld;
void main()
{
	vec3 world = (_textureToWorld * vec4(texCoord, 1.0)).xyz;
	vec4 r = vec4(-1.0);
#ifdef INCLUDE_deformIn
	vec3 d = deformIn_displacement(world);
	r.x = d.x;
	r.y = d.y;
	r.z = (deformIn_displace(world) - world).z;
#endif
#ifdef INCLUDE_deformOut
	r.w = deformOut_displacement(world).x;
#endif
	fragColor = r;
}
)";
	auto program = GL::ImageProgram::fromSource(shader, "", GL::Program::Immediate);
	const std::unique_ptr<GL::MultiAbstractInclude> deformIn = in->glInclude()->createMultiInclude("deformIn");
	const std::unique_ptr<GL::MultiAbstractInclude> deformOut = out->glInclude()->createMultiInclude("deformOut");
	// Both includes go in before the program is enabled, and their arguments are set while it is
	// enabled. The two prefixes keep their functions apart in the one shader.
	program->addAbstractIncludeDefinition(*deformIn);
	program->addAbstractIncludeDefinition(*deformOut);
	program->enable();
	program->setArgument("_textureToWorld", volume->get(0)->textureToWorldMatrix());
	const int bound = deformIn->setIncludeArguments(*program, "deformIn");
	deformOut->setIncludeArguments(*program, "deformOut");
	{
		// The count is the expression's plus the matrix.
		const CropFan copy = fan;
		const ImageMath::GlExpr expr(static_cast<const ImageMath::internal::GlExprInterface&>(copy));
		// The prefix is the deformation's own name followed by Expr, the pattern its dependent
		// include uses, so this addresses the expression already in the program.
		EXPECT_EQ(bound, expr.setIncludeArguments(*program, "deformInExpr") + 1);
	}
	ImageDescriptor d(PixelType::Float, n, n, n, 4);
	GlImage result(d);
	ASSERT_TRUE(result.isValid());
	ASSERT_TRUE(program->compute(result));
	program->disable();
	auto mem = MemImage::create(d);
	ASSERT_TRUE(result.download(*mem));
	// The four channels are interleaved, so voxel k starts at 4k: voxel 1 uses the values 4 to 7.
	for (size_t k = 0; k < size_t(n) * n * n; ++k)
	{
		const double crop = expected[0][k];
		ASSERT_EQ(mem->valueDouble(4 * k + 0), crop) << "voxel " << k;
		ASSERT_EQ(mem->valueDouble(4 * k + 1), crop) << "voxel " << k;
		// Adding the crop to a world coordinate and subtracting that coordinate again rounds in
		// float, so z needs a tolerance while the channels read directly are compared exactly.
		ASSERT_NEAR(mem->valueDouble(4 * k + 2), crop, 1e-4) << "voxel " << k;
		ASSERT_EQ(mem->valueDouble(4 * k + 3), expected[1][k]) << "voxel " << k;
	}
}
