/*
 * Checks the conversions between matrices and Euler angles or affine parameters, the spreading of
 * a correction over several motions, and the averaging of quaternions. Rotations are compared with
 * reference(), which builds them independently of Pose, and are then sent through the inverse
 * conversion. Round trips are mostly judged on the matrices, because different angles can describe
 * the same rotation; the angles themselves are compared only where they are unique.
 */
#include "host/lib/Pose.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;

namespace PoseTest
{
	namespace
	{

		// Reference rotation R = Rz(γ)·Ry(β)·Rx(α), each factor written out by hand.
		Eigen::Matrix3d reference(double a, double b, double g)
		{
			// The angles come in degrees, as Pose takes them unless radians are requested.
			a *= std::numbers::pi / 180;
			b *= std::numbers::pi / 180;
			g *= std::numbers::pi / 180;
			Eigen::Matrix3d Rx, Ry, Rz;
			Rx << 1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a);
			Ry << std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b);
			Rz << std::cos(g), -std::sin(g), 0, std::sin(g), std::cos(g), 0, 0, 0, 1;
			return Rz * Ry * Rx;
		}
	}

	TEST(Pose, EulerAnglesFollowTheDocumentedConventionAndRoundTrip)
	{
		const Eigen::Vector3d table[] = {
			{0, 0, 0},       {10, 0, 0},      {0, 20, 0},          {0, 0, 30},       {12.5, -33, 170},
			{-179, 89, 5},   {45, -89.9, -45}, {3, 89.9999, 7},    {-60, -89.99999, 20}, {179.9, 0.1, -179.9},
			{180, 45, 180},  {-90, 60, 90},
		};
		for (const auto& a : table)
		{
			const Eigen::Matrix3d R = Pose::eulerToMat(a);
			EXPECT_TRUE(R.isApprox(reference(a.x(), a.y(), a.z()), 1e-14)) << a.transpose();
			const Eigen::Vector3d back = Pose::matToEuler(R);
			EXPECT_TRUE(Pose::eulerToMat(back).isApprox(R, 1e-13)) << a.transpose() << " -> " << back.transpose();
			EXPECT_GE(back.y(), -90.0);
			EXPECT_LE(back.y(), 90.0);
			// Inside the canonical range the angles come back themselves (180 is written as 180, not -180).
			if (std::abs(a.y()) < 89.99)
			{
				// At β = 89.9999 cos β is only about 1.7e-6, which magnifies rounding in the
				// matrix more than 500,000 times in α and γ. Such rows are therefore checked
				// through their matrices alone, while -89.9 still has to return its angles.
				EXPECT_LT((back - a).norm(), 1e-9) << a.transpose() << " -> " << back.transpose();
			}
		}
	}

	TEST(Pose, GimbalLockAndRandomRotationsRoundTrip)
	{
		for (double beta : {90.0, -90.0})
			for (double alpha : {0.0, 30.0, -120.0})
			{
				// At β = 90 the matrix depends only on α - γ, so (30, 90, 40) and (-10, 90, 0) are
				// the same rotation; at β = -90 it depends on α + γ. Only β and the rebuilt matrix
				// can be compared.
				const Eigen::Matrix3d R = reference(alpha, beta, 40.0);
				const Eigen::Vector3d a = Pose::matToEuler(R);
				EXPECT_NEAR(a.y(), beta, 1e-6);
				EXPECT_TRUE(Pose::eulerToMat(a).isApprox(R, 1e-12)) << a.transpose();
			}
		for (int i = 0; i < 200; ++i)
		{
			// The sines give the same spread of rotations on each run. Eigen reads the vector as
			// x, y, z, w, and toRotationMatrix() needs the unit length that normalized() provides.
			const Eigen::Matrix3d R = Eigen::Quaterniond(Eigen::Vector4d(std::sin(i * 1.1), std::cos(i * 0.37), std::sin(i * 2.3 + 1),
																		  std::cos(i * 0.91 + 2)).normalized())
										  .toRotationMatrix();
			EXPECT_TRUE(Pose::eulerToMat(Pose::matToEuler(R)).isApprox(R, 1e-12));
		}
	}

	TEST(Pose, HalfTurnAboutZAndRigidForms)
	{
		Eigen::Matrix4d halfTurn = Eigen::Matrix4d::Identity();
		halfTurn(0, 0) = halfTurn(1, 1) = -1;
		// Translation comes first, angles second. The sine of π in double precision is about
		// 1.2e-16 and not 0, hence a tolerance instead of equality.
		EXPECT_TRUE(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 180)).isApprox(halfTurn, 1e-15));
		EXPECT_TRUE(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()).isIdentity());

		// The six-value form holds the translation in the first three places and the angles in
		// degrees in the last three.
		const double p[6] = {1, -2, 3, 10, 20, 30};
		const Eigen::Matrix4d m = Pose::eulerToMat(p);
		EXPECT_TRUE(m.topLeftCorner(3, 3).isApprox(reference(10, 20, 30), 1e-14));
		EXPECT_TRUE(m.topRightCorner(3, 1).isApprox(Eigen::Vector3d(1, -2, 3)));
		EXPECT_TRUE(m.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1)));
		EXPECT_TRUE(Pose::eulerToMat(Eigen::Matrix<double, 6, 1>(p)).isApprox(m));

		double q[6];
		Pose::matToEuler(m, q);
		for (int i = 0; i < 6; ++i)
			EXPECT_NEAR(q[i], p[i], 1e-12);
		Eigen::Vector3d t, a;
		Pose::matToEuler(m, t, a);
		EXPECT_TRUE(t.isApprox(Eigen::Vector3d(1, -2, 3)));
		EXPECT_TRUE(a.isApprox(Eigen::Vector3d(10, 20, 30), 1e-12));
		EXPECT_TRUE(Pose::matToEuler(m).isApprox(Eigen::Matrix<double, 6, 1>(p), 1e-12));
	}

	TEST(Pose, AffineParametersRoundTripAndMeanWhatTheySay)
	{
		// Zero vectors give the identity: 12 zero parameters are a still frame.
		EXPECT_TRUE(Pose::affineToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
									  Eigen::Vector3d::Zero())
						.isIdentity());
		// c holds scale changes: 1 doubles x.
		const Eigen::Matrix4d scaleX = Pose::affineToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
														 Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::Zero());
		// The factor is 1 + c.x = 2, so x goes from 1 to 2 while y and z stay.
		EXPECT_TRUE((scaleX * Eigen::Vector4d(1, 1, 1, 1)).isApprox(Eigen::Vector4d(2, 1, 1, 1)));

		struct Case
		{
			Eigen::Vector3d a, b, c, d;
		};
		const Case cases[] = {
			{{1, 2, 3}, {10, 20, 30}, {0.1, -0.2, 0.3}, {0.05, -0.1, 0.2}},
			{{-5, 0, 7}, {-170, 80, 100}, {0, 0, 0}, {0.3, 0, 0}},
			{{0, 0, 0}, {0, 0, 0}, {-0.5, 1.5, 0.01}, {0, 0, 0}},
			// A mirroring: the z scale factor is negative (c.z < -1).
			{{0, 1, 0}, {5, -5, 5}, {0.2, 0.1, -2.5}, {0.1, 0.2, -0.3}},
		};
		for (const auto& k : cases)
		{
			const Eigen::Matrix4d m = Pose::affineToMat(k.a, k.b, k.c, k.d);
			Eigen::Vector3d a, b, c, d;
			// In the mirrored case c.z = -2.5 means a factor of -1.5. The same matrix could carry
			// its negative sign on another axis with a different rotation, so the comparisons
			// below also fix the sign to z.
			ASSERT_TRUE(Pose::matToAffine(m, a, b, c, d));
			// isApprox() is relative to the size of the vectors and leaves no margin when k.a is
			// zero, as in the third case; the absolute distance covers that.
			EXPECT_TRUE(a.isApprox(k.a) || (a - k.a).norm() < 1e-12);
			EXPECT_LT((b - k.b).norm(), 1e-9) << b.transpose();
			EXPECT_LT((c - k.c).norm(), 1e-12) << c.transpose();
			EXPECT_LT((d - k.d).norm(), 1e-12) << d.transpose();
			EXPECT_TRUE(Pose::affineToMat(a, b, c, d).isApprox(m, 1e-12));
		}
		// Radians on request.
		const Eigen::Matrix4d m = Pose::affineToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, std::numbers::pi / 2), Eigen::Vector3d::Zero(),
													Eigen::Vector3d::Zero(), true);
		EXPECT_TRUE(m.topLeftCorner(3, 3).isApprox(reference(0, 0, 90), 1e-14));

		// Only a gets a known value, to show that a refused matrix leaves the output as it was.
		Eigen::Vector3d a(9, 9, 9), b, c, d;
		EXPECT_FALSE(Pose::matToAffine(Eigen::Matrix4d::Zero(), a, b, c, d));
		EXPECT_EQ(a, Eigen::Vector3d(9, 9, 9));
	}

	TEST(Pose, DistributeMotionSpreadsTheCorrectionEvenly)
	{
		// Pure correction over identity steps: every step is the same quarter of X, turning 15 degrees.
		const Eigen::Matrix4d X = Pose::eulerToMat(Eigen::Vector3d(4, 0, -8), Eigen::Vector3d(0, 0, 60));
		const std::vector<Eigen::Matrix4d> identities(4, Eigen::Matrix4d::Identity());
		const auto D = Pose::distributeMotion2(identities, X);
		ASSERT_EQ(D.size(), 4u);
		for (const auto& step : D)
		{
			// The turn divides evenly, 60 / 4 = 15 degrees, but the translation is not X's divided
			// by four: each later step also rotates what the earlier ones have moved.
			EXPECT_TRUE(step.isApprox(D[0], 1e-12));
			EXPECT_TRUE(step.topLeftCorner(3, 3).isApprox(reference(0, 0, 15), 1e-12));
		}
		EXPECT_TRUE((D[0] * D[0] * D[0] * D[0]).isApprox(X, 1e-12));

		// General steps: cumulative products follow A[k]·…·A[0]·X^((k+1)/n), ending exactly at ∏A·X.
		std::vector<Eigen::Matrix4d> A;
		for (int k = 0; k < 3; ++k)
			A.push_back(Pose::eulerToMat(Eigen::Vector3d(k, 1, 2), Eigen::Vector3d(5 * k, -3, 7)));
		const auto E = Pose::distributeMotion2(A, X);
		ASSERT_EQ(E.size(), 3u);
		Eigen::Matrix4d product = Eigen::Matrix4d::Identity(), expected = Eigen::Matrix4d::Identity();
		for (size_t k = 0; k < 3; ++k)
		{
			// Later steps multiply from the left, giving E[2]·E[1]·E[0]. The order matters because
			// these motions do not commute.
			product = E[k] * product;
			expected = A[k] * expected;
		}
		EXPECT_TRUE(product.isApprox(expected * X, 1e-12));
		// Without steps there is nothing to carry X, so the result is empty even though X is not
		// the identity.
		EXPECT_TRUE(Pose::distributeMotion2({}, X).empty());
	}

	TEST(Pose, QuaternionAverageOfNearRotations)
	{
		const Eigen::Quaterniond centre(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
		// The offsets of ±0.05 rad about the three axes cancel in pairs, so the average must be
		// the centre.
		std::vector<Eigen::Quaterniond> qs;
		for (const Eigen::Vector3d axis : {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ()})
			for (double angle : {0.05, -0.05})
				qs.push_back(centre * Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis)));
		// The sign of a quaternion does not matter.
		qs[1].coeffs() *= -1;
		// Adding the components without regard to sign would let the negated entry pull the result
		// about 0.025 rad away from the centre, far beyond the tolerances below.
		const Eigen::Quaterniond average = Pose::computeQuaternionAverage(qs);
		// The average may come back as the negative of centre, which is the same rotation, hence
		// the absolute value.
		EXPECT_NEAR(std::abs(average.dot(centre)), 1.0, 1e-6);
		EXPECT_TRUE(average.toRotationMatrix().isApprox(centre.toRotationMatrix(), 1e-5));
		EXPECT_TRUE(Pose::computeQuaternionAverage({}).toRotationMatrix().isIdentity());
	}
}
