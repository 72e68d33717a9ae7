// The key-point initialisation: the store and its operations, the pose fit and its masks.
#include "ct/registration/KeyPointPoseEstimation.h"
#include "tests/ct/registration/InitializationTestSupport.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/BoxMask.h"
#include "host/lib/MaskEditor.h"
#include "host/lib/Pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace KeyPointInitializationTest
{
	namespace Fx = Ostrelan::CT::RegistrationFixture;
	using Ostrelan::CT::InitializationTest::imagePoint;

	namespace
	{
		using Algo = XRay2D3DRegistrationAlgorithm;
		using KeyPoints = XRay2D3DRegistrationInitializationKeyPoints;
		const char* const kKeyPointInitializationTestCat = KeyPoints::kCategory;

		class KeyPointInitializationTest : public InitializationTest::Suite
		{
		};

		/// Four non-coplanar points spread over the field of view, and one more without a partner in any shot.
		const std::vector<Eigen::Vector3d> kVolumePoints = {
			{45, 15, -30}, {-38, 52, 22}, {15, -45, 60}, {-30, -22, -52}, {45, 40, 35},
		};

		/// Places the four partnered volume points and their shot points at the exact projections of truth · p.
		void placeKeyPoints(KeyPoints& keys, SharedImageSet& shots, const Eigen::Matrix4d& truth, double noisePixels = 0.0, unsigned seed = 7)
		{
			std::mt19937 rng(seed);
			std::normal_distribution<double> noise(0.0, noisePixels * Fx::kPixel);
			for (size_t k = 0; k < kVolumePoints.size(); ++k)
			{
				const std::string name = "p" + std::to_string(k);
				keys.setVolumeKeyPoint(name, kVolumePoints[k]);
				if (k == 4)
					continue;
				const Eigen::Vector3d moved = (truth * kVolumePoints[k].homogeneous()).head<3>();
				for (int j = 0; j < shots.size(); ++j)
				{
					Eigen::Vector3d s = imagePoint(shots, j, moved);
					if (noisePixels > 0.0)
						s += Eigen::Vector3d{noise(rng), noise(rng), 0.0};
					keys.setShotKeyPoint(j, name, s);
				}
			}
		}

		Eigen::Matrix4d pose(const Eigen::Vector3d& t, double degrees, const Eigen::Vector3d& axis)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, axis.normalized()).toRotationMatrix();
			m.block<3, 1>(0, 3) = t;
			return m;
		}
	}

	TEST_F(KeyPointInitializationTest, StoreOperations)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		KeyPoints& keys = *algo.initKeyPoints();
		int algoSignals = 0;
		algo.signalParametersChanged.connect(&algo, [&] { ++algoSignals; });

		// Shot numbers outside the shots: the exact message, no signal, nothing created.
		struct BadShot
		{
			int shot;
			const char* text;
		};
		for (const BadShot& c : {BadShot{-1, "Invalid shot number-1provided"}, BadShot{2, "Invalid shot number2provided"}})
		{
			LogRecorder log;
			keys.setShotKeyPoint(c.shot, "a", Eigen::Vector3d(1, 2, 0));
			EXPECT_TRUE(log.contains(Log::ERROR, kKeyPointInitializationTestCat, c.text)) << c.shot;
		}
		// Names that would not survive a stored configuration are refused in both maps.
		for (const std::string name : {"", "a/b"})
		{
			LogRecorder log;
			keys.setShotKeyPoint(0, name, Eigen::Vector3d(1, 2, 0));
			keys.setVolumeKeyPoint(name, Eigen::Vector3d(1, 2, 3));
			EXPECT_EQ(log.count(kKeyPointInitializationTestCat), 2u) << name;
		}
		EXPECT_EQ(algoSignals, 0);
		EXPECT_TRUE(keys.parameters().empty());

		// Setting twice to the same place: one parameter, the algorithm's signal twice, the parameter's once (at creation none).
		keys.setShotKeyPoint(1, "a", Eigen::Vector3d(3, 4, 0));
		ASSERT_NE(keys.p_shotKeyPoint(1, "a"), nullptr);
		int parameterSignals = 0;
		const_cast<Parameter<Eigen::Vector3d>*>(keys.p_shotKeyPoint(1, "a"))->signalValueChanged.connect(&algo, [&] { ++parameterSignals; });
		keys.setShotKeyPoint(1, "a", Eigen::Vector3d(3, 4, 0));
		EXPECT_EQ(algoSignals, 2);
		EXPECT_EQ(parameterSignals, 0);
		keys.setShotKeyPoint(1, "a", Eigen::Vector3d(3, 5, 0));
		EXPECT_EQ(parameterSignals, 1);
		EXPECT_EQ(keys.parameters().size(), 1u);

		// "hidden" only on volume key points made by setVolumeKeyPoint.
		keys.setVolumeKeyPoint("a", Eigen::Vector3d(1, 2, 3));
		const int before = algoSignals;
		Parameter<Eigen::Vector3d>& b = keys.p_volumeKeyPoint("b");
		EXPECT_EQ(algoSignals, before);
		Properties written;
		keys.configuration(&written);
		const Properties* volume = written.subProperties("Volume");
		ASSERT_NE(volume, nullptr);
		EXPECT_EQ(volume->paramAttributes("keyPoint_a"), Properties::Attributes({{"hidden", "true"}}));
		EXPECT_TRUE(volume->paramAttributes("keyPoint_b").empty());
		EXPECT_TRUE(b.value().isZero());
		EXPECT_TRUE(written.subProperties("Shot1")->paramAttributes("keyPoint_a").empty());

		// Removal: negative shot does nothing; a missing name still signals.
		int s0 = algoSignals;
		keys.unsetShotKeyPoint(-1, "a");
		EXPECT_EQ(algoSignals, s0);
		keys.unsetShotKeyPoint(0, "nothing");
		EXPECT_EQ(algoSignals, s0 + 1);
		keys.unsetVolumeKeyPoint("b");
		EXPECT_EQ(keys.volumeKeyPoints().count("b"), 0u);
		EXPECT_EQ(keys.parameters().size(), 2u);

		// p_shotKeyPoint beyond the shots grows the maps; negative is null.
		EXPECT_EQ(keys.p_shotKeyPoint(-1, "a"), nullptr);
		EXPECT_EQ(keys.shotKeyPoints().size(), 2u);
		EXPECT_EQ(keys.p_shotKeyPoint(4, "a"), nullptr);
		EXPECT_EQ(keys.shotKeyPoints().size(), 5u);

		// Forward projection: empty for a name only in the shots, the exact image projection otherwise.
		EXPECT_FALSE(keys.forwardProjection("zz", 0).has_value());
		keys.setShotKeyPoint(0, "shotOnly", Eigen::Vector3d::Zero());
		EXPECT_FALSE(keys.forwardProjection("shotOnly", 0).has_value());
		const auto fp = keys.forwardProjection("a", 1);
		ASSERT_TRUE(fp.has_value());
		EXPECT_LT((*fp - imagePoint(*shots, 1, Eigen::Vector3d(1, 2, 3)).head<2>()).norm(), 1e-9);
	}

	TEST_F(KeyPointInitializationTest, ConfigureAndCanInitialize)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		KeyPoints& keys = *algo.initKeyPoints();

		// canInitialize: only shots, only unmatched volume points, one matched pair.
		EXPECT_FALSE(keys.canInitialize());
		keys.setShotKeyPoint(1, "a", Eigen::Vector3d(1, 1, 0));
		EXPECT_FALSE(keys.canInitialize());
		keys.setVolumeKeyPoint("b", Eigen::Vector3d(1, 1, 1));
		EXPECT_FALSE(keys.canInitialize());
		keys.setVolumeKeyPoint("a", Eigen::Vector3d(1, 1, 1));
		EXPECT_TRUE(keys.canInitialize());

		// A 2-vector in a shot block: third component 0; the block's other key points go (with a signal).
		keys.setShotKeyPoint(1, "c", Eigen::Vector3d(5, 5, 5));
		Properties p;
		p.subProperties("Shot1", true)->setParam("keyPoint_a", Eigen::Vector2d(10, 20));
		// A 2-vector in the volume is refused (message without blank before the key) and the point kept.
		p.subProperties("Volume", true)->setParam("keyPoint_a", Eigen::Vector2d(7, 7));
		p.subProperties("Volume", true)->setParam("keyPoint_", Eigen::Vector3d(1, 2, 3));
		int algoSignals = 0;
		algo.signalParametersChanged.connect(&algo, [&] { ++algoSignals; });
		{
			LogRecorder log;
			keys.configure(&p);
			EXPECT_TRUE(log.contains(Log::ERROR, kKeyPointInitializationTestCat, "invalid parameter value forkeyPoint_a configuration"));
			EXPECT_TRUE(log.contains(Log::ERROR, kKeyPointInitializationTestCat, "invalid parameter keyPoint_ in configuration"));
		}
		ASSERT_NE(keys.p_shotKeyPoint(1, "a"), nullptr);
		EXPECT_EQ(keys.p_shotKeyPoint(1, "a")->value(), Eigen::Vector3d(10, 20, 0));
		EXPECT_EQ(keys.p_shotKeyPoint(1, "c"), nullptr);
		EXPECT_GE(algoSignals, 2);
		// Volume "a" kept (its key was seen), "b" removed (not listed); Shot0 had no block: untouched.
		EXPECT_EQ(keys.volumeKeyPoints().count("a"), 1u);
		EXPECT_EQ(keys.volumeKeyPoints().count("b"), 0u);
		EXPECT_EQ(keys.volumeKeyPoints().at("a")->value(), Eigen::Vector3d(1, 1, 1));

		// Configuration round trip into a fresh registration.
		Properties stored;
		keys.configuration(&stored);
		Algo other(*shots, *s_volume);
		other.initKeyPoints()->configure(&stored);
		ASSERT_NE(other.initKeyPoints()->p_shotKeyPoint(1, "a"), nullptr);
		EXPECT_EQ(other.initKeyPoints()->p_shotKeyPoint(1, "a")->value(), Eigen::Vector3d(10, 20, 0));
		EXPECT_EQ(other.initKeyPoints()->volumeKeyPoints().at("a")->attribute("hidden"), "true");
	}

	TEST_F(KeyPointInitializationTest, PoseFromExactAndNoisyCorrespondences)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		KeyPoints& keys = *algo.initKeyPoints();
		const Eigen::Matrix4d truth = Pose::eulerToMat(Eigen::Vector3d(5, -3, 2), Eigen::Vector3d(0, 0, 10));
		placeKeyPoints(keys, *shots, truth);

		Eigen::Vector3d mean = Eigen::Vector3d::Zero();
		for (const auto& p : kVolumePoints)
			mean += p;
		mean /= double(kVolumePoints.size());

		{
			LogRecorder log;
			const auto r = keys.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, nullptr);
			ASSERT_TRUE(r.has_value());
			EXPECT_LT((r->transformation * truth - Eigen::Matrix4d::Identity()).norm(), 1e-6);
			EXPECT_LT((r->rotationCenter - mean).norm(), 1e-12);
			EXPECT_TRUE(log.contains(Log::INFO, kKeyPointInitializationTestCat, "Successfully optimized"));
		}

		// 0.3 pixel of noise on every shot point, five seeds. The fit must be the least-squares optimum (no
		// worse than the truth on the noisy points); its error is that of four points seen twice with noise
		// of 0.45 mm at the isocentre: below 0.5 mm and 0.5° on average, below 1 mm and 1° for every seed.
		double sumT = 0.0, sumR = 0.0;
		for (unsigned seed = 1; seed <= 5; ++seed)
		{
			Algo noisy(*shots, *s_volume);
			placeKeyPoints(*noisy.initKeyPoints(), *shots, truth, 0.3, seed);
			const auto r = noisy.initKeyPoints()->initialize(noisy.shotsWithGeomGeom(), *shots, *s_volume, nullptr);
			ASSERT_TRUE(r.has_value());
			const Eigen::Matrix4d found = r->transformation.inverse();
			const KeyPointResidual residual(*noisy.initKeyPoints(), 2, *shots);
			const Eigen::Matrix<double, 6, 1> xFound = Pose::matToEuler(found), xTruth = Pose::matToEuler(truth);
			EXPECT_LE(residual(xFound).norm(), residual(xTruth).norm() + 1e-9) << seed;
			const double t = Fx::translationError(found, truth), a = Fx::rotationError(found, truth);
			EXPECT_LT(t, 1.0) << seed;
			EXPECT_LT(a, 1.0) << seed;
			sumT += t;
			sumR += a;
			std::cout << "noise 0.3 px, seed " << seed << ": " << t << " mm, " << a << " deg\n";
		}
		EXPECT_LT(sumT / 5.0, 0.5);
		EXPECT_LT(sumR / 5.0, 0.5);
	}

	TEST_F(KeyPointInitializationTest, StartDistanceTable)
	{
		auto shots = Fx::makeShots(2, 90.0);
		struct Case
		{
			double mm, degrees;
			bool required;
		};
		for (const Case& c : {Case{20, 15, true}, Case{50, 30, true}, Case{100, 60, false}})
		{
			const Eigen::Matrix4d truth = pose(c.mm * Eigen::Vector3d(1, -2, 1.5).normalized(), c.degrees, Eigen::Vector3d(0.3, 1, -0.5));
			Algo algo(*shots, *s_volume);
			placeKeyPoints(*algo.initKeyPoints(), *shots, truth);
			const auto r = algo.initKeyPoints()->initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, nullptr);
			const double error = r ? (r->transformation * truth - Eigen::Matrix4d::Identity()).norm() : INFINITY;
			std::cout << "start " << c.mm << " mm / " << c.degrees << " deg: error " << error << "\n";
			if (c.required)
			{
				EXPECT_LT(error, 1e-6) << c.mm << " mm";
			}
		}
	}

	TEST_F(KeyPointInitializationTest, FailuresAndResidualsOfPairsThatDoNotProject)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		KeyPoints& keys = *algo.initKeyPoints();
		// No volume key point, then no correspondence: failure, no result.
		for (int step = 0; step < 2; ++step)
		{
			if (step == 1)
				keys.setVolumeKeyPoint("lonely", Eigen::Vector3d(1, 2, 3));
			LogRecorder log;
			EXPECT_FALSE(keys.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, &algo.maskAlg()).has_value());
			EXPECT_TRUE(log.contains(Log::ERROR, kKeyPointInitializationTestCat, "Optimization failed"));
			EXPECT_EQ(shots->mask(0), nullptr);
		}

		// Exact data at the identity: the loop does not run, status 1.
		placeKeyPoints(keys, *shots, Eigen::Matrix4d::Identity());
		{
			KeyPointResidual residual(keys, 2, *shots);
			EXPECT_EQ(residual.numResiduals(), 16);
			EXPECT_LT(residual(Eigen::VectorXd::Zero(6)).norm(), 1e-9);
			LevenbergMarquardt lm;
			lm.init(6, residual.numResiduals());
			Eigen::VectorXd x = Eigen::VectorXd::Zero(6);
			EXPECT_EQ(optimizeLevenbergMarquardt(lm, x, residual, KeyPointJacobian(residual), 400, 1e-6, 0.0, nullptr, 0.01), 1);
			EXPECT_EQ(lm.iterations(), 0);
			EXPECT_TRUE(x.isZero());
			const auto r = keys.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, nullptr);
			ASSERT_TRUE(r.has_value());
			EXPECT_TRUE(r->transformation.isIdentity(1e-12));
		}

		// A volume point that does not project (not finite): its pair gives zeros in residual and Jacobian;
		// the other pairs keep their values.
		keys.setVolumeKeyPoint("p0", Eigen::Vector3d::Constant(NAN));
		KeyPointResidual residual(keys, 2, *shots);
		Eigen::VectorXd x(6);
		x << 1, 2, -1, 2, 1, -3;
		Eigen::VectorXd r;
		std::vector<bool> projected;
		residual.evaluate(x, r, &projected);
		ASSERT_EQ(r.size(), 16);
		EXPECT_TRUE(r.allFinite());
		const Eigen::MatrixXd J = KeyPointJacobian(residual)(x);
		EXPECT_TRUE(J.allFinite());
		int missing = 0;
		for (size_t c = 0; c < projected.size(); ++c)
		{
			const Eigen::Index row = Eigen::Index(2 * c);
			if (!projected[c])
			{
				++missing;
				EXPECT_TRUE(r.segment<2>(row).isZero());
				EXPECT_TRUE(J.middleRows<2>(row).isZero());
			}
			else
			{
				EXPECT_FALSE(r.segment<2>(row).isZero());
				EXPECT_FALSE(J.middleRows<2>(row).isZero());
			}
		}
		EXPECT_EQ(missing, 2); // p0 in both shots
	}

	TEST_F(KeyPointInitializationTest, AutomaticMasks)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Algo algo(*shots, *s_volume);
		KeyPoints& keys = *algo.initKeyPoints();
		// A volume point on shot 0's central ray, its shot point at the image centre: the box collapses to (0, 0).
		const auto ray = CT::Utils::backproject(*shots, 0, {Eigen::Vector2d(0.5, 0.5)}, ImageMath::CoordinateType::Texture);
		ASSERT_EQ(ray.size(), 1u);
		const Eigen::Vector3d centre = 0.5 * (ray[0].start() + ray[0].end());
		keys.setVolumeKeyPoint("c", centre);
		keys.setShotKeyPoint(0, "c", imagePoint(*shots, 0, centre));
		EXPECT_LT(imagePoint(*shots, 0, centre).norm(), 1e-6);

		// With a null editor nothing changes.
		ASSERT_TRUE(keys.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, nullptr).has_value());
		EXPECT_EQ(shots->mask(0), nullptr);
		EXPECT_EQ(shots->mask(1), nullptr);

		// Shot 1 has a mask already: it keeps it; shot 0 gets the centred box.
		MaskEditor& editor = algo.maskAlg();
		ASSERT_TRUE(editor.setMaskType(3, 1));
		auto* own = dynamic_cast<BoxMask*>(shots->mask(1).get());
		ASSERT_NE(own, nullptr);
		own->setBox(Eigen::Vector3f(0.1f, 0.2f, 0.0f), Eigen::Vector3f(0.3f, 0.4f, 1.0f));
		ASSERT_TRUE(keys.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, &editor).has_value());
		auto* box = dynamic_cast<BoxMask*>(shots->mask(0).get());
		ASSERT_NE(box, nullptr);
		EXPECT_TRUE(box->min().isApprox(Eigen::Vector3f(0.4f, 0.4f, -1.0f)));
		EXPECT_TRUE(box->max().isApprox(Eigen::Vector3f(0.6f, 0.6f, 1.0f)));
		EXPECT_EQ(shots->mask(1).get(), own);
		EXPECT_EQ(own->min(), Eigen::Vector3f(0.1f, 0.2f, 0.0f));

		// An off-centre pair: shot point and projected volume point land at the same spot, the box is centred
		// there with half size 0.1.
		shots->setMask(nullptr, 0);
		keys.unsetVolumeKeyPoint("c");
		keys.unsetShotKeyPoint(0, "c");
		const Eigen::Vector3d X(25, -30, 20);
		keys.setVolumeKeyPoint("x", X);
		keys.setShotKeyPoint(0, "x", imagePoint(*shots, 0, X));
		ASSERT_TRUE(keys.initialize(algo.shotsWithGeomGeom(), *shots, *s_volume, &editor).has_value());
		box = dynamic_cast<BoxMask*>(shots->mask(0).get());
		ASSERT_NE(box, nullptr);
		const Eigen::Vector2d t = InitializationTest::textureOf(*shots, 0, X);
		const Eigen::Vector2f mid = 0.5f * (box->min() + box->max()).head<2>();
		EXPECT_LT((mid.cast<double>() - t).norm(), 1e-5) << "centre " << mid.transpose() << " expected " << t.transpose();
		EXPECT_NEAR(box->max().x() - box->min().x(), 0.2f, 1e-5f);
		EXPECT_NEAR(box->max().y() - box->min().y(), 0.2f, 1e-5f);
	}
}
