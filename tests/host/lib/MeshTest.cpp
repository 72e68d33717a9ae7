/*
 * Checks Mesh on a small tetrahedron and on damaged variants of it, then the size, bounds and
 * change signal of PointCloud. The variants start from copies of the intact geometry and are put
 * in with setGeometry, so each shows one defect by itself.
 */
#include "host/lib/Mesh.h"
#include "host/lib/PointCloud.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

namespace
{
	// A tetrahedron, counter-clockwise seen from outside.
	Mesh tetrahedron()
	{
		std::vector<Eigen::Vector3f> v{{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 4}};
		// The order of the indices sets the outward side: {0, 2, 1} has its normal along −z, away
		// from vertex 3.
		std::vector<Eigen::Vector3i> t{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
		return Mesh(v, t, "tetra");
	}
}

TEST(Mesh, ManifoldAndBounds)
{
	Mesh m = tetrahedron();
	EXPECT_EQ(m.name(), "tetra");
	EXPECT_EQ(m.kind(), Data::Surface);
	EXPECT_TRUE(m.isValid());
	EXPECT_TRUE(m.isManifold());
	const Eigen::AlignedBox3d box = m.bounds();
	EXPECT_TRUE(box.min().isApprox(Eigen::Vector3d(0, 0, 0)));
	EXPECT_TRUE(box.max().isApprox(Eigen::Vector3d(2, 3, 4)));
	EXPECT_TRUE(m.matrix().isIdentity());
}

TEST(Mesh, NonManifoldCases)
{
	Mesh m = tetrahedron();
	auto v = m.vertices();
	auto t = m.triangles();

	auto open = t;
	open.pop_back(); // a hole
	m.setGeometry(v, open);
	EXPECT_FALSE(m.isManifold());

	auto flipped = t;
	// {1, 2, 3} becomes {2, 1, 3}, which runs along edge 2→1 just as {0, 2, 1} does; neighbours
	// must run along a shared edge in opposite directions.
	std::swap(flipped[3][0], flipped[3][1]); // inconsistent orientation
	m.setGeometry(v, flipped);
	EXPECT_FALSE(m.isManifold());

	auto bad = t;
	bad[0][2] = 9; // refers to a missing vertex
	m.setGeometry(v, bad);
	EXPECT_FALSE(m.isValid());
	EXPECT_FALSE(m.isManifold());

	m.setGeometry({}, {});
	EXPECT_FALSE(m.isManifold());
	EXPECT_TRUE(m.bounds().isEmpty());
}

TEST(PointCloud, PointsAndBounds)
{
	PointCloud cloud;
	EXPECT_EQ(cloud.kind(), Data::PointSet);
	EXPECT_EQ(cloud.size(), 0);
	int changes = 0;
	cloud.signalDataChanged.connect(nullptr, [&](Data*) { ++changes; });
	cloud.setPoints({{1, 2, 3}, {-1, 5, 0}});
	EXPECT_EQ(changes, 1);
	EXPECT_EQ(cloud.size(), 2);
	// The minimum is taken per axis, so it need not be one of the points.
	EXPECT_TRUE(cloud.bounds().min().isApprox(Eigen::Vector3d(-1, 2, 0)));
}
