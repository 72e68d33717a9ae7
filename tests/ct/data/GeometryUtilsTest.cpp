/*
 * Checks the conversions between camera matrices and per-frame source and detector geometry, and
 * the writing of that geometry into a projection set. The tests build a set, read its frames as
 * representations, change or rebuild some, and apply them again. What they expect is compared as
 * projected pixels, as exact component values or as recorded log messages. Reading comes before
 * changing throughout, because the representations read first serve as the reference for deciding
 * whether a frame was written.
 */
#include "ConeBeamTestSets.h"

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/SourceDataComponent.h"

#include "host/core/Log.h"
#include "host/lib/ProjectiveGeometry.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <climits>
#include <string>
#include <utility>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace GeometryUtilsTest
{
	namespace
	{
		// Applies P to the homogeneous point and divides by the third coordinate, so two matrices
		// that differ only by a scale factor give the same pixel. The point must not lie in the
		// plane through the source where that coordinate is zero.
		Eigen::Vector2d pixelOf(const GeometryUtils::Matrix3x4d& P, const Eigen::Vector3d& X)
		{
			const Eigen::Vector3d h = P * X.homogeneous();
			return h.head<2>() / h.z();
		}

		std::vector<Eigen::Vector3d> probePoints()
		{
			// The origin alone would hide errors in rotation or scale; the other points vary in
			// sign and depth along all three axes.
			return {{0, 0, 0}, {10, -5, 3}, {-20, 8, -12}, {35, 30, 25}, {-3, -40, 17}};
		}
	}

	TEST(GeometryUtils, OpenCVComponentsPlaceTheSourceAboveThePrincipalPoint)
	{
		Eigen::Matrix3d K;
		K << 1000, 0, 511.5, 0, 1000, 383.5, 0, 0, 1;
		// The source distance is focal length times pixel size: 1000 px * 0.2 mm = 200 mm. The
		// principal point (511.5, 383.5) is the image centre, (1024 - 1) / 2 and (768 - 1) / 2, so
		// the source has no sideways offset.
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

		// Moving the principal point 100 px off the centre moves the source by 100 * 0.2 mm = 20
		// mm along x.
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
		// The x axis fixes the distance at 1000 * 0.2 = 200 mm, and a focal length of 500 px in y
		// then needs pixels of 200 / 500 = 0.4 mm. The second call below passes 0.4 already and
		// keeps it.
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
		// This is a copy, not a reference: the switch to the modern geometry below works on the
		// metadata, and the expected matrices must still come from the parameters as they were
		// before it.
		const ConeBeamGeometry legacy = metadata.geometry();

		auto check = [&](const std::vector<GeometryUtils::FullGeometryRepresentation>& perFrame, const char* what) {
			// A failed ASSERT returns from the lambda only, which protects the indexing below; the
			// test itself goes on.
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

	// Applying values equal to the stored ones must emit no change signal, while a real change
	// signals only for the component that differs.
	TEST(GeometryUtils, WritingTheSameGeometryAnnouncesNothing)
	{
		auto set = TestSets::makeModernProjections(3);
		const auto frames = GeometryUtils::perFrameGeometry(*set);
		int changes = 0;
		// Both components of frame 1 share one counter, so a signal from either the detector or
		// the source is noticed.
		DetectorDataComponent::get(*set, 1)->signalChanged.connect(nullptr, [&] { ++changes; });
		SourceDataComponent::get(*set, 1)->signalChanged.connect(nullptr, [&] { ++changes; });
		EXPECT_TRUE(GeometryUtils::applyFullGeometryRepresentation(*set, frames));
		EXPECT_EQ(changes, 0);

		auto moved = frames[1];
		// Only the detector matrix differs from what is stored, so exactly one signal is expected
		// although the source location is written along with it.
		moved.matrixWorldToDetector(0, 3) += 1.0;
		// A representation without a descriptor is still applied and returns true; the gap is only
		// reported, at level 3 instead of the level 4 used for refusals.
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
		// Frame 2 loses its source and frame 3 its detector. Either loss alone makes a frame
		// incomplete, hence 2 of 4 frames in the message, with frame 2 named first.
		set->mutableComponents(2).remove<SourceDataComponent>();
		set->mutableComponents(3).remove<DetectorDataComponent>();
		{
			// One message for the set, however many frames lack their geometry.
			LogRecorder rec(0);
			EXPECT_TRUE(GeometryUtils::perFrameGeometry(*set).empty());
			EXPECT_EQ(rec.count(), 1u);
			EXPECT_TRUE(rec.contains(4, "CT.GeometryUtils", "no geometry (source and detector position) for 2 of its 4 frames, the first being frame 2"));
		}
		{
			LogRecorder rec(0);
			const Eigen::Matrix4d m = GeometryUtils::matrixGlToImage(*set, 2);
			EXPECT_TRUE(m.array().isNaN().all());
			EXPECT_TRUE(rec.contains(4, "CT.GeometryUtils", "Frame 2"));
		}

		// Three entries face four frames. Each is shifted by 5 so that a partial write would show
		// in frame 0, which is compared with its earlier value below.
		std::vector<GeometryUtils::FullGeometryRepresentation> shortList(before.begin(), before.begin() + 3);
		for (auto& r : shortList)
			r.matrixWorldToDetector(0, 3) += 5.0;
		LogRecorder rec(0);
		EXPECT_FALSE(GeometryUtils::applyFullGeometryRepresentation(*set, shortList));
		EXPECT_TRUE(rec.contains(4, "CT.GeometryUtils", "nothing was written"));
		EXPECT_EQ(DetectorDataComponent::get(*set, 0)->p_matrixWorldToDetector.value(), before[0].matrixWorldToDetector);
		// Index 9 lies outside the four frames, so even an unmodified representation is refused.
		EXPECT_FALSE(GeometryUtils::applyFullGeometryRepresentation(*set, before[0], 9));
	}

	// A frame outside the set has no source, whichever form the set's geometry takes: NaN and a message naming
	// the frame, never a source extrapolated from the legacy parameters.
	TEST(GeometryUtils, SourceOfAFrameOutsideTheSetIsNaNInEveryForm)
	{
		const int frames = 6;
		auto legacy = TestSets::makeProjections(frames, 16, 12, 0.5);
		ConeBeamMetadata::get(*legacy).geometry() = TestSets::legacyGeometry(8.0, 6.0, false);
		ASSERT_TRUE(ConeBeamMetadata::get(*legacy).usingLegacyGeometry());
		auto modern = TestSets::makeModernProjections(frames);
		for (const auto& [set, form] : {std::pair{legacy.get(), "legacy"}, std::pair{modern.get(), "per-frame"}})
		{
			for (int frame = 0; frame < frames; ++frame)
				EXPECT_TRUE(GeometryUtils::sourcePositionWorld(*set, frame).allFinite()) << form << ", frame " << frame;
			// The neighbours of the valid range 0 to 5 catch off-by-one checks, and the integer
			// limits catch index arithmetic that would overflow.
			for (int frame : {-1, frames, INT_MAX, INT_MIN})
			{
				// A new recorder for each frame keeps a message about an earlier index from
				// satisfying the check.
				LogRecorder rec(0);
				const Eigen::Vector3d source = GeometryUtils::sourcePositionWorld(*set, frame);
				EXPECT_TRUE(source.array().isNaN().all()) << form << ", frame " << frame << ": " << source.transpose();
				// The space after the number makes the match exact: "Frame 6 " is not found in a
				// message about frame 60.
				EXPECT_TRUE(rec.contains(Log::ERROR, "CT.GeometryUtils", "Frame " + std::to_string(frame) + " ")) << form << ", frame " << frame;
			}
		}
	}

	TEST(GeometryUtils, ResetPersistentIndexAndRange)
	{
		auto set = TestSets::makeModernProjections(5);
		// The pair (-1, -1) is also what a geometry built from a single matrix carries, having no
		// place in a sequence. The reset must replace it by the frame's own index and the set
		// size, for example (3, 5).
		for (int i = 0; i < 5; ++i)
			DetectorDataComponent::get(*set, i)->p_persistentIndexAndRange = Eigen::Vector2i(-1, -1);
		GeometryUtils::resetPersistentIndexAndRange(*set);
		for (int i = 0; i < 5; ++i)
			EXPECT_EQ(DetectorDataComponent::get(*set, i)->p_persistentIndexAndRange.value(), Eigen::Vector2i(i, 5));
	}

	// A source on the detector, a pixel size that is not positive or a singular projection never reaches the
	// frames: each is reported and the frames stay as they were.
	TEST(GeometryUtils, UnusableGeometryNeverReachesTheFrames)
	{
		auto set = TestSets::makeModernProjections(4);
		const auto before = GeometryUtils::perFrameGeometry(*set);
		ASSERT_EQ(before.size(), 4u);
		// Compares exactly, without tolerance, because a refused write must leave the stored
		// values alone. Spacing is included since a representation also carries pixel sizes, and a
		// write could otherwise change the image descriptor unnoticed.
		auto unchanged = [&](const std::string& what)
		{
			for (int f = 0; f < 4; ++f)
			{
				EXPECT_EQ(DetectorDataComponent::get(*set, f)->p_matrixWorldToDetector.value(), before[size_t(f)].matrixWorldToDetector) << what;
				EXPECT_EQ(SourceDataComponent::get(*set, f)->p_locationSourceInDetectorSpace.value(),
						  before[size_t(f)].locationSourceInDetectorSpace) << what;
				EXPECT_EQ(set->get(f)->descriptor().spacing, Eigen::Vector3d(0.5, 0.5, 1.0)) << what;
			}
		};

		GeometryUtils::Matrix3x4d P = GeometryUtils::Matrix3x4d::Zero();
		// A usable camera for a 16 x 12 image, with principal point (7.5, 5.5) at its centre. The
		// cases below each spoil one aspect of it or of the pixel size.
		P << 1000, 0, 7.5, 20, 0, 1000, 5.5, -10, 0, 0, 1, 750;
		struct Case
		{
			std::string name;
			GeometryUtils::Matrix3x4d P;
			Eigen::Vector2d spacing;
			std::string message;
		};
		GeometryUtils::Matrix3x4d singular = P;
		// The third row becomes (500, 0, 3.75, 10), a multiple of the first, so the left 3 x 3
		// block has rank 2 and cannot be inverted.
		singular.row(2) = singular.row(0) * 0.5;
		const double nan = std::nan("");
		const Case cases[] = {
			{"singular", singular, {0.5, 0.5}, "singular or not finite"},
			{"not finite", P * nan, {0.5, 0.5}, "singular or not finite"},
			{"zero pixel", P, {0.0, 0.5}, "pixels of 0 x 0.5 mm"},
			{"negative pixel", P, {0.5, -0.5}, "pixels of 0.5 x -0.5 mm"},
			{"NaN pixel", P, {nan, 0.5}, "pixels of nan x 0.5 mm"},
		};
		for (const Case& c : cases)
		{
			LogRecorder rec(0);
			const auto r = GeometryUtils::frameGeometryFromOpenCVMatrix(c.P, 16, 12, c.spacing);
			EXPECT_TRUE(rec.contains(4, "CT.GeometryUtils", c.message)) << c.name;
			EXPECT_TRUE(r.matrixWorldToDetector.array().isNaN().all()) << c.name;
			// The conversion reports the problem but still returns a representation, filled with
			// NaN. Applying it must therefore fail by itself, with a message of its own.
			EXPECT_FALSE(GeometryUtils::applyFullGeometryRepresentation(*set, r, 1)) << c.name;
			EXPECT_TRUE(rec.contains(4, "CT.GeometryUtils", "the frame was left as it was")) << c.name;
			unchanged(c.name);
		}

		// Representations made by hand: the source in the detector plane, a singular placement.
		GeometryUtils::FullGeometryRepresentation flat = before[1];
		flat.locationSourceInDetectorSpace.z() = 0.0;
		GeometryUtils::FullGeometryRepresentation collapsed = before[1];
		// A zero third row flattens detector space onto a plane: the determinant is 0, although
		// every entry is finite.
		collapsed.matrixWorldToDetector.row(2).setZero();
		const std::pair<const GeometryUtils::FullGeometryRepresentation*, const char*> handMade[] = {
			{&flat, "source-detector distance 0"}, {&collapsed, "matrix is singular"}};
		for (const auto& [made, message] : handMade)
		{
			const GeometryUtils::FullGeometryRepresentation& r = *made;
			LogRecorder rec(0);
			EXPECT_FALSE(GeometryUtils::applyFullGeometryRepresentation(*set, r, 1)) << message;
			EXPECT_TRUE(rec.contains(4, "CT.GeometryUtils", message)) << message;
			// In a list, one unusable frame keeps every frame from being written.
			std::vector<GeometryUtils::FullGeometryRepresentation> list = before;
			for (auto& e : list)
				e.matrixWorldToDetector(0, 3) += 5.0;
			// The unusable entry follows two usable ones that were shifted by 5. Writing frame by
			// frame while checking would already have altered frames 0 and 1, so the whole list
			// has to be checked first.
			list[2] = r;
			EXPECT_FALSE(GeometryUtils::applyFullGeometryRepresentation(*set, list)) << message;
			EXPECT_TRUE(rec.contains(4, "CT.GeometryUtils", "frame 2 is not usable")) << message;
			unchanged(message);
		}
	}
}
