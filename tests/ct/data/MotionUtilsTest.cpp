/*
 * Checks the motion curves and the rigid matrices built from them. The ramp and jitter functions
 * fill a table of six values per frame, one for each motion parameter, and computeMotion turns a
 * chosen parameter's curve into one matrix per frame. Parameters count from 1, so parameter p sits
 * in column p - 1.
 */
#include "ct/data/MotionUtils.h"

#include "host/core/Log.h"
#include "host/lib/Pose.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

using namespace Ostrelan;
using namespace Ostrelan::CT::Utils;

TEST(MotionUtils, RampFollowsTheSmoothstep)
{
	// Filled with 9 so that the zeros expected in the other five columns prove that the ramp
	// clears them.
	std::vector<double> table(60, 9.0);
	Motion::ramp(10, 1, {2, 5, 8}, {0, 10, 0}, table);
	// One third of the way from frame 2 to 5, 3t² - 2t³ gives 7/27, so frame 3 holds 2.59 of 10;
	// frame 4, at two thirds, holds 20/27 or 7.41.
	const double expected[10] = {0, 0, 0, 2.59, 7.41, 10, 7.41, 2.59, 0, 0};
	for (int k = 0; k < 10; ++k)
	{
		EXPECT_NEAR(table[size_t(6 * k)], expected[k], 0.005) << k;
		for (int j = 1; j < 6; ++j)
			EXPECT_EQ(table[size_t(6 * k + j)], 0.0);
	}
	// Three equal positions make a step: 1 before frame 3 and 4 from there on. The middle value 2
	// never appears.
	Motion::ramp(10, 2, {3, 3, 3}, {1, 2, 4}, table);
	for (int k = 0; k < 10; ++k)
		EXPECT_EQ(table[size_t(6 * k + 1)], k < 3 ? 1.0 : 4.0) << k;
	// Two frames need 12 entries, but the table has 6.
	std::vector<double> tooSmall(6);
	EXPECT_THROW(Motion::ramp(2, 1, {0, 1, 2}, {0, 1, 2}, tooSmall), std::out_of_range);
}

TEST(MotionUtils, ComputeMotionValidatesAndBuildsMatrices)
{
	struct Case
	{
		int par;
		Eigen::Vector3i pos;
		const char* second;
	};
	const Case invalid[] = {
		{7, {0, 1, 2}, nullptr},
		{-1, {0, 1, 2}, nullptr},
		{1, {0, 0, 11}, "cannot be larger than the number of frames"},
		{1, {5, 3, 8}, "should be consecutive or equal"},
	};
	for (const Case& c : invalid)
	{
		// The two zero matrices and the 42 are markers: a rejected call must neither resize nor
		// overwrite its outputs.
		std::vector<Eigen::Matrix4d> out(2, Eigen::Matrix4d::Zero());
		std::vector<double> values{42.0};
		LogRecorder rec(0);
		Motion::computeMotion(out, Eigen::Matrix4d::Identity(), 10, c.par, c.pos, {0, 1, 0}, {0, 0, 0}, false, std::nullopt, &values);
		EXPECT_TRUE(rec.contains(4, "CT.Utils", "Motion parameters were not configured properly!")) << c.par;
		if (c.second)
		{
			EXPECT_TRUE(rec.contains(4, "CT.Utils", c.second));
		}
		EXPECT_EQ(out.size(), 2u);
		EXPECT_EQ(values, std::vector<double>{42.0});
	}

	std::vector<Eigen::Matrix4d> untouched(1, Eigen::Matrix4d::Zero());
	// A ramp whose values are all zero is no motion, and the output keeps its single zero matrix
	// instead of receiving ten identities.
	Motion::computeMotion(untouched, Eigen::Matrix4d::Identity(), 10, 1, {2, 5, 8}, {0, 0, 0}, {0, 0, 0}, false, std::nullopt, nullptr);
	EXPECT_EQ(untouched.size(), 1u);
	EXPECT_EQ(untouched[0], Eigen::Matrix4d::Zero());

	// Rotation about a pivot in a reference frame: the pivot is a fixed point of M⁻¹ out[k] M.
	Eigen::Matrix4d M = Pose::eulerToMat(Eigen::Vector3d(5, -2, 7), Eigen::Vector3d(10, 20, 30));
	const Eigen::Vector3d pivot(3, 4, 5);
	std::vector<Eigen::Matrix4d> out;
	std::vector<double> values;
	Motion::computeMotion(out, M, 10, 6, {2, 5, 8}, {0, 15, 0}, pivot, false, std::nullopt, &values);
	ASSERT_EQ(out.size(), 10u);
	ASSERT_EQ(values.size(), 10u);
	EXPECT_DOUBLE_EQ(values[5], 15.0);
	for (int k = 0; k < 10; ++k)
	{
		// Undoes the change of frame, out = M * local * M⁻¹, to leave the plain rotation about the
		// pivot.
		const Eigen::Matrix4d local = M.inverse() * out[size_t(k)] * M;
		EXPECT_TRUE((local * pivot.homogeneous()).head<3>().isApprox(pivot, 1e-9)) << k;
		const Eigen::Matrix3d expected = Pose::eulerToMat(Eigen::Vector3d(0, 0, values[size_t(k)]));
		EXPECT_TRUE((local.block<3, 3>(0, 0).isApprox(expected, 1e-12))) << k;
	}
}

TEST(MotionUtils, JitterIsReproducibleAndDrawsOncePerFrame)
{
	std::vector<Eigen::Matrix4d> first, second, none;
	Motion::computeMotion(first, Eigen::Matrix4d::Identity(), 40, 2, {0, 0, 0}, {60, 1, 3}, {0, 0, 0}, true, 17u, nullptr);
	Motion::computeMotion(second, Eigen::Matrix4d::Identity(), 40, 2, {0, 0, 0}, {60, 1, 3}, {0, 0, 0}, true, 17u, nullptr);
	ASSERT_EQ(first.size(), 40u);
	EXPECT_EQ(first, second);
	int jumps = 0;
	for (const Eigen::Matrix4d& m : first)
	{
		const double ty = m(1, 3);
		// Exact zero marks a frame without a jump, since jumps measure at least 1.
		if (ty != 0.0)
		{
			++jumps;
			EXPECT_GE(std::abs(ty), 1.0);
			EXPECT_LE(std::abs(ty), 3.0);
		}
	}
	EXPECT_GT(jumps, 0);
	// Zero probability: every frame keeps the identity.
	Motion::computeMotion(none, Eigen::Matrix4d::Identity(), 5, 2, {0, 0, 0}, {0, 1, 2}, {0, 0, 0}, true, 3u, nullptr);
	// Unlike the all-zero ramp, jitter without jumps still fills the output.
	ASSERT_EQ(none.size(), 5u);
	for (const Eigen::Matrix4d& m : none)
		EXPECT_EQ(m, Eigen::Matrix4d::Identity());

	// One draw per frame: the same draw decides whether, how far and which way a frame jumps.
	std::vector<double> table(6 * 40);
	Motion::jitter(40, 2, {100, 1, 3}, 17u, table);
	for (int k = 0; k < 40; ++k)
	{
		const double v = table[size_t(6 * k + 1)];
		// Recovers the draw from the size, |v| = 1 + 2u: 2.5 gives u = 0.75 and must be positive,
		// while 1.5 gives 0.25 and must be negative.
		const double u = (std::abs(v) - 1.0) / 2.0;
		EXPECT_EQ(v > 0, u > 0.5) << k;
	}
}
