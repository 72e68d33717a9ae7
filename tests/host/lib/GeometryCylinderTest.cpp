/*
 * Tests Geometry::fitCylinder on points laid exactly on cylinders of known axis, centre and
 * radius, so that the fit can be held to tolerances of 1e-6. cylinderPoints makes the input, and
 * distanceFromLine checks the answer independently of the residual that the fit reports. A second
 * test passes unusable point sets and expects a status code for each, with the outputs keeping the
 * values they had before the call.
 */
#include "host/lib/Geometry.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using namespace Ostrelan;

namespace
{

	/// Points on the surface of a cylinder: rings of the given count at heights spread over length.
	std::vector<Eigen::Vector3d> cylinderPoints(const Eigen::Vector3d& centre, const Eigen::Vector3d& axis, double radius,
												double length, int rings, int perRing, double arcDegrees = 360.0)
	{
		const Eigen::Vector3d a = axis.normalized();
		// The axis must not be parallel to x: the cross product would then be zero and every ring
		// would collapse onto the axis.
		const Eigen::Vector3d u = a.cross(Eigen::Vector3d::UnitX()).normalized();
		const Eigen::Vector3d v = a.cross(u);
		std::vector<Eigen::Vector3d> points;
		for (int r = 0; r < rings; ++r)
		{
			// Heights run from -length/2 to +length/2, so length 20 with 3 rings gives -10, 0 and
			// 10. At least two rings are needed, as a single one would divide zero by zero.
			const double h = -0.5 * length + length * r / (rings - 1);
			for (int i = 0; i < perRing; ++i)
			{
				// Each ring turned a little against the previous one, so no two rings share angles.
				const double angle = (arcDegrees * i / perRing + 7.0 * r) * std::numbers::pi / 180.0;
				points.push_back(centre + h * a + radius * (std::cos(angle) * u + std::sin(angle) * v));
			}
		}
		return points;
	}

	/// Distance of p from the line through q along d (unit).
	double distanceFromLine(const Eigen::Vector3d& p, const Eigen::Vector3d& q, const Eigen::Vector3d& d)
	{
		const Eigen::Vector3d w = p - q;
		return (w - w.dot(d) * d).norm();
	}
}

TEST(GeometryCylinder, RecoversRadiusAndAxisOfExactCylinders)
{
	struct Case
	{
		const char* what;
		Eigen::Vector3d centre;
		Eigen::Vector3d axis;
		double radius;
		double length;
		double arc;
	};
	const Eigen::Vector3d tilted3 = Eigen::AngleAxisd(3.0 * std::numbers::pi / 180.0, Eigen::Vector3d(1, 1, 0).normalized()) *
									Eigen::Vector3d::UnitZ();
	const std::vector<Case> cases = {
		// Shorter than wide: the axis is the direction of least spread.
		{"radius 40, 3 degree tilt, short", {3.0, -2.0, 10.0}, tilted3, 40.0, 45.0, 360.0},
		// Longer than wide: the axis is the direction of most spread.
		{"radius 5, long, oblique axis", {-20.0, 4.0, 1.0}, {1.0, 2.0, 0.5}, 5.0, 200.0, 360.0},
		{"half cylinder", {0.0, 0.0, 0.0}, {0.1, 0.0, 1.0}, 25.0, 60.0, 180.0},
	};
	for (const Case& c : cases)
	{
		const auto points = cylinderPoints(c.centre, c.axis, c.radius, c.length, 9, 72, c.arc);
		Eigen::Vector3d point;
		double radius = 0.0, residual = -1.0;
		Eigen::Matrix3d R;
		ASSERT_EQ(Geometry::fitCylinder(points, point, radius, R, &residual), 0) << c.what;
		const Eigen::Vector3d axis = c.axis.normalized();
		EXPECT_NEAR(radius, c.radius, 1e-6) << c.what;
		// Row 2 of R is the fitted axis. Its sign is free, hence the absolute value, and the cap
		// at 1 keeps rounding from pushing acos out of its domain into NaN.
		EXPECT_LT(std::acos(std::min(1.0, std::abs(Eigen::Vector3d(R.row(2)).dot(axis)))), 1e-6) << c.what;
		// The fitted point may lie anywhere along the axis, so its distance from the true axis is
		// tested and not its distance from the centre.
		EXPECT_LT(distanceFromLine(point, c.centre, axis), 1e-6) << c.what;
		EXPECT_LT(residual, 1e-6) << c.what;
		EXPECT_TRUE((R * R.transpose()).isIdentity(1e-12)) << c.what;
		EXPECT_NEAR(R.determinant(), 1.0, 1e-12) << c.what;
		for (const Eigen::Vector3d& p : points)
			EXPECT_NEAR(distanceFromLine(p, point, R.row(2).transpose()), radius, 1e-6) << c.what;
	}
}

TEST(GeometryCylinder, RefusesTooFewNonFiniteOrCollinearPointsAndLeavesTheOutputs)
{
	auto points = cylinderPoints({0, 0, 0}, {0, 0, 1}, 10.0, 20.0, 3, 8);
	std::vector<Eigen::Vector3d> four(points.begin(), points.begin() + 4);
	std::vector<Eigen::Vector3d> withNan = points;
	withNan[5].y() = std::numeric_limits<double>::quiet_NaN();
	std::vector<Eigen::Vector3d> line;
	for (int i = 0; i < 10; ++i)
		line.emplace_back(i, 2.0 * i, -i);
	struct Case
	{
		const char* what;
		const std::vector<Eigen::Vector3d>* points;
		int result;
	};
	for (const Case& c : {Case{"four points", &four, 1}, Case{"NaN", &withNan, 1}, Case{"collinear", &line, 2}})
	{
		// Every output starts at 7 so that any write by a refused fit shows up in the exact
		// comparisons below.
		Eigen::Vector3d point(7, 7, 7);
		double radius = 7.0, residual = 7.0;
		Eigen::Matrix3d R = Eigen::Matrix3d::Constant(7.0);
		EXPECT_EQ(Geometry::fitCylinder(*c.points, point, radius, R, &residual), c.result) << c.what;
		EXPECT_EQ(point, Eigen::Vector3d(7, 7, 7)) << c.what;
		EXPECT_EQ(radius, 7.0) << c.what;
		EXPECT_EQ(residual, 7.0) << c.what;
		EXPECT_EQ(R, Eigen::Matrix3d::Constant(7.0)) << c.what;
	}
}
