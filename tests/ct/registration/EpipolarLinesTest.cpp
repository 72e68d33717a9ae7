// Epipolar guide lines of both initialisation strategies and the line–box intersection.
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/registration/EpipolarLines.h"
#include "tests/ct/registration/InitializationTestSupport.h"

#include "host/lib/Pose.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace EpipolarLinesTest
{
	namespace Fx = Ostrelan::CT::RegistrationFixture;
	using Ostrelan::CT::InitializationTest::detectorPoint;
	using Ostrelan::CT::InitializationTest::imagePoint;
	using Ostrelan::CT::InitializationTest::textureOf;
	using Ostrelan::CT::InitializationTest::worldToTexture;

	namespace
	{
		using Algo = XRay2D3DRegistrationAlgorithm;
		using Table = EpipolarLines::Table;

		class EpipolarLinesTest : public InitializationTest::Suite
		{
		};

		const Eigen::Vector3d kX(10, -20, 15);

		/// Distance (texture units, the image width is 1) of the texture point t from the segment's line in
		/// shot j, and whether t lies between the segment's ends.
		std::pair<double, bool> offSegment(const SharedImageSet& shots, int j, const Geometry::LineSegment& s, const Eigen::Vector2d& t)
		{
			const Eigen::Vector2d a = worldToTexture(shots, j, s.start()), b = worldToTexture(shots, j, s.end());
			const Eigen::Vector2d d = (b - a).normalized();
			const Eigen::Vector2d v = t - a;
			const double along = v.dot(d);
			return {std::abs(v.x() * d.y() - v.y() * d.x()), along >= -1e-9 && along <= (b - a).norm() + 1e-9};
		}

		/// For every other shot j: the world point's projection lies on the stored segment; the diagonal is empty.
		void expectThroughProjections(SharedImageSet& shots, const Table& table, int h, const Eigen::Vector3d& X)
		{
			ASSERT_EQ(table.size(), size_t(shots.size()));
			for (int j = 0; j < shots.size(); ++j)
			{
				if (j == h)
				{
					EXPECT_FALSE(table[size_t(h)][size_t(h)].has_value());
					continue;
				}
				ASSERT_TRUE(table[size_t(h)][size_t(j)].has_value()) << h << " → " << j;
				const auto [distance, inside] = offSegment(shots, j, *table[size_t(h)][size_t(j)], textureOf(shots, j, X));
				EXPECT_LT(distance, 1e-6) << h << " → " << j;
				EXPECT_TRUE(inside) << h << " → " << j;
			}
		}

		/// Reference: whether the image of the ray through texture point t of shot h crosses shot j's image,
		/// from projected samples of the ray (the line through two of them, tested at the image corners).
		bool referenceHits(SharedImageSet& shots, int h, int j, const Eigen::Vector2d& t)
		{
			const auto ray = CT::Utils::backproject(shots, h, {t}, ImageMath::CoordinateType::Texture);
			const Eigen::Vector3d S = ray[0].start(), D = ray[0].end();
			const Eigen::Vector2d p = textureOf(shots, j, S + 0.3 * (D - S)), q = textureOf(shots, j, S + 0.8 * (D - S));
			const Eigen::Vector3d l = Eigen::Vector3d(p.x(), p.y(), 1).cross(Eigen::Vector3d(q.x(), q.y(), 1));
			int positive = 0;
			for (const Eigen::Vector2d& c : {Eigen::Vector2d(0, 0), Eigen::Vector2d(1, 0), Eigen::Vector2d(0, 1), Eigen::Vector2d(1, 1)})
				positive += l.dot(Eigen::Vector3d(c.x(), c.y(), 1)) > 0;
			return positive != 0 && positive != 4;
		}

		int filled(const Table& table)
		{
			int count = 0;
			for (const auto& row : table)
				for (const auto& e : row)
					count += e.has_value();
			return count;
		}
	}

	TEST(IntersectLine, Cases)
	{
		using V = Eigen::Vector3d;
		// The line x = 0 on the centred 1 × 1 box: parallel to the x edges, crosses y = 0.5 then y = −0.5.
		auto r = intersectLine(V(1, 0, 0), 1.0, 1.0);
		ASSERT_TRUE(r.first && r.second);
		EXPECT_TRUE(r.first->isApprox(V(0, 0.5, 1)));
		EXPECT_TRUE(r.second->isApprox(V(0, -0.5, 1)));
		// Outside the unit square: nothing.
		r = intersectLine(V(1, 0, -2));
		EXPECT_FALSE(r.first);
		EXPECT_FALSE(r.second);
		// Touching only the corner (1, 1) of the unit square: that corner twice.
		r = intersectLine(V(1, 1, -2));
		ASSERT_TRUE(r.first && r.second);
		EXPECT_TRUE(r.first->isApprox(V(1, 1, 1)));
		EXPECT_TRUE(r.second->isApprox(V(1, 1, 1)));
		// A diagonal through two corners and the inside: both ends.
		r = intersectLine(V(1, -1, 0));
		ASSERT_TRUE(r.first && r.second);
		EXPECT_TRUE(r.first->isApprox(V(0, 0, 1)));
		EXPECT_TRUE(r.second->isApprox(V(1, 1, 1)));
		// An ordinary line across the centred 4 × 2 box: y = 0.5·x hits x = 2 at y = 1 (a corner), x = −2 at y = −1.
		r = intersectLine(V(0.5, -1, 0), 4.0, 2.0);
		ASSERT_TRUE(r.first && r.second);
		EXPECT_TRUE(r.first->isApprox(V(2, 1, 1)));
		EXPECT_TRUE(r.second->isApprox(V(-2, -1, 1)));
		// Line y = 0.25 on the unit square: hits x = 0 then x = 1.
		r = intersectLine(V(0, 1, -0.25));
		ASSERT_TRUE(r.first && r.second);
		EXPECT_TRUE(r.first->isApprox(V(0, 0.25, 1)));
		EXPECT_TRUE(r.second->isApprox(V(1, 0.25, 1)));
	}

	TEST_F(EpipolarLinesTest, KeyPointLinesPassThroughTheProjections)
	{
		auto shots = Fx::makeShots(3, 90.0);
		// The shot images placed away from the world origin: key points are image coordinates of their shot,
		// the stored segments world points of the other shot's image.
		for (int j = 0; j < 3; ++j)
			shots->setMatrix(Pose::eulerToMat(Eigen::Vector3d(30.0 * j, -20, 500), Eigen::Vector3d(0, 90, 10.0 * j)), j);
		Algo algo(*shots, *s_volume);
		auto& keys = *algo.initKeyPoints();
		// Clearing a name that was never updated makes no table.
		keys.unsetEpipolarLines(0, "x");
		EXPECT_TRUE(keys.epipolarLines().empty());
		for (int h = 0; h < 3; ++h)
			keys.setShotKeyPoint(h, "x", imagePoint(*shots, h, kX));
		keys.updateEpipolarLines(1, "x");
		ASSERT_EQ(keys.epipolarLines().count("x"), 1u);
		EXPECT_EQ(filled(keys.epipolarLines().at("x")), 2) << "only the row of shot 1";
		for (int h = 0; h < 3; ++h)
		{
			keys.updateEpipolarLines(h, "x");
			expectThroughProjections(*shots, keys.epipolarLines().at("x"), h, kX);
		}
		EXPECT_EQ(filled(keys.epipolarLines().at("x")), 6);
		// A name the shot does not hold: its row is cleared.
		keys.unsetShotKeyPoint(2, "x");
		keys.updateEpipolarLines(2, "x");
		EXPECT_EQ(filled(keys.epipolarLines().at("x")), 4);
		keys.unsetEpipolarLines(0, "x");
		EXPECT_EQ(filled(keys.epipolarLines().at("x")), 2);
	}

	TEST_F(EpipolarLinesTest, PointDirectionLinesAndDetectorShapes)
	{
		auto shots = Fx::makeShots(3, 90.0);
		Algo algo(*shots, *s_volume);
		auto& pd = *algo.initPointDirection();
		ASSERT_EQ(pd.epipolarLines().size(), 1u);
		const Table& table = pd.epipolarLines()[0];
		EXPECT_EQ(filled(table), 0);
		for (int h = 0; h < 3; ++h)
		{
			pd.p_shotTargetPoints(h) = std::vector<Eigen::Vector3d>{detectorPoint(*shots, h, kX), detectorPoint(*shots, h, Eigen::Vector3d::Zero())};
			pd.updateEpipolarLines(h, 0);
			expectThroughProjections(*shots, table, h, kX);
		}
		// Another point index changes nothing; an emptied arrow clears its row.
		pd.p_shotTargetPoints(0) = std::vector<Eigen::Vector3d>{};
		pd.updateEpipolarLines(0, 1);
		pd.unsetEpipolarLines(1, 1);
		EXPECT_EQ(filled(table), 6);
		pd.updateEpipolarLines(0, 0);
		EXPECT_EQ(filled(table), 4);
		EXPECT_FALSE(table[0][1].has_value());

		// Fan beam: the image row of the point in every other shot.
		ConeBeamGeometry& g = algo.shotsWithGeomGeom();
		g.m_useFanBeam = true;
		const Eigen::Vector2d t1 = worldToTexture(*shots, 1, pd.p_shotTargetPoints(1).value()[0]);
		pd.updateEpipolarLines(1, 0);
		for (int j : {0, 2})
		{
			ASSERT_TRUE(table[1][size_t(j)].has_value());
			const Eigen::Vector2d a = worldToTexture(*shots, j, table[1][size_t(j)]->start()), b = worldToTexture(*shots, j, table[1][size_t(j)]->end());
			EXPECT_NEAR(a.y(), t1.y(), 1e-9);
			EXPECT_NEAR(b.y(), t1.y(), 1e-9);
			EXPECT_NEAR(std::abs(a.x() - b.x()), 1.0, 1e-9);
		}
		g.m_useFanBeam = false;

		// Fan-flat detectors keep their lines; a cylindrical detector clears the whole table.
		DetectorPropertiesDataComponent& properties = DetectorPropertiesDataComponent::getOrCreate(*shots);
		properties.p_curvature = DetectorPropertiesDataComponent::FANFLAT;
		pd.updateEpipolarLines(2, 0);
		EXPECT_EQ(filled(table), 4);
		properties.p_curvature = DetectorPropertiesDataComponent::CYLINDRICAL;
		pd.updateEpipolarLines(2, 0);
		EXPECT_EQ(filled(table), 0);
		auto& keys = *algo.initKeyPoints();
		keys.setShotKeyPoint(0, "y", imagePoint(*shots, 0, kX));
		keys.updateEpipolarLines(0, "y");
		EXPECT_EQ(filled(keys.epipolarLines().at("y")), 0);
	}

	TEST_F(EpipolarLinesTest, LineMissingOneShotClearsOnlyThatEntry)
	{
		auto shots = Fx::makeShots(3, 90.0);
		Algo algo(*shots, *s_volume);
		auto& keys = *algo.initKeyPoints();
		// A point above shot 0's image: its line runs past one of the other images but crosses the other.
		bool sawMiss = false, sawHit = false;
		for (double v : {-0.05, -0.1, -0.2, -0.5, -1.0, -2.0})
		{
			const Eigen::Vector2d t(0.5, v);
			const Eigen::Vector4d image = shots->get(0)->textureToImageMatrix() * Eigen::Vector4d(t.x(), t.y(), 0, 1);
			keys.setShotKeyPoint(0, "far", image.head<3>());
			keys.updateEpipolarLines(0, "far");
			const Table& table = keys.epipolarLines().at("far");
			for (int j : {1, 2})
			{
				const bool expected = referenceHits(*shots, 0, j, t);
				EXPECT_EQ(table[0][size_t(j)].has_value(), expected) << "v " << v << ", shot " << j;
				(expected ? sawHit : sawMiss) = true;
				if (expected && table[0][size_t(j)])
				{
					// The segment is the image of the ray: a ray point's projection lies on it.
					const auto ray = CT::Utils::backproject(*shots, 0, {t}, ImageMath::CoordinateType::Texture);
					const Eigen::Vector3d P = ray[0].start() + 0.6 * (ray[0].end() - ray[0].start());
					EXPECT_LT(offSegment(*shots, j, *table[0][size_t(j)], textureOf(*shots, j, P)).first, 1e-6);
				}
			}
			if (sawMiss && sawHit)
				break;
		}
		EXPECT_TRUE(sawMiss && sawHit) << "the cases did not produce both a missed and a crossed image";
	}
}
