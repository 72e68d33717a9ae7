#include "ct/Legacy/ConeBeamGeometry.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace ConeBeamGeometryMatricesTest
{
	namespace
	{
		double rad(double deg) { return deg * std::numbers::pi / 180.0; }

		enum
		{
			SDD = 0,
			SPD = 1,
			SizeX = 2,
			SizeY = 3,
			OffsetX = 4,
			Rotation = 5,
			ShearX = 6,
			ShearY = 7,
			ReconSize = 8,
			ReconOffsetX = 9,
			ReconRotX = 12,
			AngleStart = 14,
			AngleRange = 15,
			Tilt = 16
		};

		Eigen::Vector3d ndc(const Eigen::Matrix4d& M, const Eigen::Vector3d& x)
		{
			const Eigen::Vector4d c = M * x.homogeneous();
			return c.head<3>() / c.w();
		}

		Eigen::Matrix4d rotZ(double deg)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 3>(0, 0) = Eigen::AngleAxisd(rad(deg), Eigen::Vector3d::UnitZ()).toRotationMatrix();
			return m;
		}

		Eigen::Matrix4d translation(const Eigen::Vector3d& t)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 1>(0, 3) = t;
			return m;
		}

		ConeBeamGeometry device(double sdd, double spd, double sizeX, double sizeY)
		{
			ConeBeamGeometry g;
			g.m_pars[SDD] = sdd;
			g.m_pars[SPD] = spd;
			g.m_pars[SizeX] = sizeX;
			g.m_pars[SizeY] = sizeY;
			return g;
		}
	}

	TEST(ConeBeamGeometryMatrices, BaseGeometryLooksAlongTheWorldY)
	{
		const ConeBeamGeometry g = device(1000, 750, 400, 300);
		const Eigen::Matrix4d M = g.modelMatrix(0, 10);
		// (x, y, z) -> (−x, z, y): the rotation axis z becomes the eye's up direction.
		EXPECT_TRUE((M * Eigen::Vector4d(1, 2, 3, 1)).isApprox(Eigen::Vector4d(-1, 3, 2, 1), 1e-12));
		const Eigen::Matrix4d P = g.matrix(0, 10);
		EXPECT_NEAR(ndc(P, Eigen::Vector3d::Zero()).head<2>().norm(), 0.0, 1e-12);
		// The world point (0, 750, 0) is the source: it maps to the eye (clip w = 0).
		EXPECT_NEAR((P * Eigen::Vector4d(0, 750, 0, 1)).w(), 0.0, 1e-9);
	}

	struct OffsetCase
	{
		double sdd, spd, sizeX, sizeY, offsetX, shearX, shearY, tilt;
	};

	class ConeBeamGeometryIsoCentre : public ::testing::TestWithParam<OffsetCase>
	{
	};

	TEST_P(ConeBeamGeometryIsoCentre, ProjectsToTheDetectorCentrePlusTheOffsets)
	{
		const OffsetCase c = GetParam();
		ConeBeamGeometry g = device(c.sdd, c.spd, c.sizeX, c.sizeY);
		g.m_pars[OffsetX] = c.offsetX;
		g.m_pars[ShearX] = c.shearX;
		g.m_pars[ShearY] = c.shearY;
		g.m_pars[Tilt] = c.tilt;
		g.m_pars[AngleRange] = 360;
		for (int frame : {0, 3, 7})
		{
			// The iso-centre sits offsetX to the side of the principal ray, magnified by sdd/spd on the
			// detector, whose centre is shifted by the shears; the tilt moves iso-centre and detector alike.
			const Eigen::Vector3d p = ndc(g.matrix(frame, 8), Eigen::Vector3d::Zero());
			EXPECT_NEAR(p.x(), (c.offsetX * c.sdd / c.spd - c.shearX) / (c.sizeX / 2), 1e-9) << frame;
			EXPECT_NEAR(p.y(), -c.shearY / (c.sizeY / 2), 1e-9) << frame;
		}
		// Magnification: 10 mm along the rotation axis span 10 · sdd/spd mm on the detector.
		const Eigen::Matrix4d P = g.matrix(0, 8);
		const double dy = (ndc(P, Eigen::Vector3d(0, 0, 10)) - ndc(P, Eigen::Vector3d::Zero())).y() * c.sizeY / 2;
		EXPECT_NEAR(dy, 10.0 * c.sdd / c.spd, 1e-9);
		// The principal point of the pixel projection matches perpSourceProjectionToDetector.
		const int W = 200, H = 100;
		Eigen::Matrix3d K, R;
		Eigen::Vector3d t;
		ASSERT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(
			ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(P, W, H), K, R, t, true));
		const Eigen::Vector2d pp = g.perpSourceProjectionToDetector();
		EXPECT_NEAR(pp.x(), (K(0, 2) + 0.5) / W, 1e-9);
		EXPECT_NEAR(pp.y(), 1.0 - (K(1, 2) + 0.5) / H, 1e-9);
		EXPECT_NEAR(K(0, 0) * c.sizeX / W, c.sdd, 1e-6);
	}

	INSTANTIATE_TEST_SUITE_P(Table, ConeBeamGeometryIsoCentre,
							 ::testing::Values(OffsetCase{1000, 750, 400, 300, 0, 0, 0, 0},
											   OffsetCase{1200, 600, 300, 300, 25, 0, 0, 0},
											   OffsetCase{1000, 800, 400, 200, 0, 12, -7, 0},
											   OffsetCase{1100, 700, 350, 250, -15, 4, 3, 2.5},
											   OffsetCase{900, 500, 250, 250, 10, -3, 0, -4}));

	TEST(ConeBeamGeometryMatrices, NinetyDegreeStepRotatesTheProjection)
	{
		ConeBeamGeometry g = device(1000, 750, 400, 300);
		g.m_pars[AngleRange] = 90;
		// Frame 1 of 2 sees the world turned by 90° about the axis.
		EXPECT_TRUE(g.matrix(1, 2).isApprox(g.matrix(0, 2) * rotZ(90), 1e-12));
		// A point on the world y axis is on the principal ray in frame 0 and at the side in frame 1.
		const Eigen::Vector3d a(0, 50, 0);
		EXPECT_NEAR(ndc(g.matrix(0, 2), a).x(), 0.0, 1e-12);
		EXPECT_NEAR(ndc(g.matrix(1, 2), a).x(), 50.0 * 1000 / 750 / 200, 1e-12);
		// A point on the world x axis goes the opposite way.
		EXPECT_NEAR(ndc(g.matrix(0, 2), Eigen::Vector3d(50, 0, 0)).x(), -50.0 * 1000 / 750 / 200, 1e-12);
	}

	TEST(ConeBeamGeometryMatrices, DepthRangeFromTheReconstructionCube)
	{
		ConeBeamGeometry g = device(1000, 750, 400, 300);
		// World (0, y, 0) lies on the principal ray at depth 750 − y.
		auto depthNdc = [&](double depth) { return ndc(g.matrix(0, 1), Eigen::Vector3d(0, 750 - depth, 0)).z(); };
		EXPECT_NEAR(depthNdc(750 - std::sqrt(3.0) * 250 * 0.5), -1.0, 1e-9);
		EXPECT_NEAR(depthNdc(1000), 1.0, 1e-9);
		g.m_pars[ReconSize] = 200;
		EXPECT_NEAR(depthNdc(750 - std::sqrt(3.0) * 100), -1.0, 1e-9);
	}

	TEST(ConeBeamGeometryMatrices, FrameAnglesFromListOrRange)
	{
		ConeBeamGeometry byRange = device(1000, 750, 400, 300);
		byRange.m_pars[AngleRange] = 200;
		ConeBeamGeometry byList = byRange;
		byList.m_angles = {0, 50, 100, 150, 200};
		for (int f = 0; f < 5; ++f)
			EXPECT_TRUE(byList.matrix(f, 5).isApprox(byRange.matrix(f, 5), 1e-12)) << f;
		EXPECT_TRUE(byRange.matrix(2, 5).isApprox(byRange.matrix(0, 5) * rotZ(100), 1e-12));

		// A short list: frames beyond it fall back to f · range / (n − 1).
		ConeBeamGeometry shortList = byRange;
		shortList.m_angles = {10, 20, 30};
		EXPECT_TRUE(shortList.matrix(1, 5).isApprox(byRange.matrix(0, 5) * rotZ(20), 1e-12));
		EXPECT_TRUE(shortList.matrix(4, 5).isApprox(byRange.matrix(4, 5), 1e-12));

		// One frame: angle 0 for every frame.
		EXPECT_TRUE(byRange.matrix(3, 1).isApprox(byRange.matrix(0, 1), 1e-12));

		// Per-frame offsets translate the world before the frame's rotation.
		ConeBeamGeometry shifted = byRange;
		shifted.m_offsets = {Eigen::Vector3d(5, -3, 2)};
		EXPECT_TRUE(shifted.matrix(0, 5).isApprox(byRange.matrix(0, 5) * translation(Eigen::Vector3d(5, -3, 2)), 1e-12));
		EXPECT_TRUE(shifted.matrix(1, 5).isApprox(byRange.matrix(1, 5), 1e-12));
	}

	TEST(ConeBeamGeometryMatrices, FrameRecordsGiveTheVerticalDetectorPosition)
	{
		ConeBeamGeometry g = device(1000, 500, 400, 300);
		g.m_pars[ShearY] = 2;
		g.m_pars[Tilt] = 3;
		g.m_frameRecords.assign(18, 0.0);
		g.m_frameRecords[5] = 40;
		g.m_frameRecords[14] = -20;
		// The iso-centre rises with entry 5 for every frame; the detector follows its own frame's entry.
		const double tiltShift = std::tan(rad(3)) * 1000;
		const double expected[3] = {40 - 2 - 40, 40 - 2 - (-20), 40 - 2 - tiltShift};
		for (int f = 0; f < 3; ++f)
			EXPECT_NEAR(ndc(g.matrix(f, 3), Eigen::Vector3d::Zero()).y(), expected[f] / 150, 1e-9) << f;
	}

	TEST(ConeBeamGeometryMatrices, NormalizedImageMatrixFlipsTheSecondRow)
	{
		ConeBeamGeometry g = device(1000, 750, 400, 300);
		g.m_pars[ShearX] = 3;
		g.m_pars[AngleRange] = 30;
		const Eigen::Matrix4d m = g.matrix(1, 4);
		Eigen::Matrix4d expected = m;
		expected.row(1) = -m.row(1);
		EXPECT_EQ(g.matrixWorldToNormalizedImage(1, 4), expected);
	}

	TEST(ConeBeamGeometryMatrices, IsoMatrixPlacesTheVolume)
	{
		ConeBeamGeometry g;
		EXPECT_TRUE(g.isoMatrix().isApprox(Eigen::Matrix4d::Identity(), 1e-15));

		// Translation before rotation: offset (1, 0, 0) turned by 90° about z ends at (0, 1, 0).
		g.m_pars[ReconOffsetX] = 1;
		g.m_pars[AngleStart] = 90;
		EXPECT_TRUE((g.isoMatrix() * Eigen::Vector4d(0, 0, 0, 1)).isApprox(Eigen::Vector4d(0, 1, 0, 1), 1e-12));
		EXPECT_TRUE((g.isoMatrix().block<3, 3>(0, 0).isApprox(rotZ(90).block<3, 3>(0, 0), 1e-12)));

		// The rotation centre counts only above 1e-12.
		const Eigen::Matrix4d plain = g.isoMatrix();
		g.m_isoMatRotCtr = Eigen::Vector3d(1e-13, 0, 0);
		EXPECT_EQ(g.isoMatrix(), plain);
		g.m_isoMatRotCtr = Eigen::Vector3d(10, 0, 0);
		EXPECT_TRUE(g.isoMatrix().isApprox(translation({10, 0, 0}) * plain * translation({-10, 0, 0}), 1e-12));

		// setIsoMatrix is its inverse, also with a rotation centre and general angles.
		g.m_isoMatRotCtr = Eigen::Vector3d(3, -4, 5);
		g.m_pars[ReconOffsetX] = 7;
		g.m_pars[10] = -2;
		g.m_pars[11] = 9;
		g.m_pars[ReconRotX] = 20;
		g.m_pars[13] = -35;
		g.m_pars[AngleStart] = 150;
		ConeBeamGeometry h;
		h.m_isoMatRotCtr = g.m_isoMatRotCtr;
		h.setIsoMatrix(g.isoMatrix());
		for (int i = 9; i <= 14; ++i)
			EXPECT_NEAR(h.m_pars[size_t(i)], g.m_pars[size_t(i)], 1e-9) << i;
		EXPECT_EQ(h.m_isoMatRotCtr, g.m_isoMatRotCtr);
		EXPECT_EQ(h.m_pars[0], 0.0);
	}

	TEST(ConeBeamGeometryMatrices, DetectorAndVolumeConversionsAreInverse)
	{
		ConeBeamGeometry g = device(1000, 750, 400, 300);
		g.m_pars[AngleRange] = 180;
		g.m_pars[ReconOffsetX] = 4;
		g.m_pars[AngleStart] = 30;
		Eigen::Matrix4d X = rotZ(12) * translation({1, 2, 3});
		const Eigen::Matrix4d D = g.isoToRelativeDetector(3, 7, X);
		EXPECT_TRUE(g.relativeDetectorToIso(3, 7, D).isApprox(X, 1e-12));
		// A volume translation along the rotation axis is an upward move in eye coordinates (frame 0).
		const Eigen::Matrix4d up = g.isoToRelativeDetector(0, 7, translation({0, 0, 5}));
		EXPECT_TRUE((up.block<3, 1>(0, 3).isApprox(Eigen::Vector3d(0, 5, 0), 1e-12)));
	}

	TEST(ConeBeamGeometryMatrices, PrincipalPoint)
	{
		ConeBeamGeometry g = device(1000, 750, 400, 4000);
		EXPECT_TRUE(g.perpSourceProjectionToDetector().isApprox(Eigen::Vector2d(0.5, 0.5)));
		g.m_pars[ShearX] = 40;
		g.m_pars[Tilt] = 45;
		EXPECT_NEAR(g.perpSourceProjectionToDetector().x(), 0.4, 1e-12);
		EXPECT_NEAR(g.perpSourceProjectionToDetector().y(), 0.25, 1e-12);
	}

	TEST(ConeBeamGeometryMatrices, RedundantFrameInTheThreeSweepLayout)
	{
		ConeBeamGeometry g = device(1000, 750, 400, 300);
		g.m_angles.assign(1000, 300.0);
		g.m_angles[10] = 5;
		g.m_angles[900] = 185.3 + 360;  // compared modulo 360
		g.m_angles[901] = 184.9;
		g.m_angles[902] = 184.9;        // equal distance: the first one wins
		EXPECT_EQ(g.redundantFrame(10), 901);

		g.m_angles[100] = 20;           // f > 70: second sweep, opposite angle
		g.m_angles[400] = 200.5;
		EXPECT_EQ(g.redundantFrame(100), 400);

		g.m_angles[140] = 60;           // 130 ≤ f < 156: its own angle in the second sweep
		g.m_angles[500] = 60.2;
		EXPECT_EQ(g.redundantFrame(140), 500);

		const double fan = std::atan(400.0 / 1000.0) * 180 / std::numbers::pi;
		g.m_angles[200] = 10;           // second sweep beyond 180: angle plus fan angle, from index 211 on
		g.m_angles[205] = 10 + fan;
		EXPECT_EQ(g.redundantFrame(200), -1);
		g.m_angles[950] = 10 + fan + 0.5;
		EXPECT_EQ(g.redundantFrame(200), 950);
		g.m_angles[211] = 10 + fan + 0.25;
		EXPECT_EQ(g.redundantFrame(200), 211);

		g.m_angles[30] = 100;           // nothing within 1°
		EXPECT_EQ(g.redundantFrame(30), -1);
		EXPECT_EQ(g.redundantFrame(1000), -1);
		EXPECT_EQ(g.redundantFrame(-1), -1);
	}

	TEST(ConeBeamGeometryMatrices, FrameMotionAndPerFrameIsoMatrices)
	{
		ConeBeamGeometry g = device(1000, 750, 400, 300);
		g.m_pars[AngleRange] = 90;
		const Eigen::Matrix4d base = g.modelMatrix(1, 3);
		const Eigen::Matrix4d det = translation({1, 0, 0});
		const Eigen::Matrix4d patient = rotZ(5);
		const Eigen::Matrix4d extra = translation({0, 0, 2});
		g.m_framePars.setDetMatrix(1, det);
		g.m_framePars.setIsoMatrix(1, patient);
		g.m_frameIsoMatrices = {Eigen::Matrix4d::Identity(), extra};
		EXPECT_TRUE(g.modelMatrix(1, 3).isApprox(det * base * patient * extra, 1e-12));
		g.m_useFrameMotion = false;
		EXPECT_TRUE(g.modelMatrix(1, 3).isApprox(base * extra, 1e-12));
		// Frame 2 has neither an iso matrix of its own nor motion.
		ConeBeamGeometry still = device(1000, 750, 400, 300);
		still.m_pars[AngleRange] = 90;
		EXPECT_TRUE(g.modelMatrix(2, 3).isApprox(still.modelMatrix(2, 3), 1e-12));
	}

	TEST(ConeBeamGeometryMatrices, StoredMatricesReplaceTheParametricOnes)
	{
		ConeBeamGeometry g = device(1000, 750, 400, 300);
		const Eigen::Matrix4d parametric = g.matrix(0, 2);
		const Eigen::Matrix4d Q = Eigen::Matrix4d::Identity() * 2.0;
		const Eigen::Matrix4d V = translation({0, 0, -500});
		g.m_projMatrices = {Q};
		g.m_modelViewMatrices = {V};
		EXPECT_EQ(g.matrix(0, 2), Q * V);
		EXPECT_TRUE(g.matrix(1, 2).isApprox(device(1000, 750, 400, 300).matrix(1, 2)));
		g.m_useMatrices = false;
		EXPECT_TRUE(g.matrix(0, 2).isApprox(parametric, 1e-12));
	}

	TEST(ConeBeamGeometryMatrices, MatricesToMotionTurnsStoredModelViewsIntoPatientMotion)
	{
		ConeBeamGeometry g = device(1000, 750, 400, 300);
		g.m_pars[ShearX] = 4;
		g.m_pars[ShearY] = -6;
		g.m_pars[AngleRange] = 120;
		g.m_framePars.setIsoMatrix(9, rotZ(1));

		// Without stored model-views the keys are cleared and m_useMatrices stays.
		g.matricesToMotion();
		EXPECT_EQ(g.m_framePars.isoMatrixCount(), 0);
		EXPECT_TRUE(g.m_useMatrices);

		// Stored eye transforms of a moving patient: S · (parametric base) · X_i.
		const int K = 3;
		const Eigen::Matrix4d S = translation({4.0 / 2, -6.0 / 2, -750});
		std::vector<Eigen::Matrix4d> motion = {rotZ(2) * translation({1, 0, 0}), translation({0, 3, 0}), rotZ(-4)};
		ConeBeamGeometry reference = g;
		for (int i = 0; i < K; ++i)
			g.m_modelViewMatrices.push_back(S * reference.modelMatrix(i, K) * motion[size_t(i)]);
		g.m_useFrameMotion = false;
		g.matricesToMotion();
		EXPECT_FALSE(g.m_useMatrices);
		ASSERT_EQ(g.m_framePars.isoMatrixCount(), K);
		for (int i = 0; i < K; ++i)
			EXPECT_TRUE(g.m_framePars.isoMat(i).isApprox(motion[size_t(i)], 1e-9)) << i;

		// With the motion in force, the parametric matrices carry the patient motion of each frame.
		g.m_useFrameMotion = true;
		reference.m_frameIsoMatrices = motion;
		for (int i = 0; i < K; ++i)
			EXPECT_TRUE(g.matrix(i, K).isApprox(reference.matrix(i, K), 1e-9)) << i;
	}
}
