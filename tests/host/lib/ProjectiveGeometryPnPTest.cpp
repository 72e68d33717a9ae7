/*
 * Checks the recovery of a camera pose from 3D points and their normalised image points. Each
 * successful case projects its points with truePose() and expects that pose back: as the single
 * answer for points in general position, or as one of two candidates for points in a plane.
 * Unusable input must be refused with both output matrices unchanged.
 */
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <vector>

using namespace Ostrelan;
using ProjectiveGeometry::Matrix3x4d;

namespace
{
	// A camera 500 mm from the origin, looking at it from an oblique direction.
	Matrix3x4d truePose()
	{
		const Eigen::Matrix3d R = (Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, -1.0, 0.3).normalized())).toRotationMatrix();
		Matrix3x4d P;
		P.leftCols<3>() = R;
		P.col(3) = Eigen::Vector3d(12.0, -8.0, 500.0);
		return P;
	}

	// Normalised image points: (Y0/Y2, Y1/Y2) of Y = R·X + t.
	std::vector<Eigen::Vector2d> project(const Matrix3x4d& P, const std::vector<Eigen::Vector3d>& X)
	{
		std::vector<Eigen::Vector2d> x;
		for (const auto& p : X)
		{
			const Eigen::Vector3d Y = P.leftCols<3>() * p + P.col(3);
			// The test points lie within 76 mm of the origin and the camera is 500 mm away, so the
			// depth stays above 420 and the division is well defined.
			x.emplace_back(Y.x() / Y.z(), Y.y() / Y.z());
		}
		return x;
	}
}

TEST(ProjectiveGeometryPnP, GeneralPointsGiveTheTruePose)
{
	const std::vector<Eigen::Vector3d> X = {{-50, -40, 10}, {60, -30, -20}, {40, 55, 30},  {-45, 35, -35},
											{5, -60, 45},   {-20, 15, 60},  {30, 10, -50}, {0, 0, 0}};
	const Matrix3x4d truth = truePose();
	// P2 and the flag start with values that the expected result would not leave by chance: the
	// flag must be cleared, and P2 must keep its sevens when there is one solution.
	Matrix3x4d P1 = Matrix3x4d::Zero(), P2 = Matrix3x4d::Constant(7.0);
	bool two = true;
	ASSERT_TRUE(ProjectiveGeometry::computeProjectionMatrix(X, project(truth, X), P1, P2, two));
	EXPECT_FALSE(two);
	EXPECT_LT((P1.leftCols<3>() - truth.leftCols<3>()).norm(), 1e-9);
	// The translation is about 500 long, so its tolerance is scaled to match that of the rotation.
	EXPECT_LT((P1.col(3) - truth.col(3)).norm(), 1e-9 * 500);
	EXPECT_EQ(P2, Matrix3x4d::Constant(7.0));
}

TEST(ProjectiveGeometryPnP, CoplanarPointsGiveTwoCandidatesOneOfThemTrue)
{
	// Five points on a tilted plane through (0, 0, 10).
	std::vector<Eigen::Vector3d> X;
	for (const Eigen::Vector2d& q : {Eigen::Vector2d(-40, -30), Eigen::Vector2d(50, -20), Eigen::Vector2d(35, 45),
									Eigen::Vector2d(-30, 40), Eigen::Vector2d(5, 0)})
		X.emplace_back(q.x(), q.y(), 10.0 + 0.5 * q.x() - 0.3 * q.y());
	const Matrix3x4d truth = truePose();
	Matrix3x4d P1, P2;
	bool two = false;
	ASSERT_TRUE(ProjectiveGeometry::computeProjectionMatrix(X, project(truth, X), P1, P2, two));
	ASSERT_TRUE(two);
	auto matches = [&](const Matrix3x4d& P) {
		return (P.leftCols<3>() - truth.leftCols<3>()).norm() < 1e-9 && (P.col(3) - truth.col(3)).norm() < 1e-9 * 500;
	};
	EXPECT_TRUE(matches(P1) || matches(P2)) << P1 << "\n\n" << P2;
	// Whichever candidate is the true one, both must be proper rotations and not reflections.
	for (const Matrix3x4d& P : {P1, P2})
		EXPECT_NEAR(P.leftCols<3>().determinant(), 1.0, 1e-12);
}

TEST(ProjectiveGeometryPnP, RefusesUnusableInput)
{
	const Matrix3x4d untouched = Matrix3x4d::Constant(3.0);
	Matrix3x4d P1 = untouched, P2 = untouched;
	bool two = false;
	const std::vector<Eigen::Vector3d> collinear = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
	const std::vector<Eigen::Vector2d> four(4, Eigen::Vector2d(0.1, 0.2));
	EXPECT_FALSE(ProjectiveGeometry::computeProjectionMatrix(collinear, four, P1, P2, two));
	EXPECT_FALSE(ProjectiveGeometry::computeProjectionMatrix({{0, 0, 0}, {1, 0, 0}}, {{0, 0}, {1, 0}}, P1, P2, two));
	// Three points but only two image points: the lists must have equal length.
	EXPECT_FALSE(ProjectiveGeometry::computeProjectionMatrix({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0}, {1, 0}}, P1, P2, two));
	EXPECT_EQ(P1, untouched);
	EXPECT_EQ(P2, untouched);
}
