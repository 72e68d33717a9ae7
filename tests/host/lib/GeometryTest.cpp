#include "host/lib/Geometry.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <variant>
#include <numbers>

using namespace Ostrelan;
using Geometry::LineSegment;

namespace
{
}

TEST(Geometry, FitCircle3DRecoversCentreRadiusAndNormalOfNoisyTiltedCircle)
{
	const Eigen::Vector3d centre(12, -7, 30);
	const double radius = 480;
	const Eigen::Vector3d normal = Eigen::Vector3d(0.3, -0.2, 1).normalized();
	const Eigen::Vector3d u = normal.cross(Eigen::Vector3d::UnitX()).normalized();
	const Eigen::Vector3d v = normal.cross(u);
	std::mt19937 generator(7);
	std::normal_distribution<double> noise(0.0, 0.5);
	std::vector<Eigen::Vector3d> points;
	// A 200 degree arc, counter-clockwise about the normal.
	for (int i = 0; i < 60; ++i)
	{
		const double a = i * (200.0 / 59) * std::numbers::pi / 180;
		points.push_back(centre + radius * (std::cos(a) * u + std::sin(a) * v) +
						 Eigen::Vector3d{noise(generator), noise(generator), noise(generator)});
	}
	Eigen::Vector3d c;
	double r = 0, error = -1;
	Eigen::Matrix3d R;
	ASSERT_EQ(Geometry::fitCircle3D(points, c, r, R, &error, false), 0);
	EXPECT_LT((c - centre).norm(), 1.0);
	EXPECT_NEAR(r, radius, 1.0);
	EXPECT_NEAR(R.row(2).dot(normal), 1.0, 1e-4);
	EXPECT_TRUE((R * R.transpose()).isIdentity(1e-12));
	EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
	EXPECT_GT(error, 0.3);
	EXPECT_LT(error, 1.5);
	// R puts the circle into the x-y plane about the centre.
	for (const auto& p : points)
	{
		const Eigen::Vector3d local = R * (p - c);
		EXPECT_LT(std::abs(local.z()), 3.0);
		EXPECT_NEAR(local.head<2>().norm(), radius, 3.0);
	}

	// The normal follows the order of the points.
	std::vector<Eigen::Vector3d> reversed(points.rbegin(), points.rend());
	ASSERT_EQ(Geometry::fitCircle3D(reversed, c, r, R, nullptr, false), 0);
	EXPECT_NEAR(R.row(2).dot(normal), -1.0, 1e-4);
}

TEST(Geometry, FitCircle3DRefusesTooFewAndCollinearPoints)
{
	Eigen::Vector3d c(1, 2, 3);
	double r = 5;
	Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
	EXPECT_EQ(Geometry::fitCircle3D({{0, 0, 0}, {1, 0, 0}}, c, r, R), 1);
	EXPECT_EQ(Geometry::fitCircle3D({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, c, r, R), 2);
	EXPECT_EQ(Geometry::fitCircle3D({{0, 0, 0}, {1, 0, 0}, {0, NAN, 0}}, c, r, R), 1);
	EXPECT_EQ(c, Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(r, 5);
}

TEST(Geometry, FitCircleInThePlaneWithAndWithoutFixedParameters)
{
	std::vector<Eigen::Vector2d> points;
	for (int i = 0; i < 7; ++i)
		points.emplace_back(3 + 2 * std::cos(0.4 * i), -1 + 2 * std::sin(0.4 * i));
	Eigen::Vector2d c(0, 0);
	double r = 1.0, residual = -1;
	const bool none[3] = {false, false, false};
	ASSERT_EQ(Geometry::fitCircle(points, c, r, none, &residual, false), 0);
	EXPECT_TRUE(c.isApprox(Eigen::Vector2d(3, -1), 1e-9));
	EXPECT_NEAR(r, 2.0, 1e-9);
	EXPECT_LT(residual, 1e-9);

	// A fixed radius stays as given; the centre is the best one for it.
	c = Eigen::Vector2d(0, 0);
	r = 2.5;
	const bool fixRadius[3] = {false, false, true};
	ASSERT_EQ(Geometry::fitCircle(points, c, r, fixRadius, &residual, false), 0);
	EXPECT_EQ(r, 2.5);
	EXPECT_GT(residual, 0.0);

	EXPECT_EQ(Geometry::fitCircle({{0, 0}, {1, 1}, {2, 2}}, c, r), 2);
}

TEST(Geometry, FitPlanePlanarityIsSmallOnlyForCoplanarPoints)
{
	std::vector<Eigen::Vector3d> coplanar, helix;
	for (int i = 0; i < 16; ++i)
	{
		const double a = i * 0.7;
		coplanar.emplace_back(50 * std::cos(a), 50 * std::sin(a), 0.2 * std::cos(a) + 0.1 * std::sin(a));
		// Markers on a helix around a cylinder of 50 mm radius, rising 10 mm per marker.
		helix.emplace_back(50 * std::cos(a), 50 * std::sin(a), 10.0 * i);
	}
	Eigen::Vector4d plane;
	double planarity = -1;
	ASSERT_EQ(Geometry::fitPlane(coplanar, &plane, &planarity, false), 0);
	EXPECT_LT(planarity, 1.0);
	EXPECT_NEAR(std::abs(plane(2)), 1.0, 1e-3);
	ASSERT_EQ(Geometry::fitPlane(helix, nullptr, &planarity, false), 0);
	EXPECT_GE(planarity, 1.0);
	EXPECT_EQ(Geometry::fitPlane({{0, 0, 0}, {1, 0, 0}}, nullptr, &planarity), 1);
}

TEST(Geometry, FitPlanePlanarityIsRelativeToTheInPlaneSpread)
{
	// The corners of a box with half-sides a > b > c, turned and moved: the scatter's eigenvalues are
	// 8a², 8b² and 8c², so the planarity is 100·c/b whatever the unit or the pose.
	const double a = 40.0, b = 10.0, c = 0.3;
	const Eigen::Matrix3d turn = (Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())).toRotationMatrix();
	for (double unit : {1.0, 1e-3, 250.0})
	{
		std::vector<Eigen::Vector3d> corners;
		for (int k = 0; k < 8; ++k)
			corners.push_back(unit * (turn * Eigen::Vector3d((k & 1) ? a : -a, (k & 2) ? b : -b, (k & 4) ? c : -c) +
									  Eigen::Vector3d(5, -7, 11)));
		double planarity = -1;
		ASSERT_EQ(Geometry::fitPlane(corners, nullptr, &planarity), 0);
		EXPECT_NEAR(planarity, 100.0 * c / b, 1e-9);
	}

	// The default helical marker phantom (10 markers, radius 60, 12.5° and 5 mm apart) and every run of
	// six consecutive markers of it are not planar; points on a tilted plane are.
	std::vector<Eigen::Vector3d> phantom;
	for (int i = 0; i < 10; ++i)
		phantom.emplace_back(60 * std::cos(i * 12.5 * std::numbers::pi / 180), 60 * std::sin(i * 12.5 * std::numbers::pi / 180), 22.5 - 5.0 * i);
	double planarity = -1;
	ASSERT_EQ(Geometry::fitPlane(phantom, nullptr, &planarity), 0);
	EXPECT_GE(planarity, 1.0);
	for (size_t first = 0; first + 6 <= phantom.size(); ++first)
	{
		ASSERT_EQ(Geometry::fitPlane({phantom.begin() + long(first), phantom.begin() + long(first) + 6}, nullptr, &planarity), 0);
		EXPECT_GE(planarity, 1.0) << "markers from " << first;
	}
	std::vector<Eigen::Vector3d> tilted;
	for (const auto& p : phantom)
		tilted.emplace_back(p.x(), p.y(), 0.3 * p.x() - 0.8 * p.y() + 4.0);
	ASSERT_EQ(Geometry::fitPlane(tilted, nullptr, &planarity), 0);
	EXPECT_LT(planarity, 1e-9);
}

TEST(Geometry, FitLineRansacIgnoresOutliers)
{
	// Frame means falling linearly (y = 100 - 2x) with two outliers.
	std::vector<Eigen::Vector2d> points;
	for (int i = 0; i < 10; ++i)
		points.emplace_back(i, 100 - 2 * i + ((i % 2) ? 0.1 : -0.1));
	points[3].y() += 30;
	points[7].y() -= 25;
	double line[3] = {0, 0, 0};
	std::vector<int> inliers;
	const double rms = Geometry::fitLineRANSAC(points, line, inliers, 1.0);
	EXPECT_EQ(inliers, (std::vector<int>{0, 1, 2, 4, 5, 6, 8, 9}));
	EXPECT_NEAR(line[0] * line[0] + line[1] * line[1], 1.0, 1e-12);
	// y at x of the line: -(l0·x + l2)/l1.
	for (double x : {0.0, 4.5, 9.0})
		EXPECT_NEAR(-(line[0] * x + line[2]) / line[1], 100 - 2 * x, 0.1);
	EXPECT_LT(rms, 0.15);

	// One point: the horizontal line through it; no points: refused.
	ASSERT_GE(Geometry::fitLineRANSAC({{3, 7}}, line, inliers, 1.0), 0.0);
	EXPECT_NEAR(line[0], 0.0, 1e-15);
	EXPECT_NEAR(-line[2] / line[1], 7.0, 1e-12);
	EXPECT_EQ(Geometry::fitLineRANSAC({}, line, inliers, 1.0), -1.0);
	EXPECT_TRUE(inliers.empty());
}

TEST(Geometry, ShortestConnectingLineBetweenSegments)
{
	// Skew: the x axis and a line parallel to y at height 2 crossing x = 1.
	const LineSegment a({-5, 0, 0}, {5, 0, 0});
	const LineSegment b({1, -5, 2}, {1, 5, 2});
	auto c = a.shortestConnectingLine(b);
	ASSERT_TRUE(std::holds_alternative<LineSegment>(c));
	EXPECT_TRUE(std::get<LineSegment>(c).start().isApprox(Eigen::Vector3d(1, 0, 0)));
	EXPECT_TRUE(std::get<LineSegment>(c).end().isApprox(Eigen::Vector3d(1, 0, 2)));

	// Crossing rays meet in a point.
	const LineSegment d({1, -5, 0}, {1, 5, 0});
	auto p = a.shortestConnectingLine(d);
	ASSERT_TRUE(std::holds_alternative<Eigen::Vector3d>(p));
	EXPECT_TRUE(std::get<Eigen::Vector3d>(p).isApprox(Eigen::Vector3d(1, 0, 0)));

	// Parallel segments have no unique connection.
	EXPECT_TRUE(std::holds_alternative<std::monostate>(a.shortestConnectingLine(LineSegment({-5, 1, 0}, {5, 1, 0}))));

	// The connection stays on the segments: the closest lines' point would lie beyond b's end.
	const LineSegment e({8, 1, 0}, {8, 5, 0});
	auto f = a.shortestConnectingLine(e);
	ASSERT_TRUE(std::holds_alternative<LineSegment>(f));
	EXPECT_TRUE(std::get<LineSegment>(f).start().isApprox(Eigen::Vector3d(5, 0, 0)));
	EXPECT_TRUE(std::get<LineSegment>(f).end().isApprox(Eigen::Vector3d(8, 1, 0)));
}

TEST(Geometry, AlignedBoxGrowsFromEmpty)
{
	Geometry::AlignedBox box;
	EXPECT_TRUE(box.isEmpty());
	EXPECT_EQ(box.center(), Eigen::Vector3d::Zero());
	box.extend(Eigen::Vector3d(1, 2, 3));
	EXPECT_FALSE(box.isEmpty());
	EXPECT_EQ(box.extent(), Eigen::Vector3d::Zero());
	box.extend(Eigen::Vector3d(-1, 4, 0));
	EXPECT_EQ(box.min(), Eigen::Vector3d(-1, 2, 0));
	EXPECT_EQ(box.max(), Eigen::Vector3d(1, 4, 3));
	EXPECT_EQ(box.center(), Eigen::Vector3d(0, 3, 1.5));
	EXPECT_EQ(box.extent(), Eigen::Vector3d(2, 2, 3));
}

TEST(Geometry, UniformPointsAreUnitVectorsSpreadEvenly)
{
	std::mt19937 generator(3);
	const auto sphere = Geometry::uniformDistributedPointsOnSphere(4000, generator);
	const auto circle = Geometry::uniformDistributedPointsOnCircle(4000, generator);
	ASSERT_EQ(sphere.size(), 4000u);
	ASSERT_EQ(circle.size(), 4000u);
	Eigen::Vector3d meanS = Eigen::Vector3d::Zero();
	int upper = 0;
	for (const auto& p : sphere)
	{
		EXPECT_NEAR(p.norm(), 1.0, 1e-12);
		meanS += p / 4000.0;
		upper += p.z() > 0.5;
	}
	Eigen::Vector2d meanC = Eigen::Vector2d::Zero();
	for (const auto& p : circle)
	{
		EXPECT_NEAR(p.norm(), 1.0, 1e-12);
		meanC += p / 4000.0;
	}
	EXPECT_LT(meanS.norm(), 0.06);
	EXPECT_LT(meanC.norm(), 0.06);
	// A cap z > 0.5 holds a quarter of the sphere's area.
	EXPECT_NEAR(upper / 4000.0, 0.25, 0.03);
}
