#pragma once

#include "ct/calibration/ConeBeamCalibration.h"

#include <Eigen/Core>

#include <utility>
#include <vector>

namespace Ostrelan
{
	class Mask;
	class MemImage;
	template <typename T>
	class TypedImage;
}

namespace Ostrelan::CT
{
	/// Static operations on the per-frame marker point lists of the marker calibration (list i belongs to
	/// frame i). The class keeps no state.
	class PointExtraction
	{
	public:
		/// One marker point, and the per-frame lists of them (list i belongs to frame i).
		using PointInfo = ConeBeamCalibration::PointInfo;
		using PointLists = std::vector<std::vector<PointInfo>>;

		// ---- Extraction: the markers of one frame ----

		/// Log category of the extraction's warnings.
		static constexpr const char* kCategory = "CT.Calibration.PointExtraction";

		/// Finds the dark marker discs of one single-channel frame and appends them to `points` (centre and
		/// radius in pixels, x the column). Five stages: candidate regions of marker size from a watershed
		/// of the gradient magnitude; a background estimate by interpolating the image columns across the
		/// pixels within 6 pixels of a candidate, and the frame minus background normalised to [0, 1]
		/// (markers near 0, background 1); iso-contours of that difference at `isoThreshold`; a circle fitted
		/// in the bounding box of every contour; and the checks of every circle (`acceptCircle`). Then the
		/// whole list is numbered (`assignTrackIds`) and overlapping points are removed
		/// (`removeOverlappingPoints`). The order follows the contours: topmost first, then leftmost.
		///
		/// gradientThreshold: gradient magnitudes (a fraction of the frame's range) at or below it count
		/// as flat. pointContrast: required relative brightness of a ring around each marker (≤ 0: no
		/// test). findOnDifferenceImage: fit the circles on the difference image (true) or on the frame.
		/// contrastEnhancement: divide every column by a high percentile of its values first. mask: pixels
		/// whose mask value is 0 take no part in the gradient and the percentile (null: all pixels).
		///
		/// Returns the number of entries in `points`. A missing frame, or one that is not a single-channel 2-D
		/// image, is refused with an error and leaves the list alone. Safe to call for several frames at once.
		static int extractPoints(const MemImage* image, std::vector<ConeBeamCalibration::PointInfo>& points, double minDiameter,
								 double maxDiameter, double gradientThreshold, double isoThreshold, double pointContrast,
								 bool findOnDifferenceImage, bool contrastEnhancement, const Mask* mask);

		/// Divides every column of the image by the value at 75 % of its sorted unmasked values not above
		/// the saturation level 0.99 (1 when there are none), then clamps the column to 1.
		static void enhanceContrast(TypedImage<float>& image, const Mask* mask);

		/// Whether a circle found in a frame of width × height lies at least half its radius inside the
		/// border; otherwise warns "Discarding point close to image border (x,y,r)".
		static bool isAwayFromBorder(const Eigen::Vector2d& centre, double radius, int width, int height);

		/// Whether every sample of the ring of 8 points at 1.5 radii (those inside the image) is brighter
		/// than (pointContrast + 1) times the mean of the frame over the circle's inner disc (squared
		/// distance below 0.9·r²); otherwise warns "Discarding point with bad border contrast (x,y,r). If
		/// wrong, try to tune Point Contrast parameter". Always true when pointContrast ≤ 0.
		static bool hasBorderContrast(const MemImage& image, const Eigen::Vector2d& centre, double radius, double pointContrast);

		/// Whether the radius lies within [minDiameter / 2, maxDiameter / 2].
		static bool hasMarkerSize(double radius, double minDiameter, double maxDiameter);

		/// The checks of a found circle in this order, the first failing one deciding: border, contrast,
		/// size.
		static bool acceptCircle(const MemImage& image, const Eigen::Vector2d& centre, double radius, double pointContrast,
								 double minDiameter, double maxDiameter);

		/// Numbers the list backwards: entry j of m gets the track id m − 1 − j.
		static void assignTrackIds(std::vector<ConeBeamCalibration::PointInfo>& points);

		/// Removes both points of every pair whose centres lie closer than one of the two radii, with the
		/// warning "Discarding points that are too close to each other: (x,y,r) and (x,y,r)" per pair. The
		/// other points keep their order and track ids.
		static void removeOverlappingPoints(std::vector<ConeBeamCalibration::PointInfo>& points);

		// ---- Tracking: linking the points of all frames into one track per marker ----

		/// The settings of `trackPoints`; the defaults are those the calibration uses.
		struct TrackingOptions
		{
			/// Largest distance (pixels) from a track's point to the point that continues it.
			double matchingThreshold = 10.0;
			/// Gap-tolerant tracking first: a track may skip up to `pointTolerance` frames to the nearest
			/// point; points claimed by two tracks are taken out.
			bool gapTolerantTracking = true;
			/// Then every point takes the id of the nearest point of the frame before (within the threshold).
			bool matchConsecutiveFrames = true;
			/// Tracks shorter than this (frames) are removed after the tracking.
			int minTrackLength = 2;
			/// Largest gap (frames) the gap-tolerant tracking bridges. The join of broken tracks, which
			/// checks every bridge against the motion of the pieces, bridges up to twice as many.
			int pointTolerance = 4;
			/// Join the pieces of tracks that broke apart where one continues the other's motion.
			bool joinBrokenTracks = true;
			/// A join that reverses the direction of motion needs a convex hexagon of the two pieces.
			bool checkConvexity = false;
			/// Remove the tracks that are still too short after the join.
			bool removeIncomplete = true;
			/// Number the tracks by descending mean row at the end.
			bool sortResult = false;
			/// The frame after the last one is the first one, so pieces are also joined across the ends; a
			/// scan that does not come back to its start (a short scan) must say false, or the end of one
			/// marker's track may be joined to the start of another's.
			bool closedSequence = true;
		};

		/// The tracking pipeline: optional gap-tolerant tracking, optional matching of consecutive frames,
		/// removal of short tracks, optional joining of tracks that broke apart, optional second removal
		/// and optional sorting (see `TrackingOptions`). Returns the number of tracks and, per frame, the
		/// points taken out of the lists (with the id they had then).
		///
		/// The matching of consecutive frames hands the id of a point to one point of the next frame only,
		/// the nearest of those nearest to it; the others start tracks of their own, so that no track holds
		/// two points of one frame.
		///
		/// The join: a track with a point in every frame is whole and never joined. The shake of the C-arm
		/// (a shift of each frame that moves all its markers alike) is taken out before any motion is
		/// judged: the shifts of all frames and the pieces' smooth motions (polynomials over overlapping
		/// windows of up to eight points, from three points on) are one robust least-squares fit, so a
		/// piece of three points steadies its frames, and a frame no piece runs through keeps no shift. A
		/// piece continues another only when it starts after the other ends (one turn later in a closed
		/// sequence, never across the ends of an open one), at most 2 × `pointTolerance` frames later, and
		/// the two do not overlap. The motion of a piece (position, velocity and, from four points on,
		/// acceleration over its last eight points) predicts where the other piece stands across the gap,
		/// from the side with more points (the worse of both when they have as many); the prediction must
		/// land within three times the scatter of the steadied points (at least half a marker radius),
		/// grown by how far the fit reaches across the gap and how few points it has, that tolerance kept
		/// between one and one and a half radii. Across a gap too long for one side's prediction, the
		/// motions of both pieces must meet half-way within one and a half radii and with velocities
		/// within three quarters of a radius per frame (three points on each side at least). Of the pieces
		/// that fit, the one that starts first is taken (a later piece of the same marker is reached
		/// through it), the nearest its prediction among those starting together. With `checkConvexity`
		/// a step that reverses the motion is taken only where no step that keeps it lands nearer, and
		/// stands only where the pieces before and after it make a convex hexagon. A piece continues one
		/// track only, the one whose prediction it fits best.
		static std::pair<int, std::vector<std::vector<ConeBeamCalibration::PointInfo>>> trackPoints(
			std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points, const TrackingOptions& options);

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

		/// The settings of `addPointsOnEllipsoid`; the defaults are those of the calibration's settings.
		struct CompletionOptions
		{
			/// Add to a track the candidates whose conic value lies within `addTolerance` of magnitude 1
			/// (at most one point per track and frame).
			bool addCandidates = false;
			float addTolerance = 1e-4f;
			/// Append the mirror images of the tracks' points through their conic's centre; without it the
			/// appended lists repeat the points themselves.
			bool mirror = true;
			/// Drop the mirrored points that fall within `duplicateDistance` (pixels) of a real point of
			/// their track (with `mirror` only).
			bool removeDuplicates = false;
			float duplicateDistance = 0.5f;
		};

		/// Track completion: fits a conic to every track with a vertical spread, optionally adds the
		/// `candidates` (per frame) that lie on a track's conic to that track, and appends after the last
		/// list the mirror images of the tracks' points through their conic's centre (optionally without
		/// those that fall on a real point of their track), so that an ordering sees centrally symmetric
		/// tracks.
		static void addPointsOnEllipsoid(std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points,
			const std::vector<std::vector<ConeBeamCalibration::PointInfo>>& candidates, const CompletionOptions& options);
	};
}
