#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;
using ProjectiveGeometry::Matrix3x4d;

namespace
{

	// Rotation about a unit axis, written out (Rodrigues) so that the tests do not lean on the code under test.
	Eigen::Matrix3d rotation(Eigen::Vector3d axis, double degrees)
	{
		axis.normalize();
		const double a = degrees * std::numbers::pi / 180.0;
		Eigen::Matrix3d k;
		k << 0, -axis.z(), axis.y(), axis.z(), 0, -axis.x(), -axis.y(), axis.x(), 0;
		return Eigen::Matrix3d::Identity() + std::sin(a) * k + (1 - std::cos(a)) * k * k;
	}

	Eigen::Matrix3d intrinsics(double fx, double fy, double skew, double cx, double cy)
	{
		Eigen::Matrix3d K;
		K << fx, skew, cx, 0, fy, cy, 0, 0, 1;
		return K;
	}

	Matrix3x4d compose(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t)
	{
		Matrix3x4d Rt;
		Rt << R, t;
		return K * Rt;
	}

	struct Camera
	{
		Eigen::Matrix3d K;
		Eigen::Matrix3d R;
		Eigen::Vector3d t;
	};

	std::vector<Camera> cameras()
	{
		return {
			{intrinsics(1000, 1000, 0, 319.5, 239.5), Eigen::Matrix3d::Identity(), {0, 0, 500}},
			{intrinsics(1200, 900, 0, 300.0, 250.0), rotation({0, 1, 0}, 37), {10, -20, 800}},
			{intrinsics(2500, 2480, 3.5, 40.0, 70.0), rotation({1, 2, -3}, 123), {-5, 7, 1100}},
			{intrinsics(0.9, 0.9, 0, 0.02, -0.01), rotation({1, 0, 0}, -90), {0, 0, 750}},
		};
	}

	/// The clip matrix of a C-arm as the legacy geometry builds it: source-detector distance sdd, detector
	/// of W x H mm, principal point shifted by (shearX, shearY) mm on the detector (y up in eye space),
	/// near and far planes n and f.
	Eigen::Matrix4d legacyFrustum(double sdd, double W, double H, double shearX, double shearY, double n, double f)
	{
		const double l = (shearX - W / 2) * n / sdd, r = (shearX + W / 2) * n / sdd;
		const double b = (shearY - H / 2) * n / sdd, t = (shearY + H / 2) * n / sdd;
		Eigen::Matrix4d F;
		F << 2 * n / (r - l), 0, (r + l) / (r - l), 0, 0, 2 * n / (t - b), (t + b) / (t - b), 0, 0, 0, -(f + n) / (f - n),
			-2 * f * n / (f - n), 0, 0, -1, 0;
		return F;
	}
}

TEST(ProjectiveGeometry, DecomposeRecoversIntrinsicsRotationAndTranslation)
{
	for (const Camera& c : cameras())
		for (double scale : {1.0, 3.7, -0.02})
		{
			const Matrix3x4d P = scale * compose(c.K, c.R, c.t);
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			ASSERT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true));
			EXPECT_TRUE(K.isApprox(c.K, 1e-10)) << K;
			EXPECT_TRUE(R.isApprox(c.R, 1e-10)) << R;
			EXPECT_TRUE(t.isApprox(c.t, 1e-10)) << t.transpose();
			EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
			// The source is the point that P sends to zero.
			const Eigen::Vector3d source = -R.transpose() * t;
			EXPECT_LT((P * source.homogeneous()).norm(), 1e-9 * P.norm() * (1 + source.norm()));
		}
}

TEST(ProjectiveGeometry, DecomposeWithoutRotationFlagKeepsTheSignAndReportsMirroring)
{
	const Camera c = cameras()[1];
	Eigen::Matrix3d K, R;
	Eigen::Vector3d t;
	// A negative scale keeps its sign: the factorisation with a positive K diagonal needs a reflection.
	ASSERT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(-2.0 * compose(c.K, c.R, c.t), K, R, t, false));
	EXPECT_TRUE(K.isApprox(c.K, 1e-10));
	EXPECT_NEAR(R.determinant(), -1.0, 1e-12);
	EXPECT_TRUE(R.isApprox(-c.R, 1e-10));
	EXPECT_TRUE(t.isApprox(-c.t, 1e-10));

	// A mirrored image (u → −u) is a reflection too, whatever the flag, unless the sign is fixed.
	Eigen::Matrix3d flip = Eigen::Matrix3d::Identity();
	flip(0, 0) = -1;
	ASSERT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(flip * compose(c.K, c.R, c.t), K, R, t, false));
	EXPECT_LT(R.determinant(), 0.0);
	ASSERT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(flip * compose(c.K, c.R, c.t), K, R, t, true));
	EXPECT_GT(R.determinant(), 0.0);
	EXPECT_GT(K(0, 0), 0.0);
	EXPECT_GT(K(1, 1), 0.0);
}

TEST(ProjectiveGeometry, DecomposeRefusesSingularMatrix)
{
	Matrix3x4d P = Matrix3x4d::Zero();
	P(0, 0) = 1;
	P(1, 1) = 1;
	Eigen::Matrix3d K = Eigen::Matrix3d::Constant(7), R;
	Eigen::Vector3d t;
	EXPECT_FALSE(ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true));
	EXPECT_EQ(K(0, 0), 7.0);
}

TEST(ProjectiveGeometry, OpenGlAndComputerVisionFormsAreInverseOnRealDetectors)
{
	for (auto [w, h] : {std::pair{640, 480}, std::pair{97, 131}, std::pair{1, 1}})
		for (const Camera& c : cameras())
		{
			Eigen::Matrix4d proj, mv;
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(c.K, c.R, c.t, w, h, 10.0, 10000.0, proj, mv,
																			  false);
			// The model-view is rigid and proper.
			EXPECT_NEAR((mv.topLeftCorner(3, 3).determinant()), 1.0, 1e-12);
			const Matrix3x4d expected = compose(c.K, c.R, c.t);
			const Matrix3x4d back = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(proj * mv, w, h);
			EXPECT_TRUE(back.isApprox(expected, 1e-12)) << w << "x" << h << "\n" << back << "\n" << expected;

			// And the other way round: GL -> CV -> decompose -> GL reproduces the clip matrix.
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			ASSERT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(back, K, R, t, true));
			Eigen::Matrix4d proj2, mv2;
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, w, h, 10.0, 10000.0, proj2, mv2,
																			  false);
			EXPECT_TRUE((proj2 * mv2).isApprox(proj * mv, 1e-10));
		}
}

TEST(ProjectiveGeometry, OpenGlConventionPutsPixelCentresAndTopLeftOriginWhereDocumented)
{
	const int w = 97, h = 131;
	// Principal point at the image centre ((w-1)/2, (h-1)/2): a symmetric frustum.
	const Eigen::Matrix3d K = intrinsics(300, 300, 0, (w - 1) / 2.0, (h - 1) / 2.0);
	Eigen::Matrix4d proj, mv;
	ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(),
																	  w, h, 1.0, 100.0, proj, mv, false);
	EXPECT_NEAR(proj(0, 2), 0.0, 1e-15);
	EXPECT_NEAR(proj(1, 2), 0.0, 1e-15);
	EXPECT_NEAR(proj(0, 0), 2 * 300.0 / w, 1e-15);

	auto ndc = [&](const Eigen::Vector3d& cameraPoint) {
		const Eigen::Vector4d clip = proj * mv * cameraPoint.homogeneous();
		return Eigen::Vector3d(clip.head<3>() / clip.w());
	};
	// A point seen at pixel (0, 0), the centre of the top-left pixel, lies half a pixel inside the
	// top-left corner (-1, +1) of normalised device space: y points up there, rows grow downwards.
	const Eigen::Vector3d topLeftPixel = 10.0 * K.inverse() * Eigen::Vector3d(0, 0, 1);
	const Eigen::Vector3d n = ndc(topLeftPixel);
	EXPECT_NEAR(n.x(), -1.0 + 1.0 / w, 1e-12);
	EXPECT_NEAR(n.y(), 1.0 - 1.0 / h, 1e-12);
	// Depth: near maps to -1 and far to +1.
	EXPECT_NEAR(ndc({0, 0, 1.0}).z(), -1.0, 1e-12);
	EXPECT_NEAR(ndc({0, 0, 100.0}).z(), 1.0, 1e-12);

	// The flag puts the origin at the top-left: only the second row changes sign.
	Eigen::Matrix4d projTopLeft, mvTopLeft;
	ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(),
																	  w, h, 1.0, 100.0, projTopLeft, mvTopLeft, true);
	Eigen::Matrix4d flipped = proj;
	flipped.row(1) *= -1;
	EXPECT_TRUE(projTopLeft.isApprox(flipped));
	EXPECT_TRUE(mvTopLeft.isApprox(mv));
}

TEST(ProjectiveGeometry, LegacyFrustumConvertsToTheDevicePrincipalPointAndFocalLength)
{
	// A C-arm frustum built as the legacy geometry builds it: source-detector distance sdd, detector of
	// W x H mm, principal point shifted by (shearX, shearY) mm on the detector (y up in eye space).
	const double sdd = 1000, spd = 750, W = 300, H = 240, shearX = 12, shearY = -9;
	const int w = 600, h = 480;
	const double ps = W / w;
	const double n = spd - 100, f = spd + 100;
	const Eigen::Matrix4d F = legacyFrustum(sdd, W, H, shearX, shearY, n, f);
	Eigen::Matrix4d MV = Eigen::Matrix4d::Identity();
	MV.topLeftCorner(3, 3) = rotation({0.2, 1, 0.1}, 30);
	MV.topRightCorner(3, 1) = Eigen::Vector3d(3, -4, -spd);

	const Matrix3x4d P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(F * MV, w, h);
	Eigen::Matrix3d K, R;
	Eigen::Vector3d tt;
	ASSERT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, tt, true));
	// The device relations: focal length sdd / pixel size; the principal point (u, v) satisfies
	// shearX = -(u + 0.5 - w/2)·ps and shearY = (v + 0.5 - h/2)·ps.
	EXPECT_NEAR(K(0, 0) * ps, sdd, 1e-9);
	EXPECT_NEAR(K(1, 1) * ps, sdd, 1e-9);
	EXPECT_NEAR(-(K(0, 2) + 0.5 - w / 2.0) * ps, shearX, 1e-9);
	EXPECT_NEAR((K(1, 2) + 0.5 - h / 2.0) * ps, shearY, 1e-9);
	// The source is the eye: the model-view's inverse applied to the origin.
	const Eigen::Vector3d eye = MV.inverse().col(3).head<3>();
	EXPECT_TRUE((-R.transpose() * tt).isApprox(eye, 1e-10));
	// Detector rows grow downwards: the camera's y axis is the eye's -y.
	EXPECT_TRUE(R.row(1).isApprox(-MV.block<1, 3>(1, 0), 1e-10));
}

TEST(ProjectiveGeometry, ComputeProjectionMatrixFromDetectorCornersReproducesKnownCamera)
{
	const int w = 97, h = 131;
	for (const Camera& c : {cameras()[1], cameras()[2]})
	{
		const Eigen::Vector3d source = -c.R.transpose() * c.t;
		// Corners of the image (outer pixel edges), top-left, top-right, bottom-right, bottom-left, placed
		// along their rays at different depths: the detector plane need not face the source squarely.
		const Eigen::Vector2d pixels[4] = {{-0.5, -0.5}, {w - 0.5, -0.5}, {w - 0.5, h - 0.5}, {-0.5, h - 0.5}};
		const double depth[4] = {900, 1000, 1100, 950};
		Eigen::Vector3d corner[4];
		for (int i = 0; i < 4; ++i)
			corner[i] = c.R.transpose() * (depth[i] * c.K.inverse() * pixels[i].homogeneous() - c.t);
		Eigen::Matrix3d K, R;
		Eigen::Vector3d t;
		ASSERT_TRUE(ProjectiveGeometry::computeProjectionMatrix(source, corner[0], corner[1], corner[2], corner[3], w, h,
																K, R, t));
		EXPECT_TRUE(K.isApprox(c.K, 1e-8)) << K;
		EXPECT_TRUE(R.isApprox(c.R, 1e-8)) << R;
		EXPECT_TRUE((-R.transpose() * t).isApprox(source, 1e-8));
	}
}

TEST(ProjectiveGeometry, ComputeProjectionMatrixFromDetectorInItsOwnFrame)
{
	// A flat detector of 0.2 mm pixels centred at the origin in the plane z = 0, x right, y up, and the
	// source 1000 mm in front of it: the camera looks along -z, its principal point is the image centre.
	const int w = 200, h = 100;
	const double s = 0.2;
	const Eigen::Vector3d c1(-s * w / 2, s * h / 2, 0), c2(s * w / 2, s * h / 2, 0), c3(s * w / 2, -s * h / 2, 0),
		c4(-s * w / 2, -s * h / 2, 0), source(0, 0, 1000);
	Eigen::Matrix3d K, R;
	Eigen::Vector3d t;
	ASSERT_TRUE(ProjectiveGeometry::computeProjectionMatrix(source, c1, c2, c3, c4, w, h, K, R, t));
	EXPECT_TRUE(K.isApprox(intrinsics(1000 / s, 1000 / s, 0, (w - 1) / 2.0, (h - 1) / 2.0), 1e-10)) << K;
	EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
	Eigen::Matrix3d expectedR;
	expectedR << 1, 0, 0, 0, -1, 0, 0, 0, -1;
	EXPECT_TRUE(R.isApprox(expectedR, 1e-12)) << R;

	// Collinear corners describe no detector.
	EXPECT_FALSE(ProjectiveGeometry::computeProjectionMatrix(source, c1, c2, Eigen::Vector3d(0, s * h / 2, 0), c4, w, h,
															 K, R, t));
}

TEST(ProjectiveGeometry, ReprojectGivesSourceAndPointOnTheRay)
{
	const int w = 97, h = 131;
	const Camera c = cameras()[2];
	Eigen::Matrix4d proj, mv;
	ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(c.K, c.R, c.t, w, h, 10.0, 10000.0, proj, mv, false);
	const Eigen::Matrix4d G = proj * mv;
	const Eigen::Vector3d expectedSource = -c.R.transpose() * c.t;
	const Eigen::Vector3d viewAxis = c.R.row(2).transpose(); // camera +z in world coordinates

	for (const Eigen::Vector2d& p : {Eigen::Vector2d(0.5, 0.5), Eigen::Vector2d(0, 0), Eigen::Vector2d(1, 1),
									 Eigen::Vector2d(0.25, 0.9)})
	{
		Eigen::Vector3d S, T;
		ASSERT_TRUE(ProjectiveGeometry::reproject(G, p, 800.0, S, T));
		EXPECT_TRUE(S.isApprox(expectedSource, 1e-10));
		EXPECT_NEAR((T - S).dot(viewAxis), 800.0, 1e-8);
		const Eigen::Vector4d clip = G * T.homogeneous();
		EXPECT_NEAR(clip.x() / clip.w(), 2 * p.x() - 1, 1e-10);
		EXPECT_NEAR(clip.y() / clip.w(), 2 * p.y() - 1, 1e-10);
	}
}

TEST(ProjectiveGeometry, LinearEstimatesRecoverProjectionAndHomography)
{
	const Camera c = cameras()[1];
	const Matrix3x4d P = compose(c.K, c.R, c.t);
	std::vector<Eigen::Vector3d> X;
	std::vector<Eigen::Vector2d> x;
	for (int i = 0; i < 12; ++i)
	{
		const Eigen::Vector3d p(40.0 * std::sin(1.3 * i), 30.0 * std::cos(0.7 * i + 1), 25.0 * std::sin(2.1 * i + 0.3));
		X.push_back(p);
		x.push_back((P * p.homogeneous()).hnormalized());
	}
	Matrix3x4d estimate;
	ASSERT_TRUE(ProjectiveGeometry::computeProjectionMatrix(X, x, estimate));
	EXPECT_TRUE((estimate / estimate(2, 3)).isApprox(P / P(2, 3), 1e-8));
	EXPECT_LT(ProjectiveGeometry::computeReprojectionError(estimate, X, x), 1e-8);
	x[0] += Eigen::Vector2d(3, 4);
	EXPECT_NEAR(ProjectiveGeometry::computeReprojectionError(P, X, x), 5.0 / 12.0, 1e-9);
	// Too few points.
	EXPECT_FALSE(ProjectiveGeometry::computeProjectionMatrix(std::vector<Eigen::Vector3d>(X.begin(), X.begin() + 5),
															 std::vector<Eigen::Vector2d>(x.begin(), x.begin() + 5),
															 estimate));

	Eigen::Matrix3d H;
	H << 1.2, 0.1, 5, -0.2, 0.9, -3, 0.001, 0.002, 1;
	std::vector<Eigen::Vector2d> from, to;
	for (int i = 0; i < 6; ++i)
	{
		from.emplace_back(10.0 * std::cos(i), 7.0 * std::sin(2.0 * i));
		to.push_back((H * from.back().homogeneous()).hnormalized());
	}
	Eigen::Matrix3d estimateH;
	ASSERT_TRUE(ProjectiveGeometry::computeHomography2D(from, to, estimateH));
	EXPECT_TRUE(estimateH.isApprox(H, 1e-9)) << estimateH;
}

TEST(ProjectiveGeometry, CalibrationReprojectionErrorUsesVisiblePairsOnly)
{
	const Camera c = cameras()[0];
	const std::vector<Eigen::Vector3d> markers = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
	Eigen::Matrix<unsigned char, Eigen::Dynamic, Eigen::Dynamic> visibility(2, 3);
	visibility << 1, 0, 1, 0, 1, 0;
	auto project = [&](const Eigen::Vector3d& X) { return Eigen::Vector2d((c.K * (c.R * X + c.t)).hnormalized()); };
	// Frame 0 sees markers 0 and 2 (the second observation 2 px off); frame 1 sees marker 1 exactly.
	std::vector<std::vector<Eigen::Vector2d>> observations = {{project(markers[0]), project(markers[2]) + Eigen::Vector2d(0, 2)},
															  {project(markers[1])}};
	const double e = ProjectiveGeometry::computeReprojectionError(c.K, {c.R, c.R}, {c.t, c.t}, markers, observations,
																  visibility);
	EXPECT_NEAR(e, 2.0 / 3.0, 1e-9);
}

TEST(ProjectiveGeometry, LegacyAndPerFrameChainsAgreeOnRealDetector)
{
	// The per-frame geometry takes a legacy clip matrix through a 1 x 1 detector, keeps the source in
	// millimetres, s = (sx·cx, sy·cy, -sx·fx), and rebuilds the pixel camera of a w x h image with the
	// image-to-pixel matrix (scale 1/spacing, image centre at ((w-1)/2, (h-1)/2)). That chain must give
	// the matrix the direct conversion gives for w x h.
	const double sdd = 1100, spd = 700, W = 400, H = 300, shearX = -15, shearY = 8;
	const int w = 97, h = 131;
	const double n = 400, f = 1000;
	const Eigen::Matrix4d F = legacyFrustum(sdd, W, H, shearX, shearY, n, f);
	Eigen::Matrix4d MV = Eigen::Matrix4d::Identity();
	MV.topLeftCorner(3, 3) = rotation({1, -0.3, 0.2}, 75);
	MV.topRightCorner(3, 1) = Eigen::Vector3d(5, 2, -spd);
	const Eigen::Matrix4d G = F * MV;

	const Matrix3x4d direct = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(G, w, h);

	Eigen::Matrix3d K1, R;
	Eigen::Vector3d t1;
	ASSERT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(G, 1, 1), K1, R, t1, true));
	const double sx = W, sy = H;
	ASSERT_NEAR(sx * K1(0, 0), sy * K1(1, 1), 1e-9); // square pixels in millimetres
	const Eigen::Vector3d s(sx * K1(0, 2), sy * K1(1, 2), -sx * K1(0, 0));
	Eigen::Matrix3d Kimage;
	Kimage << -s.z(), 0, s.x(), 0, -s.z(), s.y(), 0, 0, 1;
	Eigen::Matrix3d imageToPixel;
	imageToPixel << w / W, 0, (w - 1) / 2.0, 0, h / H, (h - 1) / 2.0, 0, 0, 1;
	const Matrix3x4d chained = compose(imageToPixel * Kimage, R, t1);
	EXPECT_TRUE((chained / chained(2, 3)).isApprox(direct / direct(2, 3), 1e-10)) << chained << "\n" << direct;
	// The source sits at the source-to-detector distance in front of the detector plane.
	EXPECT_NEAR(-s.z(), sdd, 1e-9);
}
