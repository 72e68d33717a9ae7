// The point-and-direction initialisation: closed-form pose from arrows, failures and default masks.
#include "tests/ct/registration/InitializationTestSupport.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/BoxMask.h"
#include "host/lib/MaskEditor.h"
#include "host/lib/Pose.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace PointDirectionInitializationTest
{
	namespace Fx = Ostrelan::CT::RegistrationFixture;
	using Ostrelan::CT::InitializationTest::detectorPoint;

	namespace
	{
		using Algo = XRay2D3DRegistrationAlgorithm;
		using PointDirection = XRay2D3DRegistrationInitializationPointDirection;
		const char* const kPointDirectionInitializationTestCat = PointDirection::kCategory;
		// Expected for three different causes below: a single shot, volume points almost on top of
		// each other, and shot arrows of zero length. It has to match the logged text.
		const std::string kSingular =
			"Target volume direction closes to singular, cannot proceed. Target points are too close to each other, aborting initialization.";

		class PointDirectionInitializationTest : public InitializationTest::Suite
		{
		};

		// World ends of the arrow, sqrt(30² + 40² + 30²) = 58.3 mm apart, so the arrow's direction
		// is well defined before a test spoils it.
		const Eigen::Vector3d kW0(10, -15, 20), kW1(-20, 25, -10);

		/// Volume = R·world + t for a known rigid motion.
		struct Motion
		{
			// Turns about all three axes, in degrees, so a transposed or inverted rotation in the
			// result can't pass unnoticed.
			Eigen::Matrix3d R = Pose::eulerToMat(Eigen::Vector3d(20, -10, 35));
			Eigen::Vector3d t = Eigen::Vector3d(12, -7, 30);
			Eigen::Vector3d operator()(const Eigen::Vector3d& w) const { return R * w + t; }
		};

		/// Every shot's arrow at the projections of W0 and W1, the volume arrow at their images under the motion.
		void annotate(PointDirection& pd, SharedImageSet& shots, const Motion& motion)
		{
			// detectorPoint yields a point on the shot's image, so the arrows belong to the
			// geometry and image placement at the time of the call. Calling this again overwrites
			// whatever a test has spoiled in the target points, but leaves the second direction
			// alone.
			for (int j = 0; j < shots.size(); ++j)
				pd.p_shotTargetPoints(j) = std::vector<Eigen::Vector3d>{detectorPoint(shots, j, kW0), detectorPoint(shots, j, kW1)};
			pd.p_volumeTargetPoints = std::vector<Eigen::Vector3d>{motion(kW0), motion(kW1)};
		}

		// Drops w without dividing by it, which holds for rigid matrices, whose last row is 0 0 0
		// 1.
		Eigen::Vector3d apply(const Eigen::Matrix4d& m, const Eigen::Vector3d& p) { return (m * p.homogeneous()).head<3>(); }
		// The part of v perpendicular to d. Dividing by the squared norm means d needn't be a unit
		// vector: v = (3, 4, 0) and d = (2, 0, 0) give 6 / 4 · d = (3, 0, 0), leaving (0, 4, 0). A
		// zero d would give NaN.
		Eigen::Vector3d without(const Eigen::Vector3d& v, const Eigen::Vector3d& d) { return v - v.dot(d) / d.squaredNorm() * d; }
	}

	TEST_F(PointDirectionInitializationTest, PoseFromTwoAndThreeShots)
	{
		const Motion motion;
		// Two shots form a single pair of rays per target point, three shots form three pairs
		// whose results have to be combined.
		for (int n : {2, 3})
		{
			auto shots = Fx::makeShots(n, 90.0);
			Algo algo(*shots, *s_volume);
			PointDirection& pd = *algo.initPointDirection();
			EXPECT_EQ(pd.p_volumeTargetPoints.attribute("hidden"), "true");
			// Nothing is annotated yet; the same call must turn true once both the shot arrows and
			// the volume arrow are set.
			EXPECT_FALSE(pd.canInitialize());
			annotate(pd, *shots, motion);
			EXPECT_TRUE(pd.canInitialize());
			const auto r = pd.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, nullptr);
			ASSERT_TRUE(r.has_value()) << n;
			const Eigen::Vector3d V0 = motion(kW0), V1 = motion(kW1);
			EXPECT_LT((apply(r->transformation, kW0) - V0).norm(), 1e-6) << n;
			// One arrow leaves the turn about itself open, so the matrix can't be compared with
			// the motion as a whole. The checks are limited to what the arrow fixes: where its
			// first point lands and which way it points.
			const Eigen::Vector3d d = r->transformation.block<3, 3>(0, 0) * (kW1 - kW0);
			EXPECT_LT((d.normalized() - (V1 - V0).normalized()).norm(), 1e-6) << n;
			// Far tighter than the other limits, because the centre is expected to be the
			// annotated volume point itself and not a triangulated value.
			EXPECT_LT((r->rotationCenter - V0).norm(), 1e-12);
			// One ray per arrow end and shot: 4 rays for two shots, 6 for three.
			EXPECT_EQ(pd.sourceToTargetPointRays().size(), 2u * size_t(n));

			// A second volume direction: after the extra turn about the arrow it points along shot 0's central
			// ray towards the source (both seen across the arrow); the arrow itself still lands right.
			pd.p_volumeSecondDirectionPoints = std::vector<Eigen::Vector3d>{Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-4, 9, 5)};
			const auto r2 = pd.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, nullptr);
			ASSERT_TRUE(r2.has_value());
			// The transformation leads from world to volume, so its inverse brings the volume's
			// second direction back to the world, where the ray is given.
			const Eigen::Matrix3d R = r2->transformation.block<3, 3>(0, 0).inverse();
			const auto ray = CT::Utils::backproject(*shots, 0, {Eigen::Vector2d(0.5, 0.5)}, ImageMath::CoordinateType::Texture);
			ASSERT_EQ(ray.size(), 1u);
			// (-5, 7, 2) is the second direction, (-4, 9, 5) minus (1, 2, 3). A turn about the
			// arrow can't change the component along it, so that component is taken out of both
			// vectors before they are compared.
			const Eigen::Vector3d a = without(R * Eigen::Vector3d(-5, 7, 2), kW1 - kW0).normalized();
			const Eigen::Vector3d b = without(ray[0].start() - ray[0].end(), kW1 - kW0).normalized();
			EXPECT_LT((a - b).norm(), 1e-6) << n;
			EXPECT_LT((apply(r2->transformation, kW0) - V0).norm(), 1e-6);
			EXPECT_LT(((r2->transformation.block<3, 3>(0, 0) * (kW1 - kW0)).normalized() - (V1 - V0).normalized()).norm(), 1e-6);

			// The annotations travel by key into another registration on the same shots.
			Properties stored;
			pd.configuration(&stored);
			Algo other(*shots, *s_volume);
			other.initPointDirection()->configure(&stored);
			EXPECT_EQ(other.initPointDirection()->p_volumeSecondDirectionPoints.value(), pd.p_volumeSecondDirectionPoints.value());
			// The last shot is compared because its key depends on the shot index; a mix-up of the
			// per-shot keys would show here.
			EXPECT_EQ(other.initPointDirection()->p_shotTargetPoints(n - 1).value(), pd.p_shotTargetPoints(n - 1).value());
			EXPECT_TRUE(other.initPointDirection()->canInitialize());

			// A shot with three points: no rays, the last ones stay.
			pd.p_shotTargetPoints(0) = std::vector<Eigen::Vector3d>{kW0, kW1, kW0};
			EXPECT_TRUE(pd.updateTargetPointRays().empty());
			EXPECT_EQ(pd.sourceToTargetPointRays().size(), 2u * size_t(n));
		}
	}

	TEST_F(PointDirectionInitializationTest, Failures)
	{
		const Motion motion;
		{
			// One shot: no pair of rays.
			auto shots = Fx::makeShots(1, 0.0);
			Algo algo(*shots, *s_volume);
			PointDirection& pd = *algo.initPointDirection();
			annotate(pd, *shots, motion);
			EXPECT_FALSE(pd.canInitialize());
			LogRecorder log;
			EXPECT_FALSE(pd.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, nullptr).has_value());
			// The annotations of the single shot are complete, so the run gets past the annotation
			// checks and fails at the direction instead.
			EXPECT_TRUE(log.contains(Log::ERROR, kPointDirectionInitializationTestCat, kSingular));
		}
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		PointDirection& pd = *algo.initPointDirection();
		annotate(pd, *shots, motion);
		struct Case
		{
			const char* what;
			// Captures pd by reference and changes it in place; it runs after a fresh annotate, so
			// each case carries exactly one defect.
			std::function<void()> spoil;
			std::string message;
		};
		const std::vector<Case> cases = {
			{"one point in shot 1", [&] { pd.p_shotTargetPoints(1) = std::vector<Eigen::Vector3d>{kW0}; }, "Missing shot annotations"},
			{"three volume points", [&] { pd.p_volumeTargetPoints = std::vector<Eigen::Vector3d>{kW0, kW1, kW0}; }, "Missing volume annotations"},
			{"volume points 0.001 apart",
			 [&] { pd.p_volumeTargetPoints = std::vector<Eigen::Vector3d>{kW0, kW0 + Eigen::Vector3d(0.001, 0, 0)}; }, kSingular},
		};
		for (const Case& c : cases)
		{
			annotate(pd, *shots, motion);
			c.spoil();
			LogRecorder log;
			// The mask editor is passed here so that the check on the mask below means something:
			// a failed run must not leave a default mask behind.
			EXPECT_FALSE(pd.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, &algo.maskAlg()).has_value()) << c.what;
			EXPECT_TRUE(log.contains(Log::ERROR, kPointDirectionInitializationTestCat, c.message)) << c.what;
			EXPECT_EQ(shots->mask(0), nullptr) << c.what;
		}
		// A geometry without a finite projection: no rays.
		{
			// Also replaces the volume points that the last case left 0.001 apart, which would
			// otherwise be a second reason to fail.
			annotate(pd, *shots, motion);
			ConeBeamGeometry& g = algo.shotsWithGeomGeom();
			const double sdd = g.m_pars[ConeBeamGeometry::SourceDetDistance];
			g.m_pars[ConeBeamGeometry::SourceDetDistance] = NAN;
			LogRecorder log;
			EXPECT_FALSE(pd.initialize(g, *shots, *s_volume, nullptr).has_value());
			EXPECT_TRUE(log.contains(Log::ERROR, kPointDirectionInitializationTestCat, "Invalid matrix, cannot compute two valid shot rays per shot."));
			// The next block uses the same algorithm and expects a different message, so the NaN
			// distance must not stay in the geometry.
			g.m_pars[ConeBeamGeometry::SourceDetDistance] = sdd;
		}
		// Both shot arrows at the same point: the triangulated direction is zero.
		pd.p_volumeTargetPoints = std::vector<Eigen::Vector3d>{motion(kW0), motion(kW1)};
		// The volume arrow keeps its 58.3 mm, so the singular message can't stem from the volume
		// side this time.
		for (int j = 0; j < 2; ++j)
			pd.p_shotTargetPoints(j) = std::vector<Eigen::Vector3d>{detectorPoint(*shots, j, kW0), detectorPoint(*shots, j, kW0)};
		LogRecorder log;
		EXPECT_FALSE(pd.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, nullptr).has_value());
		EXPECT_TRUE(log.contains(Log::ERROR, kPointDirectionInitializationTestCat, kSingular));
	}

	TEST_F(PointDirectionInitializationTest, DefaultMasks)
	{
		auto shots = Fx::makeShots(3, 90.0);
		// Shot images placed and turned in the world: the boxes follow the arrows in each image's own axes.
		for (int j = 0; j < 3; ++j)
			shots->setMatrix(Pose::eulerToMat(Eigen::Vector3d(-40, 25.0 * j, 300), Eigen::Vector3d(30.0 * j, 60, -20)), j);
		Algo algo(*shots, *s_volume);
		PointDirection& pd = *algo.initPointDirection();
		// Comes after the images are placed, since the arrows are world points lying on those
		// images.
		annotate(pd, *shots, Motion());
		// Shot 2's arrow: two very close points (the half size is then 0.1 both ways).
		pd.p_shotTargetPoints(2) = std::vector<Eigen::Vector3d>{detectorPoint(*shots, 2, kW0), detectorPoint(*shots, 2, kW0 + Eigen::Vector3d(0.1, 0.1, 0.1))};
		pd.p_volumeTargetPoints = std::vector<Eigen::Vector3d>{kW0, kW0 + Eigen::Vector3d(0.1, 0.1, 0.1) * 100};
		MaskEditor& editor = algo.maskAlg();
		ASSERT_TRUE(editor.setMaskType(3, 1));
		auto* own = dynamic_cast<BoxMask*>(shots->mask(1).get());
		// Differs from a default box in depth too, 0 to 1 instead of -1 to 1, so overwriting it
		// would be noticed.
		own->setBox(Eigen::Vector3f(0.2f, 0.2f, 0.0f), Eigen::Vector3f(0.7f, 0.7f, 1.0f));
		// Set before the handler is connected; otherwise this change could end up in the recorded
		// list as well.
		shots->setFocus(1);
		std::vector<int> focused;
		shots->signalSelectionChanged.connect(&algo, [&] { focused.push_back(shots->focus()); });

		// Success is enough here. Shot 2's arrow doesn't fit those of shots 0 and 1, so the
		// resulting pose has no known value to compare with.
		ASSERT_TRUE(pd.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, &editor).has_value());
		EXPECT_EQ(focused, (std::vector<int>{0, 2})) << "only the shots without a mask get the focus; the restore is silent";
		EXPECT_EQ(shots->focus(), 1);
		// Same object as before: the user's mask is neither replaced nor, by the next check,
		// moved.
		EXPECT_EQ(shots->mask(1).get(), own);
		EXPECT_EQ(own->min(), Eigen::Vector3f(0.2f, 0.2f, 0.0f));
		for (int j : {0, 2})
		{
			const auto* box = dynamic_cast<const BoxMask*>(shots->mask(j).get());
			ASSERT_NE(box, nullptr) << j;
			EXPECT_EQ(box->min().z(), -1.0f);
			EXPECT_EQ(box->max().z(), 1.0f);
			for (int k = 0; k < 2; ++k)
			{
				// Boxes are in texture coordinates, 0 to 1 across the image. With a half size of
				// 0.1, a box around 0.05 would be cut from -0.05..0.15 to 0..0.15, which is why
				// the width is checked just for uncut axes.
				EXPECT_GE(box->min()[k], 0.0f);
				EXPECT_LE(box->max()[k], 1.0f);
				// Half size at least 0.1 unless cut at the image border.
				if (box->min()[k] > 0.0f && box->max()[k] < 1.0f)
				{
					EXPECT_GE(box->max()[k] - box->min()[k], 0.2f - 1e-6f) << j;
				}
			}
			// The arrow lies inside its box.
			for (const Eigen::Vector3d& p : pd.p_shotTargetPoints(j).value())
			{
				// Undoes the image's placement and turn, so the point can be compared with the box
				// in the same coordinates.
				const Eigen::Vector2d t = InitializationTest::worldToTexture(*shots, j, p);
				EXPECT_TRUE(t.x() >= box->min().x() && t.x() <= box->max().x() && t.y() >= box->min().y() && t.y() <= box->max().y())
					<< j << ": " << t.transpose();
			}
		}
		// The two points are 0.17 mm apart, which at a magnification of about 1000 / 600 is 0.3 mm
		// on the 240 mm detector, or 0.001 in texture units. The minimum half size therefore
		// decides, and the width is 2 · 0.1.
		const auto* close = dynamic_cast<const BoxMask*>(shots->mask(2).get());
		EXPECT_NEAR(close->max().x() - close->min().x(), 0.2f, 1e-5f);
		EXPECT_NEAR(close->max().y() - close->min().y(), 0.2f, 1e-5f);
	}

	TEST_F(PointDirectionInitializationTest, ParallelRaysOfOnePairDoNotPullTheTargetPoint)
	{
		// Shots at 0°, 90° and 180°: the target point on shot 0's central ray is seen along one line by shots 0
		// and 2, whose rays have no unique connection; the other two pairs place it.
		auto shots = Fx::makeShots(3, 180.0);
		Algo algo(*shots, *s_volume);
		PointDirection& pd = *algo.initPointDirection();
		const auto central = CT::Utils::backproject(*shots, 0, {Eigen::Vector2d(0.5, 0.5)}, ImageMath::CoordinateType::Texture);
		ASSERT_EQ(central.size(), 1u);
		// Any point of this ray projects to the same spot in shot 0; the midpoint simply lies well
		// inside the segment. The arrow's other end, kW1, is off the ray.
		const Eigen::Vector3d W0 = 0.5 * (central[0].start() + central[0].end());
		const Motion motion;
		for (int j = 0; j < 3; ++j)
			pd.p_shotTargetPoints(j) = std::vector<Eigen::Vector3d>{detectorPoint(*shots, j, W0), detectorPoint(*shots, j, kW1)};
		pd.p_volumeTargetPoints = std::vector<Eigen::Vector3d>{motion(W0), motion(kW1)};
		LogRecorder log;
		const auto r = pd.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, nullptr);
		ASSERT_TRUE(r.has_value());
		// The pair without a connection is reported as a warning and the run still succeeds.
		EXPECT_TRUE(log.contains(Log::WARNING, kPointDirectionInitializationTestCat, "Unable to find connecting line between shot rays"));
		// Would fail if the skipped pair still counted in the combined point, for instance as a
		// zero or in the divisor, 3 instead of 2.
		EXPECT_LT((apply(r->transformation, W0) - motion(W0)).norm(), 1e-6);
	}
}
