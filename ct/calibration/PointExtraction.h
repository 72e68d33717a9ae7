#pragma once

#include "ct/calibration/ConeBeamCalibration.h"

#include <Eigen/Core>

#include <utility>
#include <vector>

namespace Ostrelan::CT
{
	/// Static operations on the per-frame marker point lists of the marker calibration (list i belongs to
	/// frame i). The class keeps no state.
	class PointExtraction
	{
	public:
		// ---- Tracking: linking the points of all frames into one track per marker ----

		/// The tracking pipeline: optional gap-tolerant tracking (a track may skip up to `pointTolerance`
		/// frames; points claimed by two tracks are taken out), optional matching of consecutive frames,
		/// removal of tracks shorter than `minTrackLength`, optional joining of tracks that broke apart (the
		/// sequence is treated as closed), optional second removal and optional sorting. Returns the number
		/// of tracks and, per frame, the points taken out of the lists (with the id they had then).
		static std::pair<int, std::vector<std::vector<ConeBeamCalibration::PointInfo>>> trackPoints(
			std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points, double matchingThreshold, bool removeIncomplete,
			int minTrackLength, int pointTolerance, bool matchConsecutiveFrames, bool joinBrokenTracks, bool sortResult,
			bool gapTolerantTracking, bool checkConvexity);

		/// Merges each group of track ids into the group's first id, the groups applied one after the other,
		/// then renumbers the ids that occur to 0 … K − 1 in ascending order. Points with a negative id are
		/// left as they are. Returns K.
		static int joinTracks(std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points, const std::vector<std::vector<int>>& groups);

		/// Removes the tracks with fewer points than min(number of frames, `minTrackLength`), and every
		/// point with a negative id, and renumbers the kept ids to 0 … K − 1 in ascending order. The removed
		/// points go, with their old id, to their frame's list in `removedPoints` (when given). Returns K.
		static int removeIncompleteTracks(std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points, int minTrackLength,
			std::vector<std::vector<ConeBeamCalibration::PointInfo>>* removedPoints);

		/// Renumbers the tracks by their mean row (descending or ascending); with `angleWhenClose`, tracks
		/// whose mean centres lie at most 50 pixels apart are ordered by the angle of their first point
		/// about their mean centre instead. Points with a negative id are left as they are.
		static void sortTracks(std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points, bool descending, bool angleWhenClose);

		/// Erases every point whose radius exceeds `factor` times the mean radius of its track over a window
		/// of up to 21 frames around its own (wrapping around the sequence).
		static void removeBigPoints(std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points, double factor);

		/// Whether the hexagon made of the first, middle and last points of the tracks listed in `first`
		/// and of those listed in `second` is strictly convex and does not cross itself. The int of each
		/// stored point is not read.
		static bool isConvex(const std::vector<int>& first, const std::vector<int>& second,
			const std::vector<std::vector<std::pair<Eigen::Vector2d, int>>>& tracks);

		/// Track completion: fits a conic to every track with a vertical spread, optionally adds the
		/// `candidates` (per frame) that lie on a track's conic to that track, and appends after the last
		/// list the mirror images of the tracks' points through their conic's centre (optionally without
		/// those that fall on a real point of their track), so that an ordering sees centrally symmetric
		/// tracks.
		static void addPointsOnEllipsoid(std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points,
			const std::vector<std::vector<ConeBeamCalibration::PointInfo>>& candidates, bool addPoints, bool mirror, bool removeDuplicates,
			float addTolerance, float duplicateDistance);
	};
}
