// The registration's initialisation with the built-in strategies recovers a known placement.
#include "tests/ct/registration/InitializationTestSupport.h"

#include "host/lib/Pose.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace RegistrationInitializationTest
{
	namespace Fx = Ostrelan::CT::RegistrationFixture;
	using Ostrelan::CT::InitializationTest::detectorPoint;
	using Ostrelan::CT::InitializationTest::imagePoint;

	namespace
	{
		using Algo = XRay2D3DRegistrationAlgorithm;
		class RegistrationInitializationTest : public InitializationTest::Suite
		{
		};

		/// The shots are annotated at the truth placement, then the geometry is moved away by a known step.
		Eigen::Matrix4d perturb(ConeBeamGeometry& g)
		{
			const Eigen::Matrix4d truth = g.isoMatrix();
			Eigen::Matrix4d step = Pose::eulerToMat(Eigen::Vector3d(8, -5, 6), Eigen::Vector3d(4, -3, 6));
			g.setIsoMatrix(step * truth);
			return truth;
		}
	}

	TEST_F(RegistrationInitializationTest, BuiltInStrategiesRecoverTheTruePlacement)
	{
		const std::vector<Eigen::Vector3d> points = {{45, 15, -30}, {-38, 52, 22}, {15, -45, 60}, {-30, -22, -52}};
		{
			// Key points: the shot points at the projections under the truth.
			auto shots = Fx::makeShots(2, 90.0);
			Algo algo(*shots, *s_volume);
			auto& keys = *algo.initKeyPoints();
			for (size_t k = 0; k < points.size(); ++k)
			{
				keys.setVolumeKeyPoint("k" + std::to_string(k), points[k]);
				for (int j = 0; j < 2; ++j)
					keys.setShotKeyPoint(j, "k" + std::to_string(k), imagePoint(*shots, j, points[k]));
			}
			const Eigen::Matrix4d truth = perturb(algo.shotsWithGeomGeom());
			algo.p_initializationMode = Algo::InitializationMode::KeyPoints;
			EXPECT_TRUE(algo.canInitialize());
			ASSERT_TRUE(algo.initialize());
			EXPECT_TRUE(algo.hasInitialized());
			EXPECT_LT((algo.shotsWithGeomGeom().isoMatrix() - truth).norm(), 1e-6);
			Eigen::Vector3d mean = Eigen::Vector3d::Zero();
			for (const auto& p : points)
				mean += p / double(points.size());
			EXPECT_LT((algo.rotationCenter() - mean).norm(), 1e-6);
		}
		{
			// Point and direction, with the second direction along shot 0's central ray (as seen after the move).
			auto shots = Fx::makeShots(2, 90.0);
			Algo algo(*shots, *s_volume);
			auto& pd = *algo.initPointDirection();
			for (int j = 0; j < 2; ++j)
				pd.p_shotTargetPoints(j) = std::vector<Eigen::Vector3d>{detectorPoint(*shots, j, points[0]), detectorPoint(*shots, j, points[1])};
			pd.p_volumeTargetPoints = std::vector<Eigen::Vector3d>{points[0], points[1]};
			ConeBeamGeometry& g = algo.shotsWithGeomGeom();
			const Eigen::Matrix4d truth = perturb(g);
			// The volume-to-world motion the initialisation has to find, and the central ray in that world.
			const Eigen::Matrix3d R = (g.isoMatrix().inverse() * truth).block<3, 3>(0, 0);
			const auto ray = CT::Utils::backproject(*shots, 0, {Eigen::Vector2d(0.5, 0.5)}, ImageMath::CoordinateType::Texture);
			ASSERT_EQ(ray.size(), 1u);
			const Eigen::Vector3d towardsSource = (ray[0].start() - ray[0].end()).normalized();
			pd.p_volumeSecondDirectionPoints = std::vector<Eigen::Vector3d>{points[2], points[2] + 40.0 * R.transpose() * towardsSource};
			algo.p_initializationMode = Algo::InitializationMode::PointDirection;
			EXPECT_TRUE(algo.canInitialize());
			ASSERT_TRUE(algo.initialize());
			EXPECT_LT((g.isoMatrix() - truth).norm(), 1e-6);
			EXPECT_LT((algo.rotationCenter() - points[0]).norm(), 1e-6);
			// Both shots got their default box mask.
			EXPECT_NE(shots->mask(0), nullptr);
			EXPECT_NE(shots->mask(1), nullptr);
		}
	}
}
