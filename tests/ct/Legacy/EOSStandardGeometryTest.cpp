/*
 * Pins the two-frame geometry that standardGeometry derives from a size and a spacing. The first
 * test reads its plain fields, the second its iso matrix, and the third rebuilds modelMatrix by
 * hand from the same angles, offsets and iso matrix, so a changed offset or angle shows up in more
 * than one test.
 */
#include "ct/Legacy/EOSStandardGeometry.h"
#include "host/lib/Pose.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

TEST(EOSStandardGeometry, FixedConstants)
{
	const ConeBeamGeometry g = SpecificProjectionGeometries::EOS::standardGeometry(2000, 0.2);
	EXPECT_TRUE(g.m_useFanBeam);
	EXPECT_EQ(g.m_pars[0], 1300.0);
	EXPECT_EQ(g.m_pars[1], 952.5);
	// The product of the two arguments: 2000 · 0.2 = 400.
	EXPECT_DOUBLE_EQ(g.m_pars[3], 400.0);
	EXPECT_EQ(g.m_pars[2], 448.056);
	EXPECT_EQ(g.m_angles, (std::vector<double>{0.0, -90.0}));
	ASSERT_EQ(g.m_offsets.size(), 2u);
	EXPECT_EQ(g.m_offsets[0], Eigen::Vector3d(0, -34.5, 0));
	EXPECT_EQ(g.m_offsets[1], Eigen::Vector3d(-34.5, 0, 0));
	EXPECT_TRUE(g.m_projMatrices.empty());
	EXPECT_TRUE(g.m_useMatrices);
	for (int i : {4, 5, 6, 7, 8, 15, 16})
		EXPECT_EQ(g.m_pars[size_t(i)], 0.0) << i;
	EXPECT_EQ(g.m_isoMatRotCtr, Eigen::Vector3d::Zero());

	// A first argument of 0 gives 0 · 0.2 = 0; no default steps in.
	EXPECT_EQ(SpecificProjectionGeometries::EOS::standardGeometry(0, 0.2).m_pars[3], 0.0);
}

TEST(EOSStandardGeometry, HalfTurnAboutZ)
{
	const ConeBeamGeometry g = SpecificProjectionGeometries::EOS::standardGeometry(1000, 0.25);
	Eigen::Matrix4d halfTurn = Eigen::Matrix4d::Identity();
	halfTurn(0, 0) = halfTurn(1, 1) = -1;
	EXPECT_TRUE(g.isoMatrix().isApprox(halfTurn, 1e-12));
	EXPECT_TRUE(g.isoMatrix().isApprox(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 180)), 1e-12));
}

TEST(EOSStandardGeometry, TwoOrthogonalViews)
{
	const ConeBeamGeometry g = SpecificProjectionGeometries::EOS::standardGeometry(1000, 0.25);
	// Frame 1 sees the world turned by −90° about the vertical axis relative to frame 0, each frame after
	// its own offset.
	auto view = [&](int frame, const Eigen::Vector3d& offset, double angle)
	{
		// Without angles and offsets, modelMatrix on this copy gives the pose before either is
		// applied.
		ConeBeamGeometry plain = g;
		plain.m_angles.clear();
		plain.m_offsets.clear();
		Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
		turn.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle * std::numbers::pi / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
		shift.block<3, 1>(0, 3) = offset;
		// Applied right to left: into the iso frame, the frame's offset, then the turn, and back.
		// Swapping turn and shift would move frame 1 along another axis.
		return Eigen::Matrix4d(plain.modelMatrix(frame, 1) * g.isoMatrix().inverse() * turn * shift * g.isoMatrix());
	};
	EXPECT_TRUE(g.modelMatrix(0, 2).isApprox(view(0, {0, -34.5, 0}, 0), 1e-12));
	EXPECT_TRUE(g.modelMatrix(1, 2).isApprox(view(1, {-34.5, 0, 0}, -90), 1e-12));
	// A third frame falls back to the parametric angle (range 0) without offset.
	EXPECT_TRUE(g.modelMatrix(2, 3).isApprox(view(2, {0, 0, 0}, 0), 1e-12));
}
