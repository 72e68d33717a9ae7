#pragma once

#include "ct/calibration/CalibrationObservations.h"
#include "ct/calibration/ConeBeamCalibration.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan::CT::detail
{
	/// Fewest markers a calibration runs on: the linear camera of a frame needs six markers.
	constexpr int kFewestPairedMarkers = 6;

	/// What pairing the tracks with the phantom's markers did.
	struct TrackPairing
	{
		/// Tracks found in the lists, and markers that received at least one of them.
		int tracks = 0;
		int pairedMarkers = 0;
		/// Tracks (and their observations) that fit no marker and were taken out of the lists.
		int leftOutTracks = 0;
		int leftOutObservations = 0;
	};

	/// Pairs the tracks of the point lists with the phantom's markers where their numbers differ (a marker
	/// lost for some frames leaves two pieces; a marker never tracked leaves none), so that the track ids
	/// become marker indices as the calibration run reads them.
	///
	/// 1. A seed frame: of the frames with the most tracked points, the first whose points, taken in
	///    descending row (the order the tracks and the phantom's markers are numbered in), fit one linear
	///    camera unambiguously: the best choice of absent markers leaves every point within half a marker
	///    radius of its marker's projection, and every other choice leaves some point a marker radius or
	///    more away (and twice as far as the best). With at most three markers absent (and at most 2100
	///    choices) every choice is tried; with up to eight absent and twelve points or more, the choices
	///    the cameras through six anchor points make likely and the neighbours of the best of them. The
	///    tracks seen in the seed frame take those markers. Where no frame's points fit in row order (a
	///    marker near the source is magnified more than a far one, so that markers of almost the same
	///    height swap rows), the same frames are tried with their points in descending height: the row's
	///    distance from the middle row divided by the point's radius, which the magnification leaves alone.
	/// 2. Cameras for every frame from the paired tracks (the initial pose stage of the run, on the
	///    mirrored points). A track is judged only on its points in frames that see more than three
	///    paired markers: elsewhere the camera is only its neighbours'. A paired track (the seed's too)
	///    whose judged points do not all lie within one marker radius of its marker's projections holds
	///    another marker's points or none: the worst such track is left out and the cameras are estimated
	///    anew, one track at a time. Otherwise a track not yet paired takes the marker whose projections
	///    lie within one radius of all its judged points (two at least, or all it has), when no other
	///    marker comes within three radii of them all and the marker holds no point yet in the track's
	///    frames; longer tracks first, the cameras estimated anew after each round, until a round pairs
	///    none (40 rounds at most), so that the paired frames grow out from the seed frame.
	/// 3. Tracks that fit no marker are removed from the lists.
	///
	/// Enough markers remain when six or more are paired (a frame's linear camera needs six) and every
	/// frame keeps three paired markers (its pose needs three). Returns false, leaving points unchanged
	/// and a sentence in why, when a frame holds two points of one track, when fewer than six tracks are
	/// found, when no seed frame is found (why names the frames tried), when the tracks left out do not
	/// settle within 64 camera estimates, or when not enough markers remain. markers are the phantom's
	/// markers in track order.
	bool pairTracksWithMarkers(std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points,
							   const std::vector<Eigen::Vector3d>& markers, const PointMirroring& mirroring,
							   TrackPairing& outcome, std::string& why);
}
