/*
 * Checks the post-processing of a reconstructed CT volume: the field-of-view crop by radius and
 * cone angle, the box crop, the optional HU calibration, and the settings. Uniform volumes and
 * made-up scan geometries go in. The tests without a GPU compare the derived radius, shader
 * defines and angle limits with closed formulas, while the GPU tests run compute and compare
 * voxels, many of them with the plain loop body expectedInside. Both crops change the caller's
 * volume in place, whereas the calibrated image is a new one handed over by takeOutput.
 */
#include "ct/processing/CBCTPostProcessing.h"
#include "ct/processing/HUCalibrationAlgorithm.h"

#include "../PluginTestUtils.h"
#include "../data/ConeBeamTestSets.h"

#include "host/core/Log.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{

	/// A CT volume of n³ voxels of 1 mm holding `value` everywhere.
	template <typename T>
	std::unique_ptr<SharedImageSet> uniformVolume(int n, T value, double shift = 0.0)
	{
		// The descriptor's pixel type is derived from T, and voxels<T> later relies on this match
		// for its cast.
		ImageDescriptor d(pixelTypeOf<T>(), n, n, n);
		d.shift = shift;
		auto image = std::make_unique<TypedImage<T>>(d);
		std::fill(image->pointer(), image->pointer() + image->size(), value);
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	/// Projections whose legacy geometry has source–detector distance 1000, source–axis distance 750,
	/// detector height h and tilt (degrees); no stored matrices.
	std::unique_ptr<SharedImageSet> projections(double h, double tilt = 0.0)
	{
		auto set = TestSets::makeProjections(4);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set).geometry();
		// This replaces the whole geometry, so single parameters have to be set after it.
		g = TestSets::legacyGeometry(400.0, h, true);
		g.m_pars[15] = 360.0;
		g.m_pars[16] = tilt;
		return set;
	}

	/// Stores every frame's matrix as a per-frame projection matrix, so that the per-frame path sees the
	/// same scan as the parametric one.
	void storeMatrices(ConeBeamGeometry& g, int n)
	{
		// Multiplying by the inverse model matrix takes the model part out of matrix(j, n) again,
		// so that stored matrix times model matrix gives the parametric matrix back.
		std::vector<Eigen::Matrix4d> projections;
		for (int j = 0; j < n; ++j)
			projections.push_back(g.matrix(j, n) * g.modelMatrix(j, n).inverse());
		// Assigned only when the list is complete. Until then matrix() has to work from the
		// parameters, and m_useMatrices may already be true, as it is in the sets made by
		// projections().
		g.m_projMatrices = projections;
		g.m_useMatrices = true;
	}

	/// Whether the voxel centre (x, y, z) of an n³ volume of 1 mm lies in the field of view: a plain
	/// loop body over the scan (axis through the volume centre). Returns −1 within `margin` of an edge.
	int expectedInside(int n, int x, int y, int z, double radius, bool rear, bool fan, double spd, double phiMin, double phiMax,
		double margin)
	{
		// Voxel centres as fractions of the volume's width, measured from its middle: with n = 64,
		// x = 0 gives 0.5 / 64 − 0.5 ≈ −0.492. The radius is in the same unit.
		const double px = (x + 0.5) / n - 0.5, py = (y + 0.5) / n - 0.5, pz = (z + 0.5) / n - 0.5;
		const double r = std::sqrt(px * px + py * py);
		int inside = 1;
		// With rear set, the half py ≤ 0 is exempt from the circle, and only voxels with py > 0
		// are tested against it.
		if (!(rear && py <= 0.0))
		{
			// This close to the edge the GPU's float rounding may decide either way, so the voxel
			// is reported as undecided and callers skip it.
			if (std::abs(r - radius) < margin)
				return -1;
			inside = r <= radius;
		}
		if (fan)
		{
			// The angle under which the source, at height 0, sees the voxel when the voxel is
			// turned to its nearest point. Fractions times n are millimetres: with n = 32, r =
			// 0.45 and spd = 750 the distance is 750 − 14.4 = 735.6. A tilt is not modelled, so
			// this holds only for scans with tilt 0.
			const double phi = std::atan2(pz * n, spd - r * n);
			if (std::abs(phi - phiMin) < margin || std::abs(phi - phiMax) < margin)
				return -1;
			inside = inside && phi >= phiMin && phi <= phiMax;
		}
		return inside;
	}

	// The cast gives null when T is not the stored pixel type, and the result is followed
	// unchecked, so T must be the type the volume was made with. The pointer is borrowed from the
	// set's image and must not be used after the set is gone.
	template <typename T>
	const T* voxels(const SharedImageSet& set)
	{
		return dynamic_cast<const TypedImage<T>*>(set.mem(-1))->pointer();
	}

	// The plug-in is ensured once for the suite and the GL context is checked before each test. A
	// fatal failure in SetUp keeps the test body from running, so the bodies may count on a
	// context.
	class CBCTPostProcessingGpu : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite() { PluginTest::ensurePlugin(); }
		void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the GPU tests need the test main's GL context"; }
	};
}

TEST(CBCTPostProcessing, RadiusAndDefineTexts)
{
	auto volume = uniformVolume<float>(4, 1.f);
	auto proj = projections(300.0);
	CBCTPostProcessing post(*volume, *proj);
	EXPECT_EQ(post.cropFanMode(), CBCTPostProcessing::BOTH);
	EXPECT_EQ(post.cropRadius(), 0.9);
	struct Case
	{
		CBCTPostProcessing::CropFanMode fan;
		double radius;
		const char* defines;
		double shaderRadius;
	};
	// The setting is a diameter as a fraction of the volume's width, so 0.9 gives the shader
	// radius 0.45, rounded to float. The sign only adds CROP_REAR. A radius of 0 means no circle:
	// the shader gets √0.5 ≈ 0.7071, the distance from the middle to a corner, which takes in
	// every voxel. A fan value outside the enum, here 7, still gives CROP_FAN.
	const Case cases[] = {
		{CBCTPostProcessing::BOTH, 0.9, "#define CROP_FAN\n", 0.44999998807907104},
		{CBCTPostProcessing::BOTH, 0.0, "#define CROP_FAN\n", 0.7071067811865476},
		{CBCTPostProcessing::TOPONLY, -0.9, "#define CROP_FAN\n#define CROP_REAR\n", 0.44999998807907104},
		{CBCTPostProcessing::NONE, -0.9, "#define CROP_REAR\n", 0.44999998807907104},
		{CBCTPostProcessing::NONE, 0.9, "", 0.44999998807907104},
		{CBCTPostProcessing::CropFanMode(7), 0.5, "#define CROP_FAN\n", 0.25},
	};
	for (const Case& c : cases)
	{
		// One object goes through all the cases, so nothing of an earlier case may linger in the
		// texts.
		post.setCropFanMode(c.fan);
		post.setCropRadius(c.radius);
		EXPECT_EQ(post.shaderDefines(), c.defines) << c.fan << " " << c.radius;
		EXPECT_EQ(post.shaderRadius(), c.shaderRadius) << c.fan << " " << c.radius;
	}
}

TEST(CBCTPostProcessing, ParametricPhiLimits)
{
	auto volume = uniformVolume<float>(4, 1.f);
	auto proj = projections(400.0);
	ConeBeamGeometry& g = ConeBeamMetadata::get(*proj).geometry();
	// These two parameters move the centre. It is expected as a fraction of the extent of 4, so
	// 2.0 becomes 0.5 and −1.0 becomes −0.25 below.
	g.m_pars[9] = 2.0;
	g.m_pars[11] = -1.0;
	CBCTPostProcessing post(*volume, *proj);
	// Half the detector height of 400 at a distance of 1000: ±atan(0.2) ≈ ±0.197 rad. The values
	// are cast to float because the limits are compared in float precision.
	const float lower = float(std::atan2(-200.0, 1000.0)), upper = float(std::atan2(200.0, 1000.0));
	struct Case
	{
		CBCTPostProcessing::CropFanMode fan;
		float phiMin, phiMax;
	};
	// TOPONLY keeps the lower limit and opens the upper one to π; BOTTOMONLY does the reverse.
	// NONE and a value outside the enum open both, so that no angle is cut.
	const Case cases[] = {
		{CBCTPostProcessing::BOTH, lower, upper},
		{CBCTPostProcessing::TOPONLY, lower, float(std::numbers::pi)},
		{CBCTPostProcessing::BOTTOMONLY, float(-std::numbers::pi), upper},
		{CBCTPostProcessing::NONE, float(-std::numbers::pi), float(std::numbers::pi)},
		{CBCTPostProcessing::CropFanMode(5), float(-std::numbers::pi), float(std::numbers::pi)},
	};
	for (const Case& c : cases)
	{
		post.setCropFanMode(c.fan);
		const auto geometry = post.cropGeometry(volume->get(-1)->descriptor());
		EXPECT_FLOAT_EQ(geometry.phiMin, c.phiMin) << c.fan;
		EXPECT_FLOAT_EQ(geometry.phiMax, c.phiMax) << c.fan;
		EXPECT_EQ(geometry.extent, Eigen::Vector3d(4, 4, 4));
		EXPECT_EQ(geometry.center, Eigen::Vector3d(0.5, 0.0, -0.25));
		EXPECT_EQ(geometry.srcPatDist, 750.f);
		EXPECT_EQ(geometry.tiltOffset, 0.f);
	}

	// A tilt moves the detector centre up by tan(tilt) · SDD and the source below the axis by tan(tilt) · SPD.
	g.m_pars[16] = 2.0;
	post.setCropFanMode(CBCTPostProcessing::BOTH);
	const double t = std::tan(2.0 * std::numbers::pi / 180.0);
	// The object was made before the tilt was set, so cropGeometry has to read the geometry anew
	// at each call. For 2° the tangent is about 0.0349: the detector centre moves up by 34.9, the
	// limits become atan2(−165.1, 1000) and atan2(234.9, 1000), and the offset is about 26.2.
	const auto tilted = post.cropGeometry(volume->get(-1)->descriptor());
	EXPECT_FLOAT_EQ(tilted.phiMin, float(std::atan2(t * 1000.0 - 200.0, 1000.0)));
	EXPECT_FLOAT_EQ(tilted.phiMax, float(std::atan2(t * 1000.0 + 200.0, 1000.0)));
	EXPECT_FLOAT_EQ(tilted.tiltOffset, float(t * 750.0));

	// "useMatrices" without stored matrices stays parametric.
	EXPECT_TRUE(g.m_useMatrices);
	EXPECT_TRUE(g.m_projMatrices.empty());
}

TEST(CBCTPostProcessing, PerFrameGeometryFromStoredMatrices)
{
	auto volume = uniformVolume<float>(4, 1.f);
	auto proj = projections(400.0);
	ConeBeamGeometry& g = ConeBeamMetadata::get(*proj).geometry();
	storeMatrices(g, 12);
	CBCTPostProcessing post(*volume, *proj);
	const double edge = std::atan2(200.0, 1000.0);
	struct Case
	{
		CBCTPostProcessing::CropFanMode fan;
		double phiMin, phiMax;
	};
	// The per-frame path does not share the parametric table: here TOPONLY opens the lower limit
	// and BOTTOMONLY the upper one, NONE leaves both at 0, and a value outside the enum gives the
	// same limits as BOTH. Changing one path to match the other breaks one of the two tests.
	const Case cases[] = {
		{CBCTPostProcessing::BOTH, -edge, edge},
		{CBCTPostProcessing::TOPONLY, -std::numbers::pi, edge},
		{CBCTPostProcessing::BOTTOMONLY, -edge, std::numbers::pi},
		{CBCTPostProcessing::NONE, 0.0, 0.0},
		{CBCTPostProcessing::CropFanMode(5), -edge, edge},
	};
	for (const Case& c : cases)
	{
		post.setCropFanMode(c.fan);
		const auto geometry = post.cropGeometry(volume->get(-1)->descriptor());
		// A tolerance instead of float equality, since these limits are recovered from inverted
		// and multiplied matrices and not taken straight from the parameters.
		EXPECT_NEAR(geometry.phiMin, c.phiMin, 1e-5) << c.fan;
		EXPECT_NEAR(geometry.phiMax, c.phiMax, 1e-5) << c.fan;
		// The circle of the source positions: radius SPD about the origin.
		EXPECT_NEAR(geometry.srcPatDist, 750.0, 1e-3) << c.fan;
		EXPECT_NEAR(geometry.center.norm(), 0.0, 1e-9) << c.fan;
		EXPECT_EQ(geometry.tiltOffset, 0.f);
	}
}

TEST_F(CBCTPostProcessingGpu, RadiusCropOfAUniformVolume)
{
	const int n = 64;
	auto volume = uniformVolume<float>(n, 1.f);
	auto proj = projections(2000.0);
	CBCTPostProcessing post(*volume, *proj);
	post.setCropFanMode(CBCTPostProcessing::NONE);
	post.setCropRadius(0.9);
	const int glWrites = volume->get(-1)->dirtyGlCount();
	post.compute();
	ASSERT_EQ(post.status(), Algorithm::Success);
	// The crop is drawn on the GPU: the volume's texture holds the newer pixels.
	EXPECT_EQ(volume->get(-1)->dirtyGlCount(), glWrites + 1);
	const float* v = voxels<float>(*volume);
	int checked = 0;
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const double px = (x + 0.5) / n - 0.5, py = (y + 0.5) / n - 0.5;
				const float value = v[size_t(x + n * (y + n * z))];
				// The core of the cylinder is checked without any margin, so that a fault in
				// expectedInside cannot excuse a lost voxel there.
				if (std::sqrt(px * px + py * py) < 0.4)
				{
					ASSERT_EQ(value, 1.f) << x << " " << y << " " << z;
				}
				// 0.45 is half of the crop setting 0.9. With fan off, the distance and the angle
				// limits are not read, hence the zeros.
				const int inside = expectedInside(n, x, y, z, 0.45, false, false, 0, 0, 0, 1e-4);
				if (inside < 0)
					continue;
				ASSERT_EQ(value, inside ? 1.f : 0.f) << x << " " << y << " " << z;
				++checked;
			}
	// Keeps the margin from hiding the test: more than nine tenths of the 262144 voxels must have
	// been judged.
	EXPECT_GT(checked, n * n * n * 9 / 10);
}

TEST_F(CBCTPostProcessingGpu, ConeAndRearCropsAgainstAPlainLoop)
{
	const int n = 32;
	// A detector only 20 high gives a half angle of about 0.01 rad. At the axis, 750 away, that is
	// a height of about 7.5 mm, well within the ±16 mm of the volume, so the cone really cuts
	// voxels.
	const double h = 20.0, phi = std::atan2(h / 2.0, 1000.0);
	struct Case
	{
		CBCTPostProcessing::CropFanMode fan;
		double radius;
		double phiMin, phiMax;
	};
	// The rows combine the cone with a full circle, with the rear variant chosen by a negative
	// radius, and with no circle at all, where the cone alone cuts.
	const Case cases[] = {
		{CBCTPostProcessing::BOTH, 0.9, -phi, phi},
		{CBCTPostProcessing::BOTTOMONLY, -0.8, -std::numbers::pi, phi},
		{CBCTPostProcessing::TOPONLY, 0.0, -phi, std::numbers::pi},
	};
	for (const Case& c : cases)
	{
		auto volume = uniformVolume<float>(n, 3.f);
		auto proj = projections(h);
		CBCTPostProcessing post(*volume, *proj);
		post.setCropFanMode(c.fan);
		post.setCropRadius(c.radius);
		post.compute();
		ASSERT_EQ(post.status(), Algorithm::Success);
		const float* v = voxels<float>(*volume);
		// Taken from the object because the setting's sign is dropped and 0 turns into √0.5. The
		// rear choice is passed on separately as c.radius < 0.
		const double radius = post.shaderRadius();
		int outside = 0;
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const int inside = expectedInside(n, x, y, z, radius, c.radius < 0, true, 750.0, c.phiMin, c.phiMax, 1e-4);
					if (inside < 0)
						continue;
					outside += !inside;
					ASSERT_EQ(v[size_t(x + n * (y + n * z))], inside ? 3.f : 0.f) << c.fan << ": " << x << " " << y << " " << z;
				}
		// Without a single voxel cut, a crop that does nothing would pass the comparison too.
		EXPECT_GT(outside, 0) << c.fan;
	}
}

TEST_F(CBCTPostProcessingGpu, IntegerVolumesKeepTheirStoredValues)
{
	// 16 bits with a value mapping: voxels outside take the stored value 0.
	auto shortVolume = uniformVolume<uint16_t>(16, 1500, 1024.0);
	// 32 bits: values beyond the 24-bit precision of the GPU copy stay exact inside.
	auto intVolume = uniformVolume<int32_t>(16, 100000001);
	auto proj = projections(2000.0);
	for (SharedImageSet* volume : {shortVolume.get(), intVolume.get()})
	{
		CBCTPostProcessing post(*volume, *proj);
		post.setCropFanMode(CBCTPostProcessing::NONE);
		post.compute();
		ASSERT_EQ(post.status(), Algorithm::Success);
		const MemImage& mem = *volume->mem(-1);
		// The radius is left at its default of 0.9. Voxel (8, 8) lies next to the axis, and (0, 0)
		// at √2 · 0.469 ≈ 0.663, beyond the circle's 0.45.
		const size_t centre = mem.descriptor().index(8, 8, 3), corner = mem.descriptor().index(0, 0, 3);
		if (volume == shortVolume.get())
		{
			EXPECT_EQ(voxels<uint16_t>(*volume)[centre], 1500);
			EXPECT_EQ(voxels<uint16_t>(*volume)[corner], 0);
		}
		else
		{
			// The nearest float to 100000001 is 100000000, so a value that had been copied back
			// from the GPU would fail here.
			EXPECT_EQ(voxels<int32_t>(*volume)[centre], 100000001);
			EXPECT_EQ(voxels<int32_t>(*volume)[corner], 0);
		}
	}
}

TEST_F(CBCTPostProcessingGpu, BoxCropAndCalibration)
{
	auto volume = uniformVolume<float>(8, 1.f);
	auto proj = projections(2000.0);
	CBCTPostProcessing post(*volume, *proj);
	post.setCropFanMode(CBCTPostProcessing::NONE);
	post.setCropRadius(0.0);
	// Voxels to take off at the lower and the upper end of each axis. Of 8 voxels this leaves 8 −
	// 1 − 0 = 7, 8 − 0 − 3 = 5 and 8 − 2 − 1 = 5.
	post.setCropParams(Eigen::Vector3i(1, 0, 2), Eigen::Vector3i(0, 3, 1));
	post.setApplyHUCalibration(true);
	const int glWrites = volume->get(-1)->dirtyGlCount();
	post.compute();
	ASSERT_EQ(post.status(), Algorithm::Success);
	// No field-of-view pass without fan and radius.
	EXPECT_EQ(volume->get(-1)->dirtyGlCount(), glWrites);
	EXPECT_EQ(volume->get(-1)->descriptor().dimensions(), Eigen::Vector3i(7, 5, 5));
	// takeOutput hands the result over to the caller, so the second call at the end of the test
	// must find nothing left.
	OwningDataList list = post.takeOutput();
	auto calibrated = list.extractFirstImage();
	ASSERT_TRUE(calibrated);
	EXPECT_EQ(calibrated->get(0)->descriptor().dimensions(), Eigen::Vector3i(7, 5, 5));
	// The stored numbers fit steps of a quarter HU from −1024: (3071.75 + 1024) · 4 = 16383.
	EXPECT_EQ(calibrated->get(0)->descriptor().pixelType, PixelType::UShort);
	// 1 → 3071.75 HU with the initial float mapping.
	EXPECT_EQ(voxels<uint16_t>(*calibrated)[0], 16383);
	EXPECT_TRUE(post.takeOutput().empty());
}

// A box crop that leaves no voxel is found before the field-of-view crop, which works in place: the
// volume keeps every voxel and its size, and the setting is named before compute.
TEST_F(CBCTPostProcessingGpu, ABoxCropThatDoesNotFitChangesNothing)
{
	// The margins 5 + 3 use up all 8 voxels, 8 does so alone, and a negative margin is refused. In
	// the last row the margin is the largest int, where adding even 1 would overflow, so the check
	// must not rely on plain int sums. The key names the setting to be reported.
	const struct
	{
		Eigen::Vector3i lower, upper;
		const char* key;
	} cases[] = {
		{{5, 0, 0}, {3, 0, 0}, "cropLower"},
		{{0, 0, 0}, {0, 0, 8}, "cropUpper"},
		{{0, -1, 0}, {0, 0, 0}, "cropLower"},
		{{0, 0, 0}, {0, 2147483647, 0}, "cropUpper"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.key);
		auto volume = uniformVolume<float>(8, 1.f);
		auto proj = projections(2000.0);
		CBCTPostProcessing post(*volume, *proj);
		// This radius would clear the corner voxels, so an untouched volume shows that the box was
		// checked before the field-of-view pass ran.
		post.setCropRadius(0.9);
		post.setCropParams(c.lower, c.upper);
		const std::optional<AlgorithmInputChecks::Misfit> misfit = post.settingMisfit();
		ASSERT_TRUE(misfit);
		EXPECT_EQ(misfit->key, c.key);
		const int glWrites = volume->get(-1)->dirtyGlCount();
		LogRecorder log;
		post.compute();
		EXPECT_EQ(post.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(4, "CT.CBCTPostProcessing", "nothing was changed"));
		EXPECT_EQ(volume->get(-1)->dirtyGlCount(), glWrites);
		EXPECT_EQ(volume->get(-1)->descriptor().dimensions(), Eigen::Vector3i(8, 8, 8));
		const float* v = voxels<float>(*volume);
		// All 8³ = 512 voxels still hold their value.
		EXPECT_EQ(std::count(v, v + 512, 1.f), 512);
	}
	// A crop that leaves one voxel across fits.
	auto volume = uniformVolume<float>(8, 1.f);
	auto proj = projections(2000.0);
	CBCTPostProcessing post(*volume, *proj);
	// 8 − 4 − 3 = 1 voxel is left along x, the smallest crop result that is accepted.
	post.setCropParams({4, 0, 0}, {3, 0, 0});
	EXPECT_FALSE(post.settingMisfit());
}

TEST_F(CBCTPostProcessingGpu, FailedCalibrationIsReported)
{
	auto volume = uniformVolume<float>(8, 1.f);
	auto proj = projections(2000.0);
	CBCTPostProcessing post(*volume, *proj);
	post.setCropFanMode(CBCTPostProcessing::NONE);
	post.setApplyHUCalibration(true);
	// One pair cannot fix a line from values to HU, so the calibration has to fail, after the crop
	// has already been made.
	post.huCalibration().p_valueToHUmapping = HUCalibrationAlgorithm::PairList{{0.0, 0.0}};
	LogRecorder log;
	post.compute();
	EXPECT_EQ(post.status(), 1);
	EXPECT_TRUE(log.contains(4, "HUCalibrationAlgorithm", "At least two calibration pairs are required"));
	EXPECT_TRUE(log.contains(4, "CT.CBCTPostProcessing", "HU calibration failed"));
	EXPECT_TRUE(post.takeOutput().empty());
	// The crop itself was made.
	EXPECT_EQ(voxels<float>(*volume)[0], 0.f);
}

// A reconstruction of one slice is held as a 2-D image: it is taken as a volume, cropped on the GPU like
// one slice of a volume and calibrated.
TEST_F(CBCTPostProcessingGpu, OneSliceVolume)
{
	const int n = 32;
	ImageDescriptor d(PixelType::Float, n, n, 1);
	auto image = std::make_unique<TypedImage<float>>(d);
	std::fill(image->pointer(), image->pointer() + image->size(), 1.f);
	auto volume = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
	volume->setModality(Data::CT);
	// Guards the premise of the test: if a single slice came to count as a volume, the 2-D case
	// would no longer be covered.
	ASSERT_EQ(volume->kind(), Data::Image2D);
	auto proj = projections(2000.0);
	Algorithm* created = nullptr;
	ASSERT_TRUE(CBCTPostProcessing::createCompatible(DataList({volume.get(), proj.get()}), &created));
	ASSERT_NE(created, nullptr);
	// createCompatible hands out a raw pointer that the caller owns. The static_cast is valid
	// because the object was made by CBCTPostProcessing's own factory function.
	std::unique_ptr<CBCTPostProcessing> post(static_cast<CBCTPostProcessing*>(created));
	post->setCropFanMode(CBCTPostProcessing::NONE);
	post->setCropRadius(0.9);
	post->setApplyHUCalibration(true);
	post->compute();
	ASSERT_EQ(post->status(), Algorithm::Success);
	// The crop was drawn on the GPU, so main memory is brought up to date before the raw pointer
	// is read.
	volume->get(-1)->syncMem();
	const float* v = voxels<float>(*volume);
	OwningDataList list = post->takeOutput();
	auto calibrated = list.extractFirstImage();
	ASSERT_TRUE(calibrated);
	ASSERT_EQ(calibrated->get(0)->descriptor().dimensions(), Eigen::Vector3i(n, n, 1));
	const uint16_t* hu = voxels<uint16_t>(*calibrated);
	int checked = 0, outside = 0;
	for (int y = 0; y < n; ++y)
		for (int x = 0; x < n; ++x)
		{
			const int inside = expectedInside(n, x, y, 0, 0.45, false, false, 0, 0, 0, 1e-4);
			if (inside < 0)
				continue;
			const size_t i = size_t(x + n * y);
			ASSERT_EQ(v[i], inside ? 1.f : 0.f) << x << " " << y;
			// The initial float mapping: 1 → 3071.75 HU (stored 16383), 0 → −1024 HU (stored 0).
			ASSERT_EQ(hu[i], inside ? 16383 : 0) << x << " " << y;
			++checked;
			outside += !inside;
		}
	EXPECT_GT(checked, n * n * 9 / 10);
	// Some pixels must have been cut, or the loop would pass without a crop.
	EXPECT_GT(outside, 0);
}

TEST_F(CBCTPostProcessingGpu, VolumeWithoutGpuImage)
{
	// Double pixels have no GPU image here, while the default settings ask for the field-of-view
	// pass. compute must therefore refuse the input and leave the values alone.
	auto volume = uniformVolume<double>(4, 2.0);
	auto proj = projections(2000.0);
	CBCTPostProcessing post(*volume, *proj);
	post.compute();
	EXPECT_EQ(post.status(), Algorithm::InvalidInput);
	EXPECT_EQ(voxels<double>(*volume)[0], 2.0);
}

TEST(CBCTPostProcessing, SettingsAndCompatibility)
{
	auto volume = uniformVolume<float>(4, 1.f);
	auto proj = projections(300.0);
	CBCTPostProcessing post(*volume, *proj);
	Properties in;
	in.setParam("cropRadius", -0.5);
	in.setParam("cropFan", 3);
	in.setParam("cropLower", Eigen::Vector3i(1, 2, 3));
	// Both keys travel in one group but end up in two places: the on/off flag in the
	// post-processing itself, convertTo12Bit in the calibration algorithm it holds.
	Properties* hu = in.addSubProperties("HUCalibration");
	hu->setParam("applyHUCalibration", true);
	hu->setParam("convertTo12Bit", true);
	post.configure(&in);
	EXPECT_EQ(post.cropRadius(), -0.5);
	EXPECT_EQ(post.cropFanMode(), CBCTPostProcessing::BOTTOMONLY);
	// A radius that is no finite number is refused: it would clear the whole volume.
	for (const char* radius : {"nan", "inf", "-inf"})
	{
		Properties bad;
		// Given as text, so configure has to parse the number before it can refuse it. The −0.5
		// set earlier must stand.
		bad.setParam("cropRadius", std::string(radius));
		post.configure(&bad);
		EXPECT_EQ(post.cropRadius(), -0.5) << radius;
	}
	// The three calls above carried no other key, so these checks also show that a missing key
	// keeps its earlier value.
	EXPECT_TRUE(post.applyHUCalibration());
	EXPECT_TRUE(post.huCalibration().p_convertTo12Bit.value());

	Properties out;
	post.configuration(&out);
	EXPECT_EQ(out.paramNames(), (std::vector<std::string>{"cropFan", "cropLower", "cropRadius", "cropUpper"}));
	EXPECT_EQ(out.paramType("cropFan"), 8);
	// The position in this list is the stored number: entry 3, counted from 0, is Only Bottom,
	// matching cropFan = 3 above. Reordering the names without the enum would give saved settings
	// another meaning.
	EXPECT_EQ(out.paramAttributes("cropFan"), (Properties::Attributes{{"values", "None, Both, Only Top, Only Bottom"}}));
	const Properties* outHu = out.subProperties("HUCalibration");
	ASSERT_NE(outHu, nullptr);
	EXPECT_EQ(outHu->paramNames(), (std::vector<std::string>{"applyHUCalibration", "convertTo12Bit", "lutFile", "useSplineInterp",
										"valueToHUmapping"}));
	// The nested yes/no keys carry their type, so that the settings form offers check boxes and
	// `ostrelan describe` says "yes/no" for them rather than "number".
	const std::vector<ParameterDescription> described = describeParameters(out);
	for (const char* key : {"HUCalibration/applyHUCalibration", "HUCalibration/convertTo12Bit", "HUCalibration/useSplineInterp"})
	{
		auto it = std::find_if(described.begin(), described.end(), [&](const ParameterDescription& d) { return d.key == key; });
		ASSERT_NE(it, described.end()) << key;
		EXPECT_EQ(it->type, "yes/no") << key;
	}
	Eigen::Vector3i lower;
	// The box margins have to come back as they were set, which proves that they survive configure
	// and configuration.
	ASSERT_TRUE(out.param("cropLower", lower));
	EXPECT_EQ(lower, Eigen::Vector3i(1, 2, 3));

	EXPECT_STREQ(CBCTPostProcessing::kId, "CBCTPostProcessing");
	EXPECT_STREQ(CBCTPostProcessing::kMenuPath, "CT;Post Processing");
	Algorithm* created = nullptr;
	EXPECT_TRUE(CBCTPostProcessing::createCompatible(DataList({volume.get(), proj.get()}), &created));
	ASSERT_NE(created, nullptr);
	delete created;
	EXPECT_FALSE(CBCTPostProcessing::createCompatible(DataList({volume.get()})));
	// Projections marked as not top-down are refused, although a volume is given along with them.
	auto plain = TestSets::makeProjections(4);
	plain->properties().setParam("topDown", false);
	EXPECT_FALSE(CBCTPostProcessing::createCompatible(DataList({volume.get(), plain.get()})));
}
