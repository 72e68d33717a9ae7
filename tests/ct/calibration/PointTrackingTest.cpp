#include "ct/calibration/PointExtraction.h"
#include "ct/data/ConeBeamMetadata.h"

#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace PointTrackingTest
{
	namespace
	{
		using PointInfo = ConeBeamCalibration::PointInfo;
		using PointLists = std::vector<std::vector<PointInfo>>;

		const char* const kCategory = "CT.Calibration.PointExtraction";

		PointInfo point(double x, double y, double radius = 5.0, int id = -1)
		{
			PointInfo p;
			p.center[0] = x;
			p.center[1] = y;
			p.radius = radius;
			p.trackId = id;
			return p;
		}

		Eigen::Vector2d at(const PointInfo& p) { return {p.center[0], p.center[1]}; }

		/// The settings of a tracking run; the defaults are those of the calibration's driver.
		struct Tracking
		{
			double threshold = 10.0;
			bool removeIncomplete = true;
			int minTrackLength = 2;
			int pointTolerance = 4;
			bool consecutive = true;
			bool join = true;
			bool sort = false;
			bool gapTolerant = true;
			bool convexity = false;
			bool closed = true;

			std::pair<int, PointLists> run(PointLists& points) const
			{
				PointExtraction::TrackingOptions options;
				options.matchingThreshold = threshold;
				options.removeIncomplete = removeIncomplete;
				options.minTrackLength = minTrackLength;
				options.pointTolerance = pointTolerance;
				options.matchConsecutiveFrames = consecutive;
				options.joinBrokenTracks = join;
				options.sortResult = sort;
				options.gapTolerantTracking = gapTolerant;
				options.checkConvexity = convexity;
				options.closedSequence = closed;
				return PointExtraction::trackPoints(points, options);
			}
		};

		size_t countPoints(const PointLists& lists)
		{
			size_t n = 0;
			for (const auto& l : lists)
				n += l.size();
			return n;
		}

		/// The distinct ids of all points.
		std::set<int> ids(const PointLists& lists)
		{
			std::set<int> out;
			for (const auto& l : lists)
				for (const auto& p : l)
					out.insert(p.trackId);
			return out;
		}

		/// The id of the point at (x, y) in frame f (asserting that there is one).
		int idAt(const PointLists& lists, size_t f, double x, double y)
		{
			for (const auto& p : lists.at(f))
				if (p.center[0] == x && p.center[1] == y)
					return p.trackId;
			ADD_FAILURE() << "no point at (" << x << ", " << y << ") in frame " << f;
			return -100;
		}
	}

	// ---- trackPoints: gap-tolerant tracking and consecutive-frame matching ----

	TEST(PointTracking, NearestDistanceEqualToThresholdIsTakenOnlyByConsecutiveMatching)
	{
		const PointLists input = {{point(100, 100)}, {point(110, 100)}};

		Tracking gapOnly;
		gapOnly.consecutive = false;
		gapOnly.join = false;
		PointLists points = input;
		auto [count, removed] = gapOnly.run(points);
		EXPECT_EQ(count, 0);
		EXPECT_EQ(countPoints(points), 0u);
		EXPECT_EQ(countPoints(removed), 2u);

		Tracking consecutiveOnly;
		consecutiveOnly.gapTolerant = false;
		consecutiveOnly.join = false;
		points = input;
		std::tie(count, removed) = consecutiveOnly.run(points);
		EXPECT_EQ(count, 1);
		EXPECT_EQ(points[0][0].trackId, 0);
		EXPECT_EQ(points[1][0].trackId, 0);
		EXPECT_EQ(countPoints(removed), 0u);
	}

	TEST(PointTracking, GapTolerantTrackContinuesAtMostPointToleranceFramesLater)
	{
		Tracking t;
		t.consecutive = false;
		t.join = false;
		t.pointTolerance = 2;
		for (const int gap : {2, 3})
		{
			SCOPED_TRACE(gap);
			PointLists points(6);
			points[0] = {point(100, 100)};
			points[gap] = {point(103, 100)};
			const auto [count, removed] = t.run(points);
			if (gap <= t.pointTolerance)
			{
				EXPECT_EQ(count, 1);
				EXPECT_EQ(points[gap][0].trackId, points[0][0].trackId);
			}
			else
			{
				EXPECT_EQ(count, 0);
				EXPECT_EQ(countPoints(removed), 2u);
			}
		}
	}

	TEST(PointTracking, PointClaimedByTwoTracksIsRemovedAndLogged)
	{
		PointLists points(4);
		for (int f = 0; f < 3; ++f)
			points[f] = {point(100, 100), point(110, 100)};
		// Point 1 of frame 3 is as near to both tracks' last points.
		points[3] = {point(300, 300), point(105, 100)};

		Tracking t;
		t.consecutive = false;
		t.join = false;
		LogRecorder log(1);
		const auto [count, removed] = t.run(points);
		EXPECT_TRUE(log.contains(1, kCategory, "Duplicate track assignment. Point 1 in frame 3"));
		EXPECT_EQ(count, 2);
		EXPECT_TRUE(points[3].empty());
		ASSERT_EQ(removed.size(), 4u);
		ASSERT_EQ(removed[3].size(), 2u);
		EXPECT_EQ(at(removed[3][0]), Eigen::Vector2d(105, 100)); // walked from the end of the list
		EXPECT_EQ(removed[3][0].trackId, -1);
		EXPECT_EQ(at(removed[3][1]), Eigen::Vector2d(300, 300));
	}

	TEST(PointTracking, ZeroPointToleranceRemovesEveryPoint)
	{
		PointLists points(3, {point(100, 100), point(200, 100)});
		Tracking t;
		t.pointTolerance = 0;
		const auto [count, removed] = t.run(points);
		EXPECT_EQ(count, 0);
		EXPECT_EQ(countPoints(points), 0u);
		EXPECT_EQ(countPoints(removed), 6u);
	}

	TEST(PointTracking, EmptyInputSingleFrameAndEmptyFrames)
	{
		PointLists none;
		const auto [count, removed] = Tracking{}.run(none);
		EXPECT_EQ(count, 0);
		EXPECT_TRUE(removed.empty());

		// One frame: every point is its own track's predecessor and successor, so nothing is joined.
		PointLists single = {{point(100, 100), point(105, 100), point(300, 100)}};
		Tracking t;
		t.gapTolerant = false;
		const auto singleResult = t.run(single);
		EXPECT_EQ(singleResult.first, 3);
		EXPECT_EQ(ids(single), (std::set<int>{0, 1, 2}));

		PointLists empty(5);
		const auto emptyResult = Tracking{}.run(empty);
		EXPECT_EQ(emptyResult.first, 0);
		EXPECT_EQ(emptyResult.second.size(), 5u);
		EXPECT_EQ(countPoints(emptyResult.second), 0u);
	}

	// Two points of one frame never share a track: the one nearer the point before keeps its id, the other
	// starts a track of its own (here one point long, so it is removed as too short).
	TEST(PointTracking, ConsecutiveMatchingGivesAPointOfThePreviousFrameToOnePointOnly)
	{
		PointLists points = {{point(100, 100)}, {point(104, 100), point(97, 100)}};
		Tracking t;
		t.gapTolerant = false;
		t.join = false;
		const auto [count, removed] = t.run(points);
		EXPECT_EQ(count, 1);
		EXPECT_EQ(ids(points), std::set<int>{0});
		ASSERT_EQ(points[1].size(), 1u);
		EXPECT_EQ(at(points[1][0]), Eigen::Vector2d(97, 100));
		ASSERT_EQ(countPoints(removed), 1u);
		EXPECT_EQ(at(removed[1][0]), Eigen::Vector2d(104, 100));
	}

	// Two markers moving side by side closer than the matching threshold, one hidden for a few frames: where
	// it shows again, its point and its neighbour's are both nearest the neighbour's point of the frame before.
	// Each keeps a track of its own (the hidden one's pieces joined again), and no track holds two points of
	// one frame.
	TEST(PointTracking, NeighbourReappearingBesideAMarkerNeverSharesItsTrack)
	{
		constexpr int kFrames = 14;
		const auto upper = [](int f) { return Eigen::Vector2d(100.0 + 3.0 * f, 200.0); };
		const auto lower = [](int f) { return Eigen::Vector2d(100.0 + 3.0 * f, 208.0); };
		for (const bool hideLower : {true, false})
		{
			SCOPED_TRACE(hideLower ? "lower marker hidden" : "upper marker hidden");
			PointLists points(kFrames);
			for (int f = 0; f < kFrames; ++f)
			{
				const bool hidden = f >= 4 && f < 7;
				if (!hidden || hideLower)
					points[size_t(f)].push_back(point(upper(f).x(), upper(f).y(), 3.0));
				if (!hidden || !hideLower)
					points[size_t(f)].push_back(point(lower(f).x(), lower(f).y(), 3.0));
			}
			Tracking open;
			open.closed = false;
			const auto [count, removed] = open.run(points);
			EXPECT_EQ(count, 2);
			// The visible marker's point in the first hidden frame, nearest to both tracks, is taken out.
			EXPECT_EQ(countPoints(removed), 1u);
			std::map<int, std::set<int>> framesOf, rowsOf;
			for (int f = 0; f < kFrames; ++f)
				for (const auto& p : points[size_t(f)])
				{
					EXPECT_TRUE(framesOf[p.trackId].insert(f).second) << "frame " << f << " holds two points of track " << p.trackId;
					rowsOf[p.trackId].insert(int(p.center[1]));
				}
			for (const auto& [track, rows] : rowsOf)
				EXPECT_EQ(rows.size(), 1u) << "track " << track << " holds both markers";
		}
	}

	// ---- trackPoints: joining broken tracks ----

	namespace
	{
		struct JoinCase
		{
			const char* name;
			double startA, stepA, startB; ///< x of A in frames 0-3 and of B from frame 5 on (same step)
			int expectedCount;
		};

		void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }
	}

	class PointTrackingJoin : public testing::TestWithParam<JoinCase>
	{
	};

	TEST_P(PointTrackingJoin, FragmentsAcrossAGapBecomeOneTrack)
	{
		const JoinCase& c = GetParam();
		PointLists points(10);
		for (int f = 0; f < 4; ++f)
			points[f].push_back(point(c.startA + c.stepA * f, 200));
		for (int f = 5; f < 10; ++f)
			points[f].push_back(point(c.startB + c.stepA * (f - 5), 200));

		PointLists unjoined = points;
		Tracking noJoin;
		noJoin.join = false;
		EXPECT_EQ(noJoin.run(unjoined).first, 2);

		const auto [count, removed] = Tracking{}.run(points);
		EXPECT_EQ(count, c.expectedCount);
		if (c.expectedCount == 1)
		{
			EXPECT_EQ(ids(points), std::set<int>{0});
		}
		EXPECT_EQ(countPoints(points), 9u);
		EXPECT_EQ(countPoints(removed), 0u);
	}

	// The start must lie within one marker radius of the point the motion predicts, whichever way the marker
	// moves; a piece that is merely near (two radii off the prediction, as a neighbouring marker's piece
	// would be) is no continuation.
	INSTANTIATE_TEST_SUITE_P(Examples, PointTrackingJoin,
		testing::Values(JoinCase{"PredictedAlongTheMotion", 100, 5, 125, 1}, JoinCase{"ReversedMotionPredicted", 200, -5, 175, 1},
			JoinCase{"MissesThePrediction", 100, 5, 135, 2}, JoinCase{"ReversedMotionMissesThePrediction", 200, -5, 165, 2},
			JoinCase{"FarBeyondThePrediction", 100, 5, 145, 2}, JoinCase{"ReversedMotionFarBeyondThePrediction", 200, -5, 155, 2}),
		[](const auto& info) { return std::string(info.param.name); });

	namespace
	{
		/// Column of a bead on a circle of 110 pixels' radius about the axis, seen at 3.75° a frame: it turns
		/// at the edge of the phantom's silhouette (column 200) in frame 12.
		double turningColumn(int f) { return 90.0 + 110.0 * std::cos((f - 12) * 3.75 * std::numbers::pi / 180.0); }

		/// 24 frames of a bead (radius 4.3 pixels) that slows down towards the edge of the phantom's
		/// silhouette, is lost for five frames while it turns there (it touches a neighbour), and comes back
		/// the other way; `sign` −1 mirrors it left to right. A second bead passes in every frame 60 pixels
		/// lower.
		PointLists turningAtTheSilhouette(double sign)
		{
			PointLists points(24);
			for (int f = 0; f < 24; ++f)
				if (f < 10 || f > 14)
					points[size_t(f)].push_back(point(200 + sign * (turningColumn(f) - 200), 280, 4.3));
			for (int f = 0; f < 24; ++f)
				points[size_t(f)].push_back(point(100 + 8 * f, 340, 4.3));
			return points;
		}
	}

	// A bead that turns back while it is lost follows its motion across the turn: it is one track on either
	// side of the silhouette, and the bead that passes stays a track of its own. Its motion reverses, so with
	// the convexity check (its hexagon is flat) it stays in two pieces.
	TEST(PointTracking, BeadTurningBackWhileLostIsJoinedOnEitherSide)
	{
		for (const double sign : {1.0, -1.0})
			for (const bool convexity : {false, true})
			{
				SCOPED_TRACE(testing::Message() << (sign > 0 ? "turning at the right edge" : "turning at the left edge") << ", convexity check "
												<< convexity);
				PointLists points = turningAtTheSilhouette(sign);
				Tracking open;
				open.closed = false;
				open.convexity = convexity;
				const auto [count, removed] = open.run(points);
				EXPECT_EQ(count, convexity ? 3 : 2);
				const int first = idAt(points, 0, 200 + sign * (turningColumn(0) - 200), 280);
				const int last = idAt(points, 23, 200 + sign * (turningColumn(23) - 200), 280);
				EXPECT_EQ(first == last, !convexity);
				EXPECT_NE(first, idAt(points, 0, 100, 340));
				EXPECT_EQ(countPoints(points), 43u);
			}
	}

	namespace
	{
		/// 10 frames of two markers' broken tracks: A moves right from x = 100 in frames 0-3, B from x = 75 in
		/// frames 5-9, 5 pixels a frame. B's last point, moved on by one frame, lands on A's first: joined
		/// across the ends of the sequence they would make one track, although B never comes near A within
		/// the scan.
		PointLists piecesMeetingAcrossTheEnds()
		{
			PointLists points(10);
			for (int f = 0; f < 4; ++f)
				points[f].push_back(point(100 + 5 * f, 200));
			for (int f = 5; f < 10; ++f)
				points[f].push_back(point(75 + 5 * (f - 5), 200));
			return points;
		}

		/// A cone-beam set of 10 frames whose legacy geometry turns by the given angle range.
		std::unique_ptr<SharedImageSet> scanOf(double angleRange)
		{
			auto set = TestSets::makeProjections(10);
			ConeBeamMetadata::get(*set).geometry() = TestSets::legacyGeometry(8.0, 6.0, true);
			ConeBeamMetadata::get(*set).geometry().m_pars[ConeBeamGeometry::AngleRange] = angleRange;
			return set;
		}
	}

	// Pieces are joined across the ends of the sequence only when the scan comes back to its start: on a
	// short scan the last frame is no neighbour of the first.
	TEST(PointTracking, PiecesAreJoinedAcrossTheEndsOnlyOfAClosedScan)
	{
		PointLists closedScan = piecesMeetingAcrossTheEnds();
		EXPECT_EQ(Tracking{}.run(closedScan).first, 1);
		PointLists shortScan = piecesMeetingAcrossTheEnds();
		Tracking open;
		open.closed = false;
		EXPECT_EQ(open.run(shortScan).first, 2);
		EXPECT_NE(idAt(shortScan, 0, 100, 200), idAt(shortScan, 9, 95, 200));
		// Within the scan an open sequence still joins across a gap.
		PointLists gap(10);
		for (int f = 0; f < 4; ++f)
			gap[f].push_back(point(100 + 5 * f, 200));
		for (int f = 5; f < 10; ++f)
			gap[f].push_back(point(125 + 5 * (f - 5), 200));
		EXPECT_EQ(open.run(gap).first, 1);

		// The calibration tells from the set's geometry whether its scan closes: frames i · range / 9 apart,
		// a full turn at 324° (the step from the last frame back to the first is one step), short at 200°
		// and at 300°.
		struct Row
		{
			double angleRange;
			int tracks;
		};
		for (const Row& r : {Row{200.0, 2}, Row{300.0, 2}, Row{324.0, 1}, Row{360.0, 1}})
		{
			auto set = scanOf(r.angleRange);
			ConeBeamCalibration calibration(set.get());
			calibration.setImagePoints(piecesMeetingAcrossTheEnds());
			EXPECT_EQ(calibration.trackPoints(), r.tracks) << r.angleRange;
		}
	}

	TEST(PointTracking, TrackWithAPointInEveryFrameIsNeverJoined)
	{
		PointLists points(10);
		for (int f = 0; f < 10; ++f)
			points[f].push_back(point(100 + 5 * f, 200));
		// A fragment right where the full track's motion would continue after its last frame.
		for (int f = 1; f < 4; ++f)
			points[f].push_back(point(150 + 5 * (f - 1), 200));
		const auto [count, removed] = Tracking{}.run(points);
		EXPECT_EQ(count, 2);
		EXPECT_NE(idAt(points, 0, 100, 200), idAt(points, 1, 150, 200));
	}

	namespace
	{
		Eigen::Vector2d onCircle(double radius, double degrees)
		{
			const double a = degrees * std::numbers::pi / 180.0;
			return {200 + radius * std::cos(a), 200 + radius * std::sin(a)};
		}

		/// 20 frames: piece A on a circle of radius 100 in frames 0-3 (5 degrees a frame), piece B from frame 5
		/// either going on around the same circle or turning back on a smaller one.
		PointLists turningPieces(bool turnsBack)
		{
			PointLists points(20);
			for (int f = 0; f < 4; ++f)
			{
				const Eigen::Vector2d p = onCircle(100, 5.0 * f);
				points[f].push_back(point(p.x(), p.y()));
			}
			for (int f = 5; f < 10; ++f)
			{
				const Eigen::Vector2d p = turnsBack ? onCircle(60, 25.0 - 5.0 * (f - 5)) : onCircle(100, 25.0 + 5.0 * (f - 5));
				points[f].push_back(point(p.x(), p.y()));
			}
			return points;
		}
	}

	// A piece that goes on along the circle is joined with and without the check; one that turns back onto
	// another circle does not continue the motion and is never joined.
	TEST(PointTracking, ConvexityCheckJoinsATurningSuccessorOnlyWhenTheHexagonIsConvex)
	{
		Tracking t;
		t.gapTolerant = false;
		t.threshold = 80;
		for (const bool turnsBack : {false, true})
			for (const bool check : {false, true})
			{
				SCOPED_TRACE(testing::Message() << "turnsBack " << turnsBack << ", checkConvexity " << check);
				PointLists points = turningPieces(turnsBack);
				t.convexity = check;
				const int expected = turnsBack ? 2 : 1;
				EXPECT_EQ(t.run(points).first, expected);
			}
	}

	// ---- isConvex ----

	TEST(PointTracking, IsConvex)
	{
		using Track = std::vector<std::pair<Eigen::Vector2d, int>>;
		const auto around = [](std::initializer_list<double> degrees) {
			Track t;
			for (double d : degrees)
				t.emplace_back(onCircle(50, d), 0);
			return t;
		};
		// Six points in order around a circle, in two tracks of three.
		std::vector<Track> tracks = {around({0, 60, 120}), around({180, 240, 300})};
		EXPECT_TRUE(PointExtraction::isConvex({0}, {1}, tracks));
		// The same points split over four tracks, grouped in order.
		std::vector<Track> split = {around({0}), around({60, 120}), around({180, 240}), around({300})};
		EXPECT_TRUE(PointExtraction::isConvex({0, 1}, {2, 3}, split));

		// A single-point track gives three equal vertices.
		std::vector<Track> single = {around({0}), around({180, 240, 300})};
		EXPECT_FALSE(PointExtraction::isConvex({0}, {1}, single));

		// Every turn goes the same way, but the hexagon winds round twice and crosses itself.
		std::vector<Track> twice = {around({0, 100, 200}), around({300, 40, 140})};
		EXPECT_FALSE(PointExtraction::isConvex({0}, {1}, twice));

		// A piece without points gives no hexagon.
		std::vector<Track> empty = {around({0, 60, 120}), {}};
		EXPECT_FALSE(PointExtraction::isConvex({0}, {1}, empty));
	}

	// ---- joinTracks and removeIncompleteTracks ----

	namespace
	{
		/// Frames holding points with ids 2, 5, 7 and 9 (and one untracked point); x of a point is its id.
		PointLists idFrames()
		{
			return {{point(2, 0, 5, 2), point(5, 0, 5, 5)}, {point(7, 0, 5, 7), point(-1, 0, 5, -1), point(2, 0, 5, 2)}, {point(9, 0, 5, 9)}};
		}

		struct GroupCase
		{
			std::vector<std::vector<int>> groups;
			std::vector<std::pair<int, int>> expected; ///< (old id, new id)
		};
	}

	TEST(PointTracking, JoinTracksAppliesGroupsInOrderAndRenumbers)
	{
		const std::vector<GroupCase> cases = {
			{{}, {{2, 0}, {5, 1}, {7, 2}, {9, 3}}},
			{{{5}}, {{2, 0}, {5, 1}, {7, 2}, {9, 3}}},
			{{{9, 2}}, {{2, 2}, {5, 0}, {7, 1}, {9, 2}}},
			// b takes a; then c takes b's old id, not a.
			{{{2, 5}, {5, 7}}, {{2, 0}, {5, 0}, {7, 1}, {9, 2}}},
			// A negative id in a group names no track.
			{{{-1, 9}, {2, -1, 7}}, {{2, 0}, {5, 1}, {7, 0}, {9, 2}}},
		};
		for (size_t k = 0; k < cases.size(); ++k)
		{
			SCOPED_TRACE(k);
			PointLists points = idFrames();
			const int count = PointExtraction::joinTracks(points, cases[k].groups);
			std::set<int> newIds;
			for (const auto& [oldId, newId] : cases[k].expected)
				newIds.insert(newId);
			EXPECT_EQ(count, static_cast<int>(newIds.size()));
			for (const auto& list : points)
				for (const auto& p : list)
				{
					const int oldId = static_cast<int>(p.center[0]);
					if (oldId < 0)
					{
						EXPECT_EQ(p.trackId, -1);
						continue;
					}
					const auto e = std::find_if(cases[k].expected.begin(), cases[k].expected.end(), [&](const auto& m) { return m.first == oldId; });
					EXPECT_EQ(p.trackId, e->second) << "old id " << oldId;
				}
		}
		PointLists none;
		EXPECT_EQ(PointExtraction::joinTracks(none, {{0, 1}}), 0);
	}

	TEST(PointTracking, RemoveIncompleteTracks)
	{
		// Id 4 is in every frame; id 1 in two of three; id 8 once; one point carries a negative id.
		const PointLists input = {
			{point(1, 0, 5, 8), point(2, 0, 5, 4), point(3, 0, 5, 1)},
			{point(4, 0, 5, 1), point(5, 0, 5, 4), point(6, 0, 5, -3)},
			{point(7, 0, 5, 4)},
		};

		// A limit above the frame count is the frame count: only id 4 has three points.
		PointLists points = input;
		PointLists removed(3);
		EXPECT_EQ(PointExtraction::removeIncompleteTracks(points, 10, &removed), 1);
		EXPECT_EQ(ids(points), std::set<int>{0});
		EXPECT_EQ(countPoints(points), 3u);
		ASSERT_EQ(removed[0].size(), 2u);
		// Walked from the end of the list: the later point comes first, with its old id.
		EXPECT_EQ(removed[0][0].center[0], 3);
		EXPECT_EQ(removed[0][0].trackId, 1);
		EXPECT_EQ(removed[0][1].center[0], 1);
		EXPECT_EQ(removed[0][1].trackId, 8);
		ASSERT_EQ(removed[1].size(), 2u);
		EXPECT_EQ(removed[1][0].trackId, -3);
		EXPECT_EQ(removed[1][1].trackId, 1);

		points = input;
		EXPECT_EQ(PointExtraction::removeIncompleteTracks(points, 2, nullptr), 2);
		EXPECT_EQ(idAt(points, 0, 3, 0), 0); // id 1 becomes 0, id 4 becomes 1
		EXPECT_EQ(idAt(points, 2, 7, 0), 1);
		EXPECT_EQ(countPoints(points), 5u);

		// A removed list shorter than the point lists grows rather than being written past its end.
		points = input;
		PointLists shortRemoved;
		EXPECT_EQ(PointExtraction::removeIncompleteTracks(points, 3, &shortRemoved), 1);
		EXPECT_EQ(shortRemoved.size(), 3u);
		EXPECT_EQ(countPoints(shortRemoved), 4u);

		PointLists none;
		EXPECT_EQ(PointExtraction::removeIncompleteTracks(none, 2, nullptr), 0);
	}

	// ---- sortTracks ----

	TEST(PointTracking, SortTracksByRowOrByAngleWhenClose)
	{
		struct Case
		{
			bool descending, angleWhenClose;
			double separation;
			bool firstAtPiForTrack0;
			int newIdOfTrack0;
		};
		// Track 0 has the smaller mean row. With the first point of track 0 at angle 0 and that of track 1 at pi,
		// the angle puts track 0 first; swapped, track 1.
		const Case cases[] = {
			{false, false, 50, false, 0},
			{true, false, 50, false, 1},
			{false, true, 50, true, 1},
			{true, true, 50, false, 0},
			{false, true, 50.0001, true, 0},
			{true, true, 50.0001, false, 1},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << c.descending << c.angleWhenClose << " " << c.separation << " " << c.firstAtPiForTrack0);
			const double y1 = 100 + c.separation;
			const double s0 = c.firstAtPiForTrack0 ? -1 : 1;
			// Track 1's first point lies at the angle opposite to track 0's.
			PointLists points = {{point(100 + 10 * s0, 100, 5, 0), point(100 - 10 * s0, y1, 5, 1)},
				{point(100 - 10 * s0, 100, 5, 0), point(100 + 10 * s0, y1, 5, 1)}};
			PointExtraction::sortTracks(points, c.descending, c.angleWhenClose);
			EXPECT_EQ(points[0][0].trackId, c.newIdOfTrack0);
			EXPECT_EQ(points[1][0].trackId, c.newIdOfTrack0);
			EXPECT_EQ(points[0][1].trackId, 1 - c.newIdOfTrack0);
			EXPECT_EQ(points[1][1].trackId, 1 - c.newIdOfTrack0);
		}
	}

	TEST(PointTracking, SortTracksWithACyclicComparisonStillNumbersEveryTrack)
	{
		// A and B, and B and C, are close and ordered by angle (A, B, C); A and C are far apart and ordered by
		// row, descending (C before A).
		const auto track = [](Eigen::Vector2d mean, double angle, int id) {
			const Eigen::Vector2d o(10 * std::cos(angle), 10 * std::sin(angle));
			return std::make_pair(point(mean.x() + o.x(), mean.y() + o.y(), 5, id), point(mean.x() - o.x(), mean.y() - o.y(), 5, id));
		};
		const auto a = track({100, 100}, -2.0, 4), b = track({100, 140}, 0.0, 7), c = track({100, 180}, 2.0, 9);
		PointLists points = {{a.first, b.first, c.first, point(0, 0, 5, -2)}, {c.second, a.second, b.second}};
		PointExtraction::sortTracks(points, true, true);
		EXPECT_EQ(ids(points), (std::set<int>{-2, 0, 1, 2}));
		EXPECT_EQ(points[1][1].trackId, points[0][0].trackId);
		EXPECT_EQ(points[1][2].trackId, points[0][1].trackId);
		EXPECT_EQ(points[1][0].trackId, points[0][2].trackId);
		EXPECT_EQ(points[0][3].trackId, -2);
	}

	// ---- removeBigPoints ----

	TEST(PointTracking, RemoveBigPointsComparesWithTheWindowMean)
	{
		struct Case
		{
			int frames;
			int bigFrame;
			double bigRadius;
			std::vector<int> hugeFrames; ///< frames with a point of radius 50 in the big point's track
			size_t expectedRemoved;
			bool bigRemoved;
		};
		const Case cases[] = {
			// The window mean includes the point itself: 7 > 1.2 * 107 / 21, 6 < 1.2 * 106 / 21.
			{21, 3, 7.0, {}, 1, true},
			{21, 3, 6.0, {}, 0, false},
			// Under 21 frames the window is the whole sequence: a huge radius anywhere raises the mean enough to
			// keep the big point (and goes itself).
			{15, 0, 7.0, {11}, 1, false},
			// With 25 frames the window of frame 0 is frames 15 … 24 and 0 … 10, that of frame 24 is 14 … 24 and
			// 0 … 9: huge radii outside it do not save the big point.
			{25, 0, 7.0, {11, 12, 13, 14}, 5, true},
			{25, 24, 7.0, {10, 11, 12, 13}, 5, true},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << c.frames << " frames, big point in frame " << c.bigFrame);
			PointLists points(c.frames);
			for (int f = 0; f < c.frames; ++f)
			{
				const bool huge = std::find(c.hugeFrames.begin(), c.hugeFrames.end(), f) != c.hugeFrames.end();
				points[f].push_back(point(100, 100, huge ? 50.0 : (f == c.bigFrame ? c.bigRadius : 5.0), 0));
				points[f].push_back(point(300, 100, 5.0, 1));
			}
			LogRecorder log(1);
			PointExtraction::removeBigPoints(points, 1.2);
			EXPECT_EQ(countPoints(points), 2u * c.frames - c.expectedRemoved);
			EXPECT_EQ(points[c.bigFrame].size(), c.bigRemoved ? 1u : 2u);
			if (c.expectedRemoved > 0)
				EXPECT_TRUE(log.contains(2, kCategory, std::to_string(c.expectedRemoved) + " points were removed due to large radius"));
			else
				EXPECT_EQ(log.count(kCategory), 0u);
		}
	}

	// ---- addPointsOnEllipsoid ----

	namespace
	{
		/// A point of the ellipse with centre c, half axes 80 and 30, tilted by 20 degrees, at parameter t
		/// (degrees), moved `scale` times as far from the centre.
		Eigen::Vector2d onEllipse(double tDegrees, Eigen::Vector2d c = {300, 200}, double scale = 1.0)
		{
			const double t = tDegrees * std::numbers::pi / 180.0, tilt = 20.0 * std::numbers::pi / 180.0;
			const Eigen::Vector2d local(80 * std::cos(t), 30 * std::sin(t));
			const Eigen::Vector2d turned(std::cos(tilt) * local.x() - std::sin(tilt) * local.y(), std::sin(tilt) * local.x() + std::cos(tilt) * local.y());
			return c + scale * turned;
		}

		/// Frames 0 … frames − 1; track `id` has a point on its ellipse at parameter 30 f in every frame f not
		/// in `skip`.
		void addEllipseTrack(PointLists& points, int id, Eigen::Vector2d centre, int frames, std::set<int> skip = {})
		{
			if (points.size() < static_cast<size_t>(frames))
				points.resize(frames);
			for (int f = 0; f < frames; ++f)
				if (!skip.count(f))
				{
					const Eigen::Vector2d p = onEllipse(30.0 * f, centre);
					points[f].push_back(point(p.x(), p.y(), 5, id));
				}
		}

		void complete(PointLists& points, const PointLists& candidates, bool addPoints, bool removeDuplicates = false)
		{
			PointExtraction::CompletionOptions options;
			options.addCandidates = addPoints;
			options.addTolerance = 1e-4f;
			options.mirror = true;
			options.removeDuplicates = removeDuplicates;
			options.duplicateDistance = 0.5f;
			PointExtraction::addPointsOnEllipsoid(points, candidates, options);
		}
	}

	TEST(PointTracking, CompletionMirrorsThroughTheConicCentreAndAddsCandidatesOnIt)
	{
		PointLists points;
		addEllipseTrack(points, 0, {300, 200}, 12, {5, 7});
		// An untracked point left in the lists takes no part.
		points[6].push_back(point(10, 10, 5, -1));
		PointLists candidates(12);
		const Eigen::Vector2d exact = onEllipse(150), off = onEllipse(210, {300, 200}, 1.01), taken = onEllipse(95);
		candidates[5] = {point(exact.x(), exact.y(), 4, -1)};
		candidates[7] = {point(off.x(), off.y(), 4, -1)};
		// Frame 3 already holds a point of the track: a second one would break the pairing with markers.
		candidates[3] = {point(taken.x(), taken.y(), 4, -1)};

		LogRecorder log(1);
		complete(points, candidates, true);

		ASSERT_EQ(points[5].size(), 1u);
		EXPECT_EQ(points[5][0].trackId, 0);
		EXPECT_EQ(at(points[5][0]), exact);
		EXPECT_EQ(points[5][0].radius, 4);
		EXPECT_TRUE(points[7].empty());
		EXPECT_EQ(points[3].size(), 1u);
		EXPECT_TRUE(log.contains(1, kCategory, "to track 0, with hyperparabola value = "));
		EXPECT_TRUE(log.contains(1, kCategory, "Found center of hyperbola at: : (300, 200)"));
		EXPECT_TRUE(log.contains(1, kCategory, "Level Set is an real valued ellipse: 1"));

		// The track's real points in the order gathered: frames in order, then the added one.
		std::vector<Eigen::Vector2d> real;
		for (int f = 0; f < 12; ++f)
			if (f != 5 && f != 7)
				real.push_back(onEllipse(30.0 * f));
		real.push_back(exact);
		ASSERT_EQ(points.size(), 12u + real.size());
		for (size_t k = 0; k < real.size(); ++k)
		{
			const auto& list = points[12 + k];
			ASSERT_EQ(list.size(), 1u);
			const Eigen::Vector2d expected = Eigen::Vector2d(600, 400) - real[real.size() - 1 - k];
			EXPECT_LT((at(list[0]) - expected).norm(), 1e-6) << "list " << k;
			EXPECT_EQ(list[0].trackId, 0);
		}
	}

	TEST(PointTracking, CompletionAppendsAsManyListsAsTheLongestFittedTrackHasPoints)
	{
		PointLists points;
		addEllipseTrack(points, 0, {300, 200}, 12);
		addEllipseTrack(points, 1, {150, 350}, 8);
		// Track 2 moves along a row: too little vertical spread to fit a conic.
		for (int f = 0; f < 12; ++f)
			points[f].push_back(point(100 + 3 * f, 50, 5, 2));
		// A candidate on track 2's row is not added to it.
		PointLists candidates(12);
		candidates[3] = {point(150, 50, 5, -1)};
		const PointLists before = points;

		LogRecorder log(1);
		complete(points, candidates, true);
		EXPECT_TRUE(log.contains(1, kCategory, "Track 2: mean = 50, var = 0"));
		ASSERT_EQ(points.size(), 24u);
		for (size_t f = 0; f < 12; ++f)
			EXPECT_EQ(points[f].size(), before[f].size());
		// The first appended list holds the mirrors of both fitted tracks' last points.
		ASSERT_EQ(points[12].size(), 2u);
		EXPECT_EQ(points[12][0].trackId, 0);
		EXPECT_LT((at(points[12][0]) - (Eigen::Vector2d(600, 400) - onEllipse(330))).norm(), 1e-6);
		EXPECT_EQ(points[12][1].trackId, 1);
		EXPECT_LT((at(points[12][1]) - (Eigen::Vector2d(300, 700) - onEllipse(210, {150, 350}))).norm(), 1e-6);
		EXPECT_EQ(points[19].size(), 2u);
		EXPECT_EQ(points[20].size(), 1u);
		for (size_t k = 12; k < 24; ++k)
			for (const auto& p : points[k])
				EXPECT_NE(p.trackId, 2);

		// Only the flat track: nothing is fitted and nothing appended.
		PointLists flat(12);
		for (int f = 0; f < 12; ++f)
			flat[f].push_back(point(100 + 3 * f, 50 + 0.4 * (f % 2), 5, 0));
		complete(flat, candidates, true);
		EXPECT_EQ(flat.size(), 12u);
		EXPECT_EQ(countPoints(flat), 12u);
	}

	TEST(PointTracking, CompletionDropsMirrorsThatFallOnRealPoints)
	{
		// Twelve points every 30 degrees: every mirror is another real point of the track.
		PointLists points;
		addEllipseTrack(points, 0, {300, 200}, 12);
		LogRecorder log(1);
		complete(points, {}, false, true);
		EXPECT_EQ(points.size(), 12u);
		EXPECT_TRUE(log.contains(1, kCategory, "Removing points from track 0 with currently 12 points ..."));
		EXPECT_TRUE(log.contains(1, kCategory, "... number of points after removal: 0"));

		// Half of them (parameters 0 … 150): no mirror meets a real point.
		PointLists half;
		addEllipseTrack(half, 0, {300, 200}, 6);
		complete(half, {}, false, true);
		EXPECT_EQ(half.size(), 12u);
	}

	// ---- ConeBeamCalibration::trackPoints on a projected helix phantom ----

	namespace
	{
		/// Marker points of a 24-marker helix (radius 50, 8 mm and 2 pi / 23 from one marker to the next)
		/// projected over 96 frames, 3.75 degrees apart, onto a 512 x 512 detector of 400 mm (source-detector
		/// 1200, source-isocentre 700), with every marker missing in two frames, five spurious points a frame
		/// and 0.2 px of jitter; points stand in each frame in random order.
		///
		/// The scan makes a full turn because the joining of broken tracks treats the sequence as closed: on a
		/// half turn the last frame is followed by the first one seen from the other side, and a piece ending
		/// in the last frames can be joined to another marker's piece starting in the first ones.
		struct HelixPoints
		{
			static constexpr int kMarkers = 24;
			static constexpr int kFrames = 96;

			PointLists points;
			/// The marker of every point by its position; −1 for a spurious point.
			std::map<std::pair<double, double>, int> markerAt;

			HelixPoints()
			{
				ScanFixture::CircularScan scan;
				scan.sod = 700;
				scan.sdd = 1200;
				scan.width = scan.height = 512;
				scan.pixel = 400.0 / 512.0;
				scan.frames = kFrames;
				scan.arc = 360;

				std::vector<Eigen::Vector3d> markers;
				double angle = 0.0, z = -kMarkers * 8.0 / 2.0;
				for (int k = 0; k < kMarkers; ++k)
				{
					angle += 2.0 * std::numbers::pi / 23.0;
					z += 8.0;
					markers.emplace_back(50.0 * std::cos(angle), 50.0 * std::sin(angle), z);
				}

				std::mt19937 random(57);
				std::uniform_real_distribution<double> jitter(-0.2, 0.2), anywhere(0.0, 512.0);
				std::uniform_int_distribution<int> anyFrame(0, kFrames - 1);
				std::vector<std::set<int>> missing(kMarkers);
				for (auto& m : missing)
					while (m.size() < 2)
						m.insert(anyFrame(random));

				points.resize(kFrames);
				std::vector<Eigen::Vector2d> previousSpurious;
				for (int f = 0; f < kFrames; ++f)
				{
					const Eigen::Matrix<double, 3, 4> p = scan.projectionMatrix(f);
					std::vector<Eigen::Vector2d> projected;
					for (int k = 0; k < kMarkers; ++k)
					{
						const Eigen::Vector3d h = p * markers[k].homogeneous();
						const Eigen::Vector2d c = h.hnormalized();
						projected.push_back(c);
						if (missing[k].count(f))
							continue;
						// A sphere of radius 2.5 mm, magnified at its depth.
						// One draw at a time (y first, as the fixture was made): argument order is the compiler's.
						const double jy = jitter(random), jx = jitter(random);
						add(f, c + Eigen::Vector2d(jx, jy), 2.5 * scan.sdd / h.z() / scan.pixel, k);
					}
					std::vector<Eigen::Vector2d> spurious;
					while (spurious.size() < 5)
					{
						const double cy = anywhere(random), cx = anywhere(random);
						const Eigen::Vector2d c(cx, cy);
						const auto farFrom = [&c](const std::vector<Eigen::Vector2d>& others) {
							return std::all_of(others.begin(), others.end(), [&c](const Eigen::Vector2d& o) { return (o - c).norm() >= 25.0; });
						};
						if (farFrom(projected) && farFrom(previousSpurious))
							spurious.push_back(c);
					}
					for (const auto& c : spurious)
						add(f, c, 5.0, -1);
					previousSpurious = spurious;
					std::shuffle(points[f].begin(), points[f].end(), random);
				}
			}

			void add(int frame, const Eigen::Vector2d& c, double radius, int marker)
			{
				points[frame].push_back(point(c.x(), c.y(), radius, -1));
				markerAt[{c.x(), c.y()}] = marker;
			}
		};
	}

	class PointTrackingHelix : public testing::TestWithParam<bool>
	{
	};

	TEST_P(PointTrackingHelix, EveryMarkerBecomesOneTrackOrderedByDescendingRow)
	{
		const HelixPoints helix;
		ConeBeamCalibration calibration(nullptr);
		calibration.setImagePoints(helix.points);
		auto params = calibration.pointExtractionParams();
		params.completeTracksWithMirrorPoints = GetParam();
		params.restoreDeletedPoints = GetParam();
		calibration.setPointExtractionParams(params);

		LogRecorder log(1);
		const int count = calibration.trackPoints();
		EXPECT_EQ(count, HelixPoints::kMarkers);
		EXPECT_TRUE(log.contains(1, ConeBeamCalibration::kCategory, "24 tracks"));

		PointLists tracked;
		calibration.imagePoints(tracked);
		ASSERT_EQ(tracked.size(), static_cast<size_t>(HelixPoints::kFrames));
		std::vector<std::set<int>> markersOfTrack(count);
		std::vector<double> rowSum(count, 0.0);
		std::vector<int> points(count, 0);
		for (const auto& list : tracked)
			for (const auto& p : list)
			{
				ASSERT_GE(p.trackId, 0);
				ASSERT_LT(p.trackId, count);
				const auto m = helix.markerAt.find({p.center[0], p.center[1]});
				ASSERT_NE(m, helix.markerAt.end());
				markersOfTrack[p.trackId].insert(m->second);
				rowSum[p.trackId] += p.center[1];
				++points[p.trackId];
			}
		std::set<int> markersSeen;
		for (int t = 0; t < count; ++t)
		{
			SCOPED_TRACE(t);
			ASSERT_EQ(markersOfTrack[t].size(), 1u);
			const int marker = *markersOfTrack[t].begin();
			EXPECT_GE(marker, 0) << "a spurious point kept a track";
			EXPECT_TRUE(markersSeen.insert(marker).second) << "marker " << marker << " in two tracks";
			if (t > 0)
			{
				EXPECT_GT(rowSum[t - 1] / points[t - 1], rowSum[t] / points[t]);
			}
		}
	}

	INSTANTIATE_TEST_SUITE_P(WithAndWithoutCompletion, PointTrackingHelix, testing::Bool(),
		[](const auto& info) { return info.param ? std::string("WithMirrorCompletion") : std::string("TrackingOnly"); });

	TEST(PointTracking, CompletionAddsACandidateToEveryTrackWhoseConicItFits)
	{
		// The origin has conic value 0 for every track: a tolerance above 1 accepts it for both.
		PointLists points;
		addEllipseTrack(points, 0, {300, 200}, 12, {4});
		addEllipseTrack(points, 1, {150, 350}, 12, {4});
		PointLists candidates(5);
		candidates[4] = {point(0, 0, 3, -1)};
		PointExtraction::CompletionOptions options;
		options.addCandidates = true;
		options.addTolerance = 1.5f;
		options.mirror = true;
		options.removeDuplicates = false;
		options.duplicateDistance = 0.5f;
		PointExtraction::addPointsOnEllipsoid(points, candidates, options);
		ASSERT_EQ(points[4].size(), 2u);
		EXPECT_EQ(points[4][0].trackId, 0);
		EXPECT_EQ(points[4][1].trackId, 1);
		EXPECT_EQ(at(points[4][1]), Eigen::Vector2d(0, 0));
		EXPECT_EQ(candidates[4].size(), 1u);
		EXPECT_EQ(candidates[4][0].trackId, -1);
	}

	TEST(PointTracking, CompletionOfAHyperbolaTrack)
	{
		// One branch of (x − 300)(y − 200) = 400: a hyperbola-type fit, whose logged value is the negated sum.
		const auto branch = [](double u) { return Eigen::Vector2d(300 + u, 200 + 400 / u); };
		PointLists points(8);
		for (int f = 0; f < 8; ++f)
			if (f != 3)
			{
				const Eigen::Vector2d p = branch(10.0 + 8.0 * f);
				points[f].push_back(point(p.x(), p.y(), 5, 0));
			}
		PointLists candidates(8);
		const Eigen::Vector2d onIt = branch(33.0);
		candidates[3] = {point(onIt.x(), onIt.y(), 5, -1)};

		LogRecorder log(1);
		complete(points, candidates, true);
		ASSERT_EQ(points[3].size(), 1u);
		EXPECT_EQ(points[3][0].trackId, 0);
		EXPECT_TRUE(log.contains(1, kCategory, "with hyperparabola value = -1"));
		EXPECT_TRUE(log.contains(1, kCategory, "Level Set is an real valued ellipse: 0"));
		EXPECT_TRUE(log.contains(1, kCategory, "Found center of hyperbola at: : (300, 200)"));
		// The mirror of the added point (the last one gathered) through the centre opens the appended lists.
		ASSERT_EQ(points.size(), 16u);
		EXPECT_LT((at(points[8][0]) - (Eigen::Vector2d(600, 400) - onIt)).norm(), 1e-6);
	}

	namespace
	{
		/// Where a bead on a turning phantom stands in frame f: 5° a frame on an ellipse 100 pixels wide and
		/// 25 high, at the end of which (column 200) it turns in frame 14, where its path bends most.
		Eigen::Vector2d onTurningEllipse(int f, double row)
		{
			const double a = (f - 14) * 5.0 * std::numbers::pi / 180.0;
			return {100.0 + 100.0 * std::cos(a), row + 25.0 * std::sin(a)};
		}
	}

	// A bead hidden for up to eight frames where its path bends is one track again: its motion on either side
	// of the gap meets in the middle, although the motion of one side alone misses the other side by more than
	// a radius after so many frames. A neighbour on the same path a few radii lower, hidden over other frames,
	// is never taken for it.
	TEST(PointTracking, BeadHiddenForSeveralFramesWherePathBendsIsJoinedNotWithItsNeighbour)
	{
		struct Row
		{
			int upperFrom, lowerFrom, length;
		};
		for (const Row& r : {Row{10, 13, 8}, Row{8, 12, 8}, Row{13, 10, 7}})
		{
			SCOPED_TRACE(testing::Message() << "hidden " << r.length << " frames from " << r.upperFrom << " and " << r.lowerFrom);
			constexpr double kUpper = 200.0, kLower = 214.0;
			PointLists points(32);
			for (int f = 0; f < 32; ++f)
			{
				if (f < r.upperFrom || f >= r.upperFrom + r.length)
					points[size_t(f)].push_back(point(onTurningEllipse(f, kUpper).x(), onTurningEllipse(f, kUpper).y()));
				if (f < r.lowerFrom || f >= r.lowerFrom + r.length)
					points[size_t(f)].push_back(point(onTurningEllipse(f, kLower).x(), onTurningEllipse(f, kLower).y()));
			}
			Tracking open;
			open.closed = false;
			const auto [count, removed] = open.run(points);
			EXPECT_EQ(count, 2);
			EXPECT_EQ(countPoints(removed), 0u);
			const int upper = idAt(points, 0, onTurningEllipse(0, kUpper).x(), onTurningEllipse(0, kUpper).y());
			const int lower = idAt(points, 0, onTurningEllipse(0, kLower).x(), onTurningEllipse(0, kLower).y());
			EXPECT_NE(upper, lower);
			EXPECT_EQ(idAt(points, 31, onTurningEllipse(31, kUpper).x(), onTurningEllipse(31, kUpper).y()), upper);
			EXPECT_EQ(idAt(points, 31, onTurningEllipse(31, kLower).x(), onTurningEllipse(31, kLower).y()), lower);
		}
	}
}
