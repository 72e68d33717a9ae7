/*
 * Checks the conversion between a device description of a circular scan and its projection
 * matrices, in both directions. The forward tests compare single matrices with values worked out
 * from the geometry. The recovery tests send a known run forward, estimate the parameters from the
 * matrices alone and compare them with the start values, for the pixel form and the OpenGL form.
 * The refusal test shows that unusable input returns false and leaves the estimate as it was.
 */
#include "ct/Legacy/Vision.h"
#include "host/core/Log.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;

namespace VisionDeviceParametersTest
{
	namespace
	{
		double rad(double deg) { return deg * std::numbers::pi / 180.0; }

		// Normalised device coordinates of a world point under projection · model-view.
		Eigen::Vector3d ndc(const Eigen::Matrix4d& P, const Eigen::Matrix4d& MV, const Eigen::Vector3d& x)
		{
			// The division by w turns clip coordinates into device coordinates, in which the
			// detector edges lie at −1 and 1.
			const Eigen::Vector4d c = P * MV * x.homogeneous();
			return c.head<3>() / c.w();
		}

		// The distances give a magnification of 1200 / 800 = 1.5 at the iso-centre. The 36 frames
		// span 200° with both ends included, so one step is 200 / 35, about 5.71°.
		Vision::DeviceParameters baseRun()
		{
			Vision::DeviceParameters d;
			d.sourceDetDistance = 1200.0;
			d.sourcePatDistance = 800.0;
			d.detSizeX = 400.0;
			d.detSizeY = 300.0;
			d.angleRange = 200.0;
			d.numFrames = 36;
			return d;
		}
	}

	TEST(VisionDeviceParameters, RecordStartsAtZero)
	{
		const Vision::DeviceParameters d;
		EXPECT_EQ(d.numFrames, 0);
		for (double v : {d.sourcePatDistance, d.sourceDetDistance, d.angleTilt, d.angleRange, d.detSizeX, d.detSizeY,
						 d.detOffsetX, d.detRotation, d.detShearX, d.detShearY, d.reconSize, d.angleStart, d.reconOffsetX,
						 d.reconOffsetY, d.reconOffsetZ, d.reconRotX, d.reconRotY})
			EXPECT_EQ(v, 0.0);
	}

	TEST(VisionDeviceParameters, ForwardMatricesFollowTheDeviceGeometry)
	{
		Vision::DeviceParameters d = baseRun();
		Eigen::Matrix4d P, MV;

		// Symmetric frustum without shears and tilt; depth range centred on the iso-centre with half-width
		// √3/2 · sdd/4 when reconSize is 0.
		Vision::computeDeviceOpenGLMatrices(0, d, P, MV);
		EXPECT_NEAR(P(0, 2), 0.0, 1e-12);
		EXPECT_NEAR(P(1, 2), 0.0, 1e-12);
		// Solves the OpenGL depth terms P(2,2) = −(f + n) / (f − n) and P(2,3) = −2fn / (f − n)
		// for the near and far distances. Here they are about 540.2 and 1059.8.
		const double n = P(2, 3) / (P(2, 2) - 1.0), f = P(2, 3) / (P(2, 2) + 1.0);
		EXPECT_NEAR(n, 800.0 - std::sqrt(3.0) / 2.0 * 300.0, 1e-9);
		EXPECT_NEAR(f, 800.0 + std::sqrt(3.0) / 2.0 * 300.0, 1e-9);
		// The iso-centre lies on the principal ray at depth spd: the detector centre.
		EXPECT_NEAR((MV * Eigen::Vector4d(0, 0, 0, 1)).z(), -800.0, 1e-9);
		EXPECT_NEAR(ndc(P, MV, Eigen::Vector3d::Zero()).head<2>().norm(), 0.0, 1e-12);
		// A point on the rotation axis 10 mm up appears magnified by sdd/spd on the detector.
		EXPECT_NEAR(ndc(P, MV, Eigen::Vector3d(0, 0, 10)).y(), 10.0 * 1200.0 / 800.0 / 150.0, 1e-12);

		// Frame 9 of 36 over 200° is turned by 9 · 200/35 degrees about the axis.
		Eigen::Matrix4d P9, MV9;
		Vision::computeDeviceOpenGLMatrices(9, d, P9, MV9);
		Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
		turn.block<3, 3>(0, 0) = Eigen::AngleAxisd(rad(9 * 200.0 / 35.0), Eigen::Vector3d::UnitZ()).toRotationMatrix();
		// The turn stands to the right of MV, so it acts on the object before the view is applied.
		// For frame 9 it is about 51.4°.
		EXPECT_TRUE(MV9.isApprox(MV * turn, 1e-12));

		// One frame (or none): every frame has angle 0.
		d.numFrames = 1;
		// With one frame the divisor numFrames − 1 would be 0. Frame index 7 shows that the angle
		// stays 0 whatever the index.
		Vision::computeDeviceOpenGLMatrices(7, d, P9, MV9);
		EXPECT_TRUE(MV9.isApprox(MV, 1e-12));

		// A lateral detector offset shifts the iso-centre's image by offset · sdd/spd.
		d = baseRun();
		d.detOffsetX = 20.0;
		Vision::computeDeviceOpenGLMatrices(0, d, P, MV);
		// 20 · 1.5 = 30 mm on the detector, divided by the half width of 200 mm, gives 0.15.
		EXPECT_NEAR(ndc(P, MV, Eigen::Vector3d::Zero()).x(), 20.0 * 1200.0 / 800.0 / 200.0, 1e-12);

		// The pixel form is the OpenGL form seen through the image viewport.
		Vision::Matrix3x4d cv;
		Vision::computeDeviceProjectionMatrices(0, d, 400, 300, cv);
		const Eigen::Vector3d px = cv * Eigen::Vector4d(0, 0, 0, 1);
		// Pixel centres have whole-number coordinates, so the middle of 400 pixels is 199.5. A
		// pixel is 1 mm wide here, which puts the shifted image at 229.5.
		EXPECT_NEAR(px.x() / px.z(), (400 - 1) / 2.0 + 20.0 * 1.5, 1e-9);
		EXPECT_NEAR(px.y() / px.z(), (300 - 1) / 2.0, 1e-9);
	}

	struct RunCase
	{
		// The offset and shears are lengths on the detector; rotation, tilt and range are in
		// degrees. A negative range turns the other way.
		double offsetX, rotation, shearX, shearY, tilt, range;
	};

	class VisionRecovery : public ::testing::TestWithParam<RunCase>
	{
	};

	TEST_P(VisionRecovery, ForwardThenBackwardRecoversTheRun)
	{
		const RunCase c = GetParam();
		Vision::DeviceParameters truth = baseRun();
		truth.detOffsetX = c.offsetX;
		truth.detRotation = c.rotation;
		truth.detShearX = c.shearX;
		truth.detShearY = c.shearY;
		truth.angleTilt = c.tilt;
		truth.angleRange = c.range;
		const int W = 800, H = 600;
		// 400 mm over 800 pixels gives 0.5 mm. The matrices in pixels carry no absolute scale, so
		// the backward step has to be told this size.
		const double pixelSize = truth.detSizeX / W;

		std::vector<Vision::Matrix3x4d> matrices(size_t(truth.numFrames));
		std::vector<Eigen::Matrix4d> projections, modelViews;
		for (int i = 0; i < truth.numFrames; ++i)
		{
			Vision::computeDeviceProjectionMatrices(i, truth, W, H, matrices[size_t(i)]);
			Eigen::Matrix4d P, MV;
			Vision::computeDeviceOpenGLMatrices(i, truth, P, MV);
			projections.push_back(P);
			modelViews.push_back(MV);
		}

		Vision::DeviceParameters est;
		// Filled in advance to show which fields the extraction leaves alone and that reconSize is
		// set back to 0.
		est.angleStart = 12.0;
		est.reconOffsetY = 3.0;
		est.reconRotX = 4.0;
		est.reconSize = 99.0;
		Eigen::Vector3d centre;
		double radius = 0.0;
		Eigen::Matrix3d rotation;
		ASSERT_TRUE(Vision::extractDeviceParametersFromProjectionMatrices(matrices, W, H, pixelSize, est, &centre, &radius,
																		   &rotation));
		const double tilt = std::tan(rad(c.tilt));
		EXPECT_EQ(est.numFrames, truth.numFrames);
		EXPECT_NEAR(est.detSizeX, 400.0, 1e-9);
		EXPECT_NEAR(est.detSizeY, 300.0, 1e-9);
		EXPECT_NEAR(est.sourceDetDistance, truth.sourceDetDistance, 1e-6);
		EXPECT_NEAR(est.sourcePatDistance, truth.sourcePatDistance, 1e-6);
		EXPECT_NEAR(est.angleRange, truth.angleRange, 1e-6);
		EXPECT_NEAR(est.detOffsetX, truth.detOffsetX, 1e-6);
		EXPECT_NEAR(est.detRotation, truth.detRotation, 1e-6);
		EXPECT_NEAR(est.detShearX, truth.detShearX, 1e-6);
		// A tilt shows as a vertical principal-point shift of tan(tilt) · sdd and a raised circle centre.
		EXPECT_EQ(est.angleTilt, 0.0);
		// For the case with a tilt of 1.5° and a shear of 5, this is 5 + 0.0262 · 1200, about
		// 36.4. The matrices alone cannot tell a tilt from such a shift, so angleTilt comes back
		// as 0.
		EXPECT_NEAR(est.detShearY, truth.detShearY + tilt * truth.sourceDetDistance, 1e-6);
		// The lateral offset moves the source off the central line, so the circle is a little
		// larger than the source distance: an offset of 40 gives about 801.
		EXPECT_NEAR(radius, std::hypot(truth.sourcePatDistance, truth.detOffsetX), 1e-6);
		EXPECT_NEAR(centre.head<2>().norm(), 0.0, 1e-6);
		// Compared without sign, as is the plane normal in the last row of rotation: only the axis
		// is checked, not which way it points.
		EXPECT_NEAR(std::abs(centre.z()), std::abs(tilt) * truth.sourcePatDistance, 1e-6);
		EXPECT_NEAR(std::abs(rotation.row(2).dot(Eigen::Vector3d::UnitZ())), 1.0, 1e-9);
		// Untouched: the volume placement; reset: reconSize.
		EXPECT_EQ(est.angleStart, 12.0);
		EXPECT_EQ(est.reconOffsetY, 3.0);
		EXPECT_EQ(est.reconRotX, 4.0);
		EXPECT_EQ(est.reconSize, 0.0);

		// The OpenGL pairs give the same estimate.
		Vision::DeviceParameters fromGl;
		ASSERT_TRUE(Vision::extractDeviceParametersFromOpenGLMatrices(projections, modelViews, W, H, pixelSize, fromGl));
		// Both results are estimates from the same run, so they are held to a tighter limit than
		// the comparison with the true values.
		EXPECT_NEAR(fromGl.sourcePatDistance, est.sourcePatDistance, 1e-9);
		EXPECT_NEAR(fromGl.detOffsetX, est.detOffsetX, 1e-9);
		EXPECT_NEAR(fromGl.angleRange, est.angleRange, 1e-9);
	}

	// The first cases change one parameter at a time, so a failure points at its cause; later ones
	// mix them and add a full circle, a negative range and a short arc. The largest step, 360 / 35
	// or about 10.3°, stays far below 180°, where the direction of a turn would become ambiguous.
	INSTANTIATE_TEST_SUITE_P(Runs, VisionRecovery,
							 ::testing::Values(RunCase{0, 0, 0, 0, 0, 200}, RunCase{40, 0, 0, 0, 0, 200},
											   RunCase{0, 3, 0, 0, 0, 200}, RunCase{0, 0, 6, -4, 0, 200},
											   RunCase{0, 0, 0, 0, 2, 200}, RunCase{-25, -2, 3, 5, 1.5, 360},
											   RunCase{30, 4, -5, 2, -1, -180}, RunCase{35, -1, 0, 0, 0, 200},
											   RunCase{-20, 8, 0, 0, 0, 200}, RunCase{15, -12, 0, 0, 0, 90}));

	TEST(VisionDeviceParameters, BackwardSumsTheShorterAzimuthSteps)
	{
		// Three frames whose sources turn by 190° each: each step counts as −170°.
		Vision::DeviceParameters truth = baseRun();
		truth.numFrames = 3;
		truth.angleRange = 380.0;
		std::vector<Vision::Matrix3x4d> matrices(3);
		for (int i = 0; i < 3; ++i)
			Vision::computeDeviceProjectionMatrices(i, truth, 400, 300, matrices[size_t(i)]);
		Vision::DeviceParameters est;
		ASSERT_TRUE(Vision::extractDeviceParametersFromProjectionMatrices(matrices, 400, 300, 1.0, est));
		// Two steps of −170° add up to 340° in size, not the 380° that were put in. A range is
		// recovered only while neighbouring frames are less than 180° apart.
		EXPECT_NEAR(std::abs(est.angleRange), 340.0, 1e-6);
	}

	TEST(VisionDeviceParameters, BackwardRefusesTooFewMatricesAndBadSizes)
	{
		Vision::DeviceParameters truth = baseRun();
		std::vector<Vision::Matrix3x4d> matrices(2);
		for (int i = 0; i < 2; ++i)
			Vision::computeDeviceProjectionMatrices(i, truth, 400, 300, matrices[size_t(i)]);

		Vision::DeviceParameters est;
		// A marker value: it must still be there after each refused call.
		est.sourceDetDistance = 7.0;
		LogRecorder rec(0);
		EXPECT_FALSE(Vision::extractDeviceParametersFromProjectionMatrices(matrices, 400, 300, 1.0, est));
		EXPECT_TRUE(rec.contains(Log::ERROR, "CT.Vision", "at least 3 are needed"));
		EXPECT_FALSE(Vision::extractDeviceParametersFromProjectionMatrices({}, 400, 300, 1.0, est));
		EXPECT_EQ(est.sourceDetDistance, 7.0);
		EXPECT_EQ(est.numFrames, 0);

		// Adds a valid third matrix, so the refusals that follow come from the zero width and the
		// zero pixel size and not from the count.
		matrices.resize(3);
		Vision::computeDeviceProjectionMatrices(2, truth, 400, 300, matrices[2]);
		EXPECT_FALSE(Vision::extractDeviceParametersFromProjectionMatrices(matrices, 0, 300, 1.0, est));
		EXPECT_FALSE(Vision::extractDeviceParametersFromProjectionMatrices(matrices, 400, 300, 0.0, est));
		// A singular matrix is refused.
		matrices[1].setZero();
		EXPECT_FALSE(Vision::extractDeviceParametersFromProjectionMatrices(matrices, 400, 300, 1.0, est));
		// OpenGL lists of different lengths are refused.
		EXPECT_FALSE(Vision::extractDeviceParametersFromOpenGLMatrices(std::vector<Eigen::Matrix4d>(3, Eigen::Matrix4d::Identity()),
																	   std::vector<Eigen::Matrix4d>(4, Eigen::Matrix4d::Identity()),
																	   400, 300, 1.0, est));
		EXPECT_EQ(est.sourceDetDistance, 7.0);
	}
}
