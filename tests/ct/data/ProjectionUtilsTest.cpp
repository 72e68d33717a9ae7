/*
 * Checks that projecting world points onto a detector and backprojecting the resulting positions
 * to rays undo each other. Each case builds a projection set, adjusts its legacy geometry or its
 * per-frame detector components, and then calls CT::Utils. A depth is lost in projection, so the
 * round trip asks only that a ray passes through its point and starts at the source. Separate
 * cases cover flat, cylindrical and fan-beam detectors, and input that must give empty results.
 */
#include "ConeBeamTestSets.h"

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/ProjectionUtils.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <limits>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using ImageMath::CoordinateType;

namespace
{
	/// Distance of a point from the line through a segment.
	double distanceFromLine(const Geometry::LineSegment& s, const Eigen::Vector3d& X)
	{
		// The part of v along the unit direction is removed and the rest is the perpendicular
		// offset. For a line along z through the origin and X = (3, 4, 7), v.dot(d) is 7, the rest
		// is (3, 4, 0) and the distance is 5.
		const Eigen::Vector3d d = s.direction().normalized();
		const Eigen::Vector3d v = X - s.start();
		return (v - v.dot(d) * d).norm();
	}

	// The cylindrical test picks index 2 as its point away from the detector centre, so the order
	// matters.
	const std::vector<Eigen::Vector3d> kPoints{{0, 0, 0}, {10, -5, 3}, {-20, 8, -12}, {15, 22, 9}};

	/// Projects the points and backprojects the result: every ray must pass through its point.
	void expectRoundTrip(SharedImageSet& set, int frame, CoordinateType type, const char* what)
	{
		const auto positions = CT::Utils::project(set, frame, kPoints, type);
		// The size checks guard the indexing below. A failed ASSERT leaves only this helper, so
		// the calling test goes on with its next coordinate type or frame.
		ASSERT_EQ(positions.size(), kPoints.size()) << what;
		const auto rays = CT::Utils::backproject(set, frame, positions, type);
		ASSERT_EQ(rays.size(), kPoints.size()) << what;
		// The expected source comes from the per-frame geometry, not from the rays under test.
		const Eigen::Vector3d source = GeometryUtils::sourcePositionWorld(GeometryUtils::perFrameGeometry(set)[size_t(frame)]);
		for (size_t i = 0; i < kPoints.size(); ++i)
		{
			EXPECT_LT(distanceFromLine(rays[i], kPoints[i]), 1e-6) << what << ", point " << i;
			EXPECT_TRUE(rays[i].start().isApprox(source, 1e-9)) << what;
		}
	}
}

TEST(PointProjection, FlatDetectorRoundTripsInBothModes)
{
	auto set = TestSets::makeProjections(5);
	ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
	metadata.geometry() = TestSets::legacyGeometry(8.0, 6.0, false);
	for (CoordinateType type : {CoordinateType::World, CoordinateType::Image, CoordinateType::Texture, CoordinateType::Pixel})
		expectRoundTrip(*set, 2, type, "legacy");

	// The point the matrix maps to the detector centre projects to texture (0.5, 0.5).
	const Eigen::Matrix4d M = metadata.geometry().matrixWorldToNormalizedImage(1, 5);
	// The centre of the normalized image is taken back to world space at depth 0.5. The inverse of
	// a projective matrix gives a w other than 1 in general, hence the division before the point
	// is projected again.
	const Eigen::Vector4d centre = M.inverse() * Eigen::Vector4d(0, 0, 0.5, 1);
	const auto onCentre = CT::Utils::project(*set, 1, {centre.head<3>() / centre.w()}, CoordinateType::Texture);
	EXPECT_TRUE(onCentre[0].isApprox(Eigen::Vector2d(0.5, 0.5), 1e-9));
	EXPECT_TRUE(CT::Utils::project(*set, 1, {}, CoordinateType::Texture).empty());

	// In legacy mode the central ray ends on the detector at the legacy distance.
	auto centred = TestSets::makeProjections(5);
	ConeBeamMetadata::get(*centred).geometry() = TestSets::legacyGeometry(8.0, 6.0, true);
	const auto ray = CT::Utils::backproject(*centred, 1, {{0.5, 0.5}}, CoordinateType::Texture);
	EXPECT_NEAR(ray[0].length(), 1000.0, 1e-6);

	// The legacy checks on this set must stay above this call, since from here on it is projected
	// in modern mode.
	metadata.syncToModernGeometry();
	for (CoordinateType type : {CoordinateType::World, CoordinateType::Texture, CoordinateType::Pixel})
		expectRoundTrip(*set, 2, type, "modern");
}

// In modern mode the projection follows the frame's own geometry, not the legacy parameters left in the
// metadata.
TEST(PointProjection, ModernProjectionUsesTheFrameGeometry)
{
	auto set = TestSets::makeModernProjections(3);
	ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
	Eigen::Matrix4d moved = DetectorDataComponent::get(*set, 1)->p_matrixWorldToDetector.value();
	// Shifts frame 1 alone by 2 in detector coordinates, so a projection that used another frame's
	// matrix would miss the expected pixels.
	moved(0, 3) += 2.0;
	DetectorDataComponent::get(*set, 1)->p_matrixWorldToDetector = moved;
	metadata.geometry().m_pars[2] = 123.0; // stale legacy values must not matter
	const auto projected = CT::Utils::project(*set, 1, kPoints, CoordinateType::Pixel);
	// Fetched after the matrix was changed, so the reference includes the shift.
	const auto P = GeometryUtils::matrixOpenCVToPixel(*set, 1);
	for (size_t i = 0; i < kPoints.size(); ++i)
	{
		// P gives homogeneous pixels: h = (200, 100, 2) stands for pixel (100, 50).
		const Eigen::Vector3d h = P * kPoints[i].homogeneous();
		EXPECT_LT((projected[i] - h.head<2>() / h.z()).norm(), 1e-6) << i;
	}
	expectRoundTrip(*set, 1, CoordinateType::Pixel, "moved frame");
}

TEST(PointProjection, CylindricalDetectorRoundTrips)
{
	auto set = TestSets::makeModernProjections(3, false);
	DetectorPropertiesDataComponent& properties = DetectorPropertiesDataComponent::getOrCreate(*set);
	properties.p_curvature = DetectorPropertiesDataComponent::CYLINDRICAL;
	properties.p_radius = std::optional<std::vector<float>>(std::vector<float>{400.f, 400.f, 400.f});
	// There are two offsets for three frames, so the loop below also covers frame 2, which has no
	// entry of its own.
	properties.p_curvedOffsets = std::vector<Eigen::Vector2d>{{0.0, 0.0}, {0.6, 5.0}};
	for (int frame : {0, 1, 2})
		expectRoundTrip(*set, frame, CoordinateType::Texture, "cylindrical");

	// Only the horizontal offset moves positions.
	auto flat = CT::Utils::project(*set, 1, kPoints, CoordinateType::Texture);
	// Frame 1 keeps its first component 0.6 and only the second changes, from 5 to -9, which must
	// leave the positions alone.
	properties.p_curvedOffsets = std::vector<Eigen::Vector2d>{{0.0, 0.0}, {0.6, -9.0}};
	auto again = CT::Utils::project(*set, 1, kPoints, CoordinateType::Texture);
	for (size_t i = 0; i < kPoints.size(); ++i)
		EXPECT_TRUE(flat[i].isApprox(again[i]));

	// The curved detector differs from the flat one away from the centre.
	properties.p_curvature = DetectorPropertiesDataComponent::FLAT;
	// Only one point is projected, so plane[0] belongs with flat[2].
	const auto plane = CT::Utils::project(*set, 1, {kPoints[2]}, CoordinateType::Texture);
	EXPECT_GT((plane[0] - flat[2]).norm(), 1e-4);
}

TEST(PointProjection, FanBeamRaysAreParallelAlongTheAxis)
{
	auto set = TestSets::makeModernProjections(2);
	DetectorPropertiesDataComponent::getOrCreate(*set).p_curvature = DetectorPropertiesDataComponent::FANFLAT;
	// Both positions share the horizontal coordinate 0.3 and differ only along the axis.
	const auto rays = CT::Utils::backproject(*set, 0, {{0.3, 0.2}, {0.3, 0.8}}, CoordinateType::Texture);
	ASSERT_EQ(rays.size(), 2u);
	EXPECT_TRUE(rays[0].direction().normalized().isApprox(rays[1].direction().normalized(), 1e-12));
	// The rays start at different places, so expectRoundTrip, which demands one common source
	// position, does not fit here.
	EXPECT_GT((rays[0].start() - rays[1].start()).norm(), 1.0);
	// Projection of a backprojected point returns the position.
	const Eigen::Vector3d X = rays[1].start() + 0.6 * rays[1].direction();
	const auto back = CT::Utils::project(*set, 0, {X}, CoordinateType::Texture);
	EXPECT_TRUE(back[0].isApprox(Eigen::Vector2d(0.3, 0.8), 1e-9)) << back[0].transpose();
}

TEST(PointProjection, UnusableInputGivesEmptyResults)
{
	SharedImageSet plain;
	// The set has an image but was given no cone-beam metadata.
	plain.add(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4)));
	EXPECT_TRUE(CT::Utils::project(plain, 0, kPoints, CoordinateType::Texture).empty());
	EXPECT_TRUE(CT::Utils::backproject(plain, 0, {{0.5, 0.5}}, CoordinateType::Texture).empty());

	auto set = TestSets::makeModernProjections(2);
	{
		LogRecorder rec(0);
		// The valid frames are 0 and 1; 5 lies above that range and -1 below it.
		EXPECT_TRUE(CT::Utils::project(*set, 5, kPoints, CoordinateType::Texture).empty());
		EXPECT_TRUE(CT::Utils::backproject(*set, -1, {{0.5, 0.5}}, CoordinateType::Texture).empty());
		EXPECT_TRUE(rec.contains(4, "CT.Utils", "is not a frame of the set"));
	}
	// A frame whose geometry is not a number yields nothing.
	DetectorDataComponent::get(*set, 1)->p_matrixWorldToDetector = Eigen::Matrix4d::Constant(std::numeric_limits<double>::quiet_NaN());
	EXPECT_TRUE(CT::Utils::backproject(*set, 1, {{0.5, 0.5}}, CoordinateType::Texture).empty());
	EXPECT_TRUE(CT::Utils::project(*set, 1, kPoints, CoordinateType::Texture).empty());
}
