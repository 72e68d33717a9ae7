/*
 * Checks how a tracking sequence turns a time or a sample index into a pose. An integer argument
 * to matrix() picks a sample, a double is a time, so matrix(1) and matrix(1.0) can differ. The raw
 * pose is interpolated, then wrapped between registration and calibration.
 */
#include "host/lib/TrackingSequence.h"

#include "host/core/Log.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <numbers>

using namespace Ostrelan;

namespace
{
	Eigen::Matrix4d pose(double degreesAboutZ, const Eigen::Vector3d& t)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner(3, 3) = Eigen::AngleAxisd(degreesAboutZ * std::numbers::pi / 180, Eigen::Vector3d::UnitZ())
									  .toRotationMatrix();
		m.topRightCorner(3, 1) = t;
		return m;
	}
}

TEST(TrackingSequence, InterpolatesInTimeWithOffsetAndClamping)
{
	TrackingSequence s({pose(0, {0, 0, 0}), pose(90, {10, 0, 0}), pose(90, {10, 20, 0})}, {1.0, 3.0, 5.0});
	ASSERT_TRUE(s.hasTimestamps());
	EXPECT_EQ(s.size(), 3);
	// Halfway between the stamps 1.0 and 3.0: the rotation is 45 degrees and x is 5.
	EXPECT_TRUE(s.matrix(2.0).isApprox(pose(45, {5, 0, 0}), 1e-12));
	// Three quarters of the way from 3.0 to 5.0, so y = 0.75 * 20 = 15.
	EXPECT_TRUE(s.matrix(4.5).isApprox(pose(90, {10, 15, 0}), 1e-12));
	EXPECT_TRUE(s.matrix(-7.0).isApprox(pose(0, {0, 0, 0})));
	EXPECT_TRUE(s.matrix(99.0).isApprox(pose(90, {10, 20, 0})));
	// The offset delays the recording: time 3.0 with offset 1.0 reads the pose at 2.0.
	s.setTemporalOffset(1.0);
	EXPECT_TRUE(s.matrix(3.0).isApprox(pose(45, {5, 0, 0}), 1e-12));
	// Samples are looked up directly (and clamped).
	EXPECT_TRUE(s.matrix(1).isApprox(pose(90, {10, 0, 0})));
	EXPECT_TRUE(s.matrix(17).isApprox(pose(90, {10, 20, 0})));
	EXPECT_TRUE(s.matrix(-1).isApprox(pose(0, {0, 0, 0})));

	// A copy is independent.
	TrackingSequence copy(s);
	copy.setTemporalOffset(0.0);
	EXPECT_EQ(s.temporalOffset(), 1.0);
}

TEST(TrackingSequence, ComposesRegistrationRawPoseAndCalibration)
{
	TrackingSequence s({pose(30, {1, 2, 3}), pose(60, {4, 5, 6})});
	EXPECT_FALSE(s.hasTimestamps());
	const Eigen::Matrix4d calibration = pose(10, {0, 0, 7});
	const Eigen::Matrix4d registration = pose(-20, {100, 0, 0});
	s.setCalibration(calibration);
	s.setRegistration(registration);
	// The order matters: calibration applies to a point first, then the raw pose, then the
	// registration.
	EXPECT_TRUE(s.matrix(1).isApprox(registration * pose(60, {4, 5, 6}) * calibration, 1e-12));
	// Without time stamps the time is the fractional sample index.
	EXPECT_TRUE(s.matrix(0.5).isApprox(registration * pose(45, {2.5, 3.5, 4.5}) * calibration, 1e-12));
}

TEST(TrackingSequence, LostSamplesAreNotBlendedAndBadTimestampsAreRefused)
{
	// The zero matrix stands for a lost sample. Next to it the nearer sample is returned
	// unblended, and element (3, 3) tells which: 1 for a pose at 0.4, 0 for the lost one at 0.6.
	TrackingSequence s({pose(0, {0, 0, 0}), Eigen::Matrix4d::Zero(), pose(0, {2, 0, 0})}, {0.0, 1.0, 2.0});
	EXPECT_EQ(s.matrix(0.4)(3, 3), 1.0);
	EXPECT_EQ(s.matrix(0.6)(3, 3), 0.0);

	LogRecorder rec(0);
	// Falling time stamps are refused here, a count that differs from the number of poses in the
	// next call. Both leave the three old samples in place and log one record each.
	EXPECT_FALSE(s.setSamples({pose(0, {0, 0, 0}), pose(0, {1, 0, 0})}, {2.0, 1.0}));
	EXPECT_FALSE(s.setSamples({pose(0, {0, 0, 0})}, {1.0, 2.0}));
	EXPECT_EQ(s.size(), 3);
	EXPECT_EQ(rec.count("TrackingSequence"), 2u);
	// The last stamp is 2.0, so 1.5 would break the order while 2.5 can be appended.
	EXPECT_FALSE(s.add(pose(0, {0, 0, 0}), 1.5));
	EXPECT_TRUE(s.add(pose(0, {0, 0, 0}), 2.5));
	EXPECT_EQ(s.size(), 4);

	TrackingSequence empty;
	EXPECT_TRUE(empty.matrix(0).isIdentity());
	EXPECT_TRUE(empty.matrix(1.0).isIdentity());
}
