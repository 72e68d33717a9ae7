// The parametric generator and the switch from the legacy geometry, checked against a pinhole camera
// built here by hand from the scan parameters.

#include "ConeBeamTestSets.h"

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/ParametricGeometryGenerator.h"
#include "ct/data/RelativePerFrameTransformationGenerator.h"
#include "ct/data/SourceDataComponent.h"

#include "host/core/Log.h"
#include "tests/ct/CircularScanFixture.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <functional>
#include <string>
#include <vector>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace ParametricGeometryTest
{
	namespace
	{
		double rad(double degrees) { return degrees * std::numbers::pi / 180.0; }

		Eigen::Matrix3d turn(const Eigen::Vector3d& axis, double degrees) { return Eigen::AngleAxisd(rad(degrees), axis).toRotationMatrix(); }

		Eigen::Matrix4d rigid(const Eigen::Matrix3d& R, const Eigen::Vector3d& t)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 3>(0, 0) = R;
			m.block<3, 1>(0, 3) = t;
			return m;
		}

		/// A circular scan as a camera: the object is placed (world to object space, per frame), turned about
		/// the object's z axis by the frame angle, and seen by a source at distance `spd` from the rotation
		/// centre, the centre shifted by (`shift`, `raise`) across the beam, the detector turned by `rho` about
		/// the central ray. The detector plane lies `sdd` in front of the source; its centre sits at (u, v) from
		/// the foot of the central ray (x to the right, y up), its size w × h mm in W × H pixels.
		struct Camera
		{
			double sdd = 1000, spd = 750, shift = 0, raise = 0, rho = 0, u = 0, v = 0, w = 32, h = 24;
			int W = 16, H = 12;
			std::function<double(int)> angle;
			std::function<Eigen::Matrix4d(int)> placement = [](int) { return Eigen::Matrix4d::Identity(); };

			/// Pixel (column, row) of a world point in frame f; rows run downwards from the top edge.
			Eigen::Vector2d pixel(int f, const Eigen::Vector3d& X) const
			{
				const Eigen::Vector3d object = (placement(f) * X.homogeneous()).head<3>();
				const Eigen::Vector3d Z = turn(Eigen::Vector3d::UnitZ(), angle(f)) * object;
				// Object z is the up direction of the detector, object −y points from the centre to the source.
				const Eigen::Vector3d across(-Z.x() + shift, Z.z() + raise, Z.y());
				const Eigen::Vector3d eye = turn(Eigen::Vector3d::UnitZ(), rho) * across - Eigen::Vector3d(0, 0, spd);
				const Eigen::Vector2d onDetector = eye.head<2>() * (sdd / -eye.z());
				return Eigen::Vector2d((onDetector.x() - (u - w / 2)) / (w / W) - 0.5, ((v + h / 2) - onDetector.y()) / (h / H) - 0.5);
			}
		};

		/// Pixel of a world point in frame f of a set with per-frame geometry, read from its components: the
		/// ray from the source through the point meets the detector plane z = 0 of detector space.
		Eigen::Vector2d framePixel(const SharedImageSet& set, int f, const Eigen::Vector3d& X)
		{
			const Eigen::Matrix4d W = DetectorDataComponent::get(set, f)->p_matrixWorldToDetector.value();
			const Eigen::Vector3d s = SourceDataComponent::get(set, f)->p_locationSourceInDetectorSpace.value();
			const Eigen::Vector3d x = (W * X.homogeneous()).head<3>();
			const Eigen::Vector3d hit = s + (x - s) * (-s.z() / (x.z() - s.z()));
			const Eigen::Vector3d spacing = set.get(f)->descriptor().spacing;
			const Eigen::Vector3i dims = set.get(f)->dimensions();
			return Eigen::Vector2d(hit.x() / spacing.x() + (dims.x() - 1) / 2.0, hit.y() / spacing.y() + (dims.y() - 1) / 2.0);
		}

		/// Pixel of a world point through a legacy OpenGL frame matrix (clip space to pixels, rows downwards).
		Eigen::Vector2d legacyPixel(const ConeBeamGeometry& g, int f, int n, const Eigen::Vector3d& X, int W, int H)
		{
			const Eigen::Vector4d c = g.matrix(f, n) * X.homogeneous();
			return Eigen::Vector2d((c.x() / c.w() + 1) / 2 * W - 0.5, (1 - c.y() / c.w()) / 2 * H - 0.5);
		}

		std::vector<Eigen::Vector3d> probePoints()
		{
			std::vector<Eigen::Vector3d> points = {Eigen::Vector3d::Zero()};
			for (int k = 0; k < 8; ++k)
				points.emplace_back(k & 1 ? 60 : -60, k & 2 ? 45 : -45, k & 4 ? 50 : -50);
			return points;
		}

		/// Largest distance, in pixels, between the set's frames and the camera over the probe points.
		double largestError(const SharedImageSet& set, const Camera& camera)
		{
			double worst = 0.0;
			for (int f = 0; f < set.size(); ++f)
				for (const Eigen::Vector3d& X : probePoints())
					worst = std::max(worst, (framePixel(set, f, X) - camera.pixel(f, X)).norm());
			return worst;
		}

		// ---- legacy scans ----

		/// A legacy scan description: the parameters by name, the per-frame lists, and the camera they mean.
		struct LegacyScan
		{
			std::string name;
			double shearX = 0, shearY = 0, tilt = 0, rotation = 0, offsetX = 0, range = 200;
			Eigen::Vector3d reconOffset = Eigen::Vector3d::Zero(), reconRot = Eigen::Vector3d::Zero();
			double angleStart = 0;
			Eigen::Vector3d rotationCentre = Eigen::Vector3d::Zero();
			std::vector<double> angles = {};
			std::vector<Eigen::Vector3d> offsets = {};
			std::vector<Eigen::Matrix4d> frameIso = {};
			bool perFrame = false;  ///< the switch needs a per-frame generator beside the parametric one
		};

		constexpr int kFrames = 8;
		constexpr double kSdd = 1000, kSpd = 750, kDetW = 32, kDetH = 24;

		ConeBeamGeometry legacyOf(const LegacyScan& s)
		{
			ConeBeamGeometry g;
			g.m_pars = {kSdd, kSpd, kDetW, kDetH, s.offsetX, s.rotation, s.shearX, s.shearY, 0,
						s.reconOffset.x(), s.reconOffset.y(), s.reconOffset.z(), s.reconRot.x(), s.reconRot.y(), s.angleStart, s.range, s.tilt};
			g.m_isoMatRotCtr = s.rotationCentre;
			g.m_angles = s.angles;
			g.m_offsets = s.offsets;
			g.m_frameIsoMatrices = s.frameIso;
			g.m_useMatrices = false;
			return g;
		}

		/// The camera of a legacy scan, from its parameters alone.
		Camera cameraOf(const LegacyScan& s)
		{
			Camera c;
			c.sdd = kSdd;
			c.spd = kSpd;
			c.w = kDetW;
			c.h = kDetH;
			c.shift = s.offsetX;
			c.rho = s.rotation;
			c.raise = std::tan(rad(s.tilt)) * kSpd;
			c.u = s.shearX;
			c.v = s.shearY + std::tan(rad(s.tilt)) * kSdd;
			c.angle = [s](int f) { return size_t(f) < s.angles.size() ? s.angles[size_t(f)] : f * s.range / (kFrames - 1); };
			c.placement = [s](int f) {
				// The volume: shifted by the offset, turned by (x, y, start) angles about the rotation centre.
				const Eigen::Matrix3d R = turn(Eigen::Vector3d::UnitZ(), s.angleStart) * turn(Eigen::Vector3d::UnitY(), s.reconRot.y()) *
										  turn(Eigen::Vector3d::UnitX(), s.reconRot.x());
				const Eigen::Vector3d q = s.rotationCentre;
				Eigen::Matrix4d m = rigid(R, R * (s.reconOffset - q) + q);
				if (size_t(f) < s.frameIso.size())
					m = s.frameIso[size_t(f)] * m;
				if (size_t(f) < s.offsets.size())
					m = rigid(Eigen::Matrix3d::Identity(), s.offsets[size_t(f)]) * m;
				return m;
			};
			return c;
		}

		std::vector<LegacyScan> legacyScans()
		{
			std::vector<LegacyScan> scans;
			auto add = [&](LegacyScan s) { scans.push_back(std::move(s)); };
			add({.name = "plain"});
			add({.name = "shear", .shearX = 7.5, .shearY = -4.25});
			add({.name = "tilt", .tilt = 2});
			add({.name = "rotation 0.5", .rotation = 0.5});
			add({.name = "rotation 3", .rotation = 3});
			add({.name = "rotation 10", .rotation = 10});
			add({.name = "detector offset", .offsetX = 20});
			add({.name = "placement", .reconOffset = {3, -2, 5}, .reconRot = {4, -3, 0}, .angleStart = 30});
			add({.name = "tilt with a turned volume", .tilt = 2, .reconRot = {6, -4, 0}});
			LegacyScan evenAngles{.name = "first angle about a rotation centre", .reconOffset = {1, 2, 3}, .reconRot = {2, 1, 0},
								  .angleStart = 10, .rotationCentre = {5, -7, 2}};
			for (int f = 0; f < kFrames; ++f)
				evenAngles.angles.push_back(12.5 + f * 200.0 / (kFrames - 1));
			add(evenAngles);
			add({.name = "a single angle", .angles = {12.5}, .perFrame = true});
			add({.name = "full arc", .shearX = 2, .range = 360});
			add({.name = "short arc", .rotation = -3, .range = 30});
			LegacyScan offsets{.name = "per-frame offsets", .perFrame = true};
			for (int f = 0; f < kFrames; ++f)
				offsets.offsets.emplace_back(3.0 * f - 10, 2.0 - f, 0.5 * f * f);
			add(offsets);
			add({.name = "uneven angles", .angles = {0, 20, 45, 50, 90, 130, 131, 170}, .perFrame = true});
			LegacyScan iso{.name = "per-frame iso matrices", .reconOffset = {3, 1, -2}, .reconRot = {5, 0, 0}, .angleStart = 15, .perFrame = true};
			iso.frameIso = {Eigen::Matrix4d::Identity(), rigid(turn(Eigen::Vector3d(1, 2, 3).normalized(), 4), {1, -2, 3}),
							rigid(Eigen::Matrix3d::Identity(), {0, 0, 2})};
			add(iso);
			LegacyScan all{.name = "combined", .shearX = 7.5, .shearY = -4.25, .tilt = 2, .rotation = -10, .offsetX = 15,
						   .reconOffset = {3, -2, 5}, .reconRot = {4, -3, 0}, .angleStart = 30, .rotationCentre = {2, 3, -1},
						   .perFrame = true};
			all.offsets = offsets.offsets;
			all.frameIso = iso.frameIso;
			add(all);
			return scans;
		}
	}

	// The legacy matrices themselves follow the camera above: the reference is sound.
	TEST(ParametricGeometry, HandMadeCameraDescribesTheLegacyMatrices)
	{
		for (const LegacyScan& s : legacyScans())
		{
			const ConeBeamGeometry g = legacyOf(s);
			const Camera camera = cameraOf(s);
			for (int f = 0; f < kFrames; ++f)
				for (const Eigen::Vector3d& X : probePoints())
					ASSERT_LT((legacyPixel(g, f, kFrames, X, camera.W, camera.H) - camera.pixel(f, X)).norm(), 1e-9) << s.name << " " << f;
		}
	}

	// After the switch every frame projects every point where the legacy geometry did.
	TEST(ParametricGeometry, SwitchToPerFrameGeometryKeepsEveryProjection)
	{
		for (const LegacyScan& s : legacyScans())
		{
			auto set = TestSets::makeProjections(kFrames, 16, 12, 2.0);
			ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
			metadata.geometry() = legacyOf(s);
			metadata.syncToModernGeometry();
			ASSERT_FALSE(metadata.usingLegacyGeometry()) << s.name;
			const std::string expected = s.perFrame ? "RelativePerFrameTransformationGenerator-0" : "ParametricGeometryGenerator-0";
			EXPECT_EQ(metadata.p_selectedGenerator.value(), std::optional<std::string>(expected)) << s.name;
			EXPECT_LT(largestError(*set, cameraOf(s)), 1e-6) << s.name;
		}
	}

	// With stored matrices in use, the frames keep the legacy geometry and the per-frame iso matrices are
	// applied once, in world space.
	TEST(ParametricGeometry, SwitchWithPerFrameIsoMatricesAppliesThemOnce)
	{
		LegacyScan s = legacyScans().back();
		auto set = TestSets::makeProjections(kFrames, 16, 12, 2.0);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		metadata.geometry() = legacyOf(s);
		metadata.geometry().m_useMatrices = true;
		metadata.syncToModernGeometry();
		EXPECT_EQ(metadata.p_selectedGenerator.value(), std::optional<std::string>("RelativePerFrameTransformationGenerator-0"));
		EXPECT_LT(largestError(*set, cameraOf(s)), 1e-6);
	}

	// What the generators cannot express, or a geometry without a camera, is refused and changes nothing.
	TEST(ParametricGeometry, SwitchRefusesWhatItCannotExpress)
	{
		struct Case
		{
			std::string name;
			std::function<void(ConeBeamGeometry&)> change;
			std::string message;
		};
		const Case cases[] = {
			{"per-frame detector records",
			 [](ConeBeamGeometry& g) {
				 g.m_frameRecords.assign(9 * 3, 0.0);
				 g.m_frameRecords[9 + 5] = 4.0;
			 },
			 "the detector of frame 1 sits differently"},
			{"source on the detector", [](ConeBeamGeometry& g) { g.m_pars[0] = 0.0; }, "it gives frame 0 no usable geometry"},
			{"no detector width", [](ConeBeamGeometry& g) { g.m_pars[2] = 0.0; }, "it gives frame 0 no usable geometry"},
			{"detector width NaN", [](ConeBeamGeometry& g) { g.m_pars[2] = std::nan(""); }, "it gives frame 0 no usable geometry"},
		};
		for (const Case& c : cases)
		{
			auto set = TestSets::makeProjections(kFrames, 16, 12, 2.0);
			ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
			metadata.geometry() = legacyOf(legacyScans()[1]);
			c.change(metadata.geometry());
			LogRecorder rec(0);
			metadata.syncToModernGeometry();
			EXPECT_TRUE(rec.contains(Log::ERROR, "CT.ConeBeamMetadata", "Cannot switch the legacy geometry to the per-frame geometry: " + c.message))
				<< c.name;
			EXPECT_TRUE(metadata.usingLegacyGeometry()) << c.name;
			EXPECT_EQ(metadata.numGenerators(), 0) << c.name;
			EXPECT_EQ(metadata.p_reconSize.value(), 0.0) << c.name;
			for (int f = 0; f < kFrames; ++f)
			{
				EXPECT_EQ(SourceDataComponent::get(*set, f), nullptr) << c.name;
				EXPECT_EQ(set->get(f)->descriptor().spacing, Eigen::Vector3d(2, 2, 1)) << c.name;
			}
		}
	}

	// ---- the fit ----

	namespace
	{
		struct ParametricScan
		{
			std::string name;
			double shift = 0;
			Eigen::Vector2d shear = Eigen::Vector2d::Zero();
			double rho = 0, range = 200;
			Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
			int frames = 12;
		};

		std::vector<ParametricScan> parametricScans()
		{
			const Eigen::Matrix4d placed = rigid(turn(Eigen::Vector3d(0.3, -0.2, 1).normalized(), 35), {40, -25, 12});
			return {
				{.name = "centred"},
				{.name = "source shift", .shift = 20},
				{.name = "shear", .shear = {7.5, -4.25}},
				{.name = "detector rotation with shift", .shift = 15, .rho = -10},
				{.name = "placement", .placement = placed},
				{.name = "combined", .shift = 15, .shear = {7.5, -4.25}, .rho = -10, .placement = placed},
				{.name = "full arc", .shift = -8, .rho = 10, .range = 360, .placement = placed, .frames = 13},
				{.name = "short arc", .shift = 12, .shear = {-3, 2}, .rho = 4, .range = 30, .placement = placed, .frames = 5},
				{.name = "reversed", .shift = 5, .rho = 2, .range = -200, .placement = placed},
			};
		}

		std::unique_ptr<ParametricGeometryGenerator> generatorOf(const ParametricScan& s)
		{
			auto g = std::make_unique<ParametricGeometryGenerator>();
			g->p_sourceDetDistance = kSdd;
			g->p_sourcePatDistance = kSpd;
			g->p_detSrcXShift = s.shift;
			g->p_detShear = s.shear;
			g->p_detRotation = s.rho;
			g->p_angleRange = s.range;
			g->p_transformationSetup->p_transformation = s.placement;
			return g;
		}

		/// The generator's scan as a camera: its shear is the detector centre's offset (x, −y) from the foot
		/// of the central ray.
		Camera cameraOf(const ParametricScan& s)
		{
			Camera c;
			c.sdd = kSdd;
			c.spd = kSpd;
			c.shift = s.shift;
			c.rho = s.rho;
			c.u = s.shear.x();
			c.v = -s.shear.y();
			c.angle = [s](int f) { return f * s.range / (s.frames - 1); };
			c.placement = [s](int) { return s.placement; };
			return c;
		}
	}

	// The generator draws the camera it describes.
	TEST(ParametricGeometry, GeneratorFramesFollowTheCamera)
	{
		for (const ParametricScan& s : parametricScans())
		{
			auto set = TestSets::makeModernProjections(s.frames, true, 16, 12, 2.0);
			ConeBeamMetadata::get(*set).addGenerator(generatorOf(s), true);
			EXPECT_LT(largestError(*set, cameraOf(s)), 1e-6) << s.name;
		}
	}

	// The fit recovers the generating numbers of off-axis scans and reproduces every frame.
	TEST(ParametricGeometry, FitRecoversOffAxisScans)
	{
		for (const ParametricScan& s : parametricScans())
		{
			auto set = TestSets::makeModernProjections(s.frames, true, 16, 12, 2.0);
			ConeBeamMetadata::get(*set).addGenerator(generatorOf(s), true);
			const ParametricGeometryGenerator fitted(*set);
			auto near = [](double a, double b) { return std::abs(a - b) <= 1e-6 * std::max(1.0, std::abs(b)); };
			EXPECT_PRED2(near, fitted.p_sourceDetDistance.value(), kSdd) << s.name;
			EXPECT_PRED2(near, fitted.p_sourcePatDistance.value(), kSpd) << s.name;
			EXPECT_PRED2(near, fitted.p_detSrcXShift.value(), s.shift) << s.name;
			EXPECT_PRED2(near, fitted.p_detRotation.value(), s.rho) << s.name;
			EXPECT_PRED2(near, fitted.p_angleRange.value(), s.range) << s.name;
			EXPECT_PRED2(near, fitted.p_detShear.value().x(), s.shear.x()) << s.name;
			EXPECT_PRED2(near, fitted.p_detShear.value().y(), s.shear.y()) << s.name;
			EXPECT_TRUE(fitted.p_transformationSetup->p_transformation.value().isApprox(s.placement, 1e-9)) << s.name;

			// The fitted generator, installed, draws the original camera.
			ConeBeamMetadata::get(*set).addGenerator(std::make_unique<ParametricGeometryGenerator>(fitted), true);
			EXPECT_LT(largestError(*set, cameraOf(s)), 1e-6) << s.name;
		}
	}

	// A selected generator whose numbers give no camera (no source–detector distance, no detector) writes
	// nothing, when it is selected and when it is edited.
	TEST(ParametricGeometry, GeneratorWithoutCameraLeavesTheFrames)
	{
		const ParametricScan s = parametricScans()[5];
		auto set = TestSets::makeModernProjections(s.frames, true, 16, 12, 2.0);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		metadata.addGenerator(generatorOf(s), true);
		const Camera camera = cameraOf(s);
		ASSERT_LT(largestError(*set, camera), 1e-6);

		auto broken = generatorOf(s);
		broken->p_sourceDetDistance = 0.0;
		{
			LogRecorder rec(0);
			metadata.addGenerator(std::move(broken), true);
			EXPECT_TRUE(rec.contains(Log::ERROR, "CT.GeometryUtils", "is not usable"));
			EXPECT_LT(largestError(*set, camera), 1e-6);
		}
		metadata.p_selectedGenerator = std::optional<std::string>("ParametricGeometryGenerator-0");
		auto* selected = dynamic_cast<ParametricGeometryGenerator*>(metadata.selectedGenerator()->get());
		ASSERT_NE(selected, nullptr);
		for (auto [name, edit] : {std::pair<const char*, std::function<void()>>{"distance", [&] { selected->p_sourceDetDistance = 0.0; }},
								  {"NaN distance", [&] { selected->p_sourceDetDistance = std::nan(""); }}})
		{
			LogRecorder rec(0);
			metadata.p_generatorUsesSelection = true;
			edit();
			EXPECT_TRUE(rec.contains(Log::ERROR, "CT.ConeBeamMetadata", "no usable geometry")) << name;
			EXPECT_LT(largestError(*set, camera), 1e-6) << name;
			selected->p_sourceDetDistance = kSdd;
		}
	}

	// The fit reports frames whose sources lie on no circle (here a straight line); the frames of a circular
	// scan fit without a word.
	TEST(ParametricGeometry, FitReportsSourcesOnNoCircle)
	{
		ScanFixture::CircularScan scan;
		scan.frames = 12;
		scan.width = 16;
		scan.height = 12;
		{
			auto circle = scan.makeProjections();
			LogRecorder rec(0);
			const ParametricGeometryGenerator fitted(*circle);
			EXPECT_EQ(rec.count("CT.ParametricGeometryGenerator"), 0u);
			EXPECT_NEAR(fitted.p_sourcePatDistance.value(), scan.sod, 1e-6 * scan.sod);
		}
		// A linear trajectory: the camera of frame 0 moved sideways, 10 mm per frame.
		auto line = scan.makeProjections();
		const Eigen::Matrix3d r = scan.rotation(0);
		for (int i = 0; i < scan.frames; ++i)
		{
			const Eigen::Vector3d source = scan.source(0) + Eigen::Vector3d(0.0, 10.0 * i, 0.0);
			ASSERT_TRUE(GeometryUtils::applyFullGeometryRepresentation(*line,
				GeometryUtils::frameGeometryFromOpenCVMatrixComponents(scan.intrinsics(), r, -r * source, Eigen::Vector2d(scan.pixel, scan.pixel),
					Eigen::Vector2i(scan.width, scan.height)),
				i));
		}
		LogRecorder rec(0);
		const ParametricGeometryGenerator fitted(*line);
		EXPECT_TRUE(rec.contains(Log::ERROR, "CT.ParametricGeometryGenerator", "do not describe a circle"));
	}
}
