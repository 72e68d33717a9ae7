#include "ConeBeamTestSets.h"

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/SourceDataComponent.h"

#include "host/core/Log.h"
#include "host/lib/ProjectiveGeometry.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	Eigen::Vector2d pixelOf(const GeometryUtils::Matrix3x4d& P, const Eigen::Vector3d& X)
	{
		const Eigen::Vector3d h = P * X.homogeneous();
		return h.head<2>() / h.z();
	}

	std::vector<Eigen::Vector3d> probePoints()
	{
		return {{0, 0, 0}, {10, -5, 3}, {-20, 8, -12}, {35, 30, 25}, {-3, -40, 17}};
	}
}

TEST(GeometryUtils, OpenCVComponentsPlaceTheSourceAboveThePrincipalPoint)
{
	Eigen::Matrix3d K;
	K << 1000, 0, 511.5, 0, 1000, 383.5, 0, 0, 1;
	const auto r = GeometryUtils::frameGeometryFromOpenCVMatrixComponents(K, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(),
																		  Eigen::Vector2d(0.2, 0.2), Eigen::Vector2i(1024, 768));
	EXPECT_TRUE(r.locationSourceInDetectorSpace.isApprox(Eigen::Vector3d(0, 0, -200)));
	EXPECT_TRUE((r.matrixWorldToDetector.block<3, 1>(0, 3).isApprox(Eigen::Vector3d(0, 0, -200))));
	EXPECT_EQ(r.persistentIndexAndRange, Eigen::Vector2i(-1, -1));
	EXPECT_DOUBLE_EQ(GeometryUtils::sourceToDetectorDistance(r), 200.0);
	EXPECT_TRUE(GeometryUtils::sourcePositionWorld(r).isZero(1e-12));
	// The pixel matrix gives back K [R | t].
	GeometryUtils::Matrix3x4d expected = GeometryUtils::Matrix3x4d::Zero();
	expected.block<3, 3>(0, 0) = K;
	EXPECT_TRUE(GeometryUtils::matrixOpenCVToPixel(r).isApprox(expected, 1e-12)) << GeometryUtils::matrixOpenCVToPixel(r);
	// The top-left form differs only in the sign of the second row.
	Eigen::Matrix4d flipped = GeometryUtils::matrixGlToImage(r);
	flipped.row(1) *= -1.0;
	EXPECT_TRUE(GeometryUtils::matrixGlToImageTopLeft(r).isApprox(flipped));

	K(0, 2) = 611.5;
	const auto shifted = GeometryUtils::frameGeometryFromOpenCVMatrixComponents(K, Eigen::Matrix3d::Identity(),
																				Eigen::Vector3d::Zero(), {0.2, 0.2}, {1024, 768});
	EXPECT_NEAR(shifted.locationSourceInDetectorSpace.x(), 20.0, 1e-9);

	// Non-square focal lengths adapt the pixel height.
	GeometryUtils::Matrix3x4d P = GeometryUtils::Matrix3x4d::Zero();
	P(0, 0) = 1000;
	P(1, 1) = 500;
	P(0, 2) = 511.5;
	P(1, 2) = 383.5;
	P(2, 2) = 1;
	P(2, 3) = 100;
	const auto adapted = GeometryUtils::frameGeometryFromOpenCVMatrix(P, 1024, 768, {0.2, 0.2});
	EXPECT_NEAR(adapted.detectorDescriptor->spacing.y(), 0.4, 1e-12);
	const auto kept = GeometryUtils::frameGeometryFromOpenCVMatrix(P, 1024, 768, {0.2, 0.4});
	EXPECT_NEAR(kept.detectorDescriptor->spacing.y(), 0.4, 1e-12);
}

// The per-frame geometry derived from a legacy geometry projects points to the same pixels as the
// legacy frame matrices, before and after the conversion is written into the frames.
TEST(GeometryUtils, LegacyConversionReproducesTheLegacyMatrices)
{
	const int frames = 6, w = 16, h = 12;
	auto set = TestSets::makeProjections(frames, w, h, 0.5);
	ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
	metadata.geometry() = TestSets::legacyGeometry(8.0, 6.0, false);
	const ConeBeamGeometry legacy = metadata.geometry();

	auto check = [&](const std::vector<GeometryUtils::FullGeometryRepresentation>& perFrame, const char* what) {
		ASSERT_EQ(perFrame.size(), size_t(frames)) << what;
		for (int i = 0; i < frames; ++i)
		{
			const auto expected = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(legacy.matrix(i, frames), w, h);
			const auto actual = GeometryUtils::matrixOpenCVToPixel(perFrame[size_t(i)]);
			for (const Eigen::Vector3d& X : probePoints())
				EXPECT_LT((pixelOf(expected, X) - pixelOf(actual, X)).norm(), 1e-6) << what << ", frame " << i;
			EXPECT_EQ(perFrame[size_t(i)].persistentIndexAndRange, Eigen::Vector2i(i, frames));
		}
	};
	check(GeometryUtils::perFrameGeometry(*set), "legacy mode");
	metadata.syncToModernGeometry();
	ASSERT_FALSE(metadata.usingLegacyGeometry());
	check(GeometryUtils::perFrameGeometry(*set), "modern mode");
	for (int i = 0; i < frames; ++i)
	{
		EXPECT_NEAR(GeometryUtils::sourceToDetectorDistance(*set, i), 1000.0, 1e-6);
		// The GL matrices of the frame give the same pixels too.
		const auto fromGl = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(GeometryUtils::matrixGlToImage(*set, i), w, h);
		const auto expected = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(legacy.matrix(i, frames), w, h);
		for (const Eigen::Vector3d& X : probePoints())
			EXPECT_LT((pixelOf(expected, X) - pixelOf(fromGl, X)).norm(), 1e-6);
	}
}

TEST(GeometryUtils, WritingTheSameGeometryAnnouncesNothing)
{
	auto set = TestSets::makeModernProjections(3);
	const auto frames = GeometryUtils::perFrameGeometry(*set);
	int changes = 0;
	DetectorDataComponent::get(*set, 1)->signalChanged.connect(nullptr, [&] { ++changes; });
	SourceDataComponent::get(*set, 1)->signalChanged.connect(nullptr, [&] { ++changes; });
	EXPECT_TRUE(GeometryUtils::applyFullGeometryRepresentation(*set, frames));
	EXPECT_EQ(changes, 0);

	auto moved = frames[1];
	moved.matrixWorldToDetector(0, 3) += 1.0;
	moved.detectorDescriptor.reset();
	LogRecorder rec(0);
	EXPECT_TRUE(GeometryUtils::applyFullGeometryRepresentation(*set, moved, 1));
	EXPECT_EQ(changes, 1);
	EXPECT_TRUE(rec.contains(3, "", "without ImageDescriptorWorld"));
}

// A missing frame geometry must not shift the geometry of the following frames onto earlier ones, and
// a list shorter than the set writes nothing.
TEST(GeometryUtils, MissingFramesAndShortListsFailClearly)
{
	auto set = TestSets::makeModernProjections(4);
	const auto before = GeometryUtils::perFrameGeometry(*set);
	ASSERT_EQ(before.size(), 4u);
	set->mutableComponents(2).remove<SourceDataComponent>();
	{
		LogRecorder rec(0);
		EXPECT_TRUE(GeometryUtils::perFrameGeometry(*set).empty());
		EXPECT_TRUE(rec.contains(4, "", "Either Source- or DetectorDataComponent is not available"));
	}
	{
		LogRecorder rec(0);
		const Eigen::Matrix4d m = GeometryUtils::matrixGlToImage(*set, 2);
		EXPECT_TRUE(m.array().isNaN().all());
		EXPECT_TRUE(rec.contains(4, "CT.GeometryUtils", "Frame 2"));
	}

	std::vector<GeometryUtils::FullGeometryRepresentation> shortList(before.begin(), before.begin() + 3);
	for (auto& r : shortList)
		r.matrixWorldToDetector(0, 3) += 5.0;
	LogRecorder rec(0);
	EXPECT_FALSE(GeometryUtils::applyFullGeometryRepresentation(*set, shortList));
	EXPECT_TRUE(rec.contains(4, "CT.GeometryUtils", "nothing was written"));
	EXPECT_EQ(DetectorDataComponent::get(*set, 0)->p_matrixWorldToDetector.value(), before[0].matrixWorldToDetector);
	EXPECT_FALSE(GeometryUtils::applyFullGeometryRepresentation(*set, before[0], 9));
}

TEST(GeometryUtils, ResetPersistentIndexAndRange)
{
	auto set = TestSets::makeModernProjections(5);
	for (int i = 0; i < 5; ++i)
		DetectorDataComponent::get(*set, i)->p_persistentIndexAndRange = Eigen::Vector2i(-1, -1);
	GeometryUtils::resetPersistentIndexAndRange(*set);
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(DetectorDataComponent::get(*set, i)->p_persistentIndexAndRange.value(), Eigen::Vector2i(i, 5));
}
