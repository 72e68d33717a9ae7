#pragma once

#include "ct/calibration/ConeBeamCalibration.h"

#include <string>
#include <vector>

namespace Ostrelan::CT::detail
{
	/// Mirroring of the image points as the calibration run applies it: x → (width − 1) − x and/or
	/// y → (height − 1) − y.
	struct PointMirroring
	{
		bool flipX = false;
		bool flipY = false;
		int width = 0;
		int height = 0;

		Eigen::Vector2d apply(const Eigen::Vector2d& p) const
		{
			return {flipX ? (width - 1) - p.x() : p.x(), flipY ? (height - 1) - p.y() : p.y()};
		}
	};

	/// Observation lists and visibility matrix of frames 0 … frames − 1 from per-frame point lists that
	/// are sorted by track id (missing lists count as empty, lists beyond the frames are ignored): list
	/// f holds the mirrored centres of frame f, visibility is frames × markers with 1 at (f, trackId).
	/// Fails, with a sentence saying why in error, when a track id is no marker index (negative or not
	/// below markers) or a frame holds two points of one track: the pairing of observations with
	/// markers by their order would no longer hold. count receives the number of observations.
	enum class ObservationFault
	{
		None,
		UnknownTrack,
		DuplicateTrack
	};
	ObservationFault buildObservations(const std::vector<std::vector<ConeBeamCalibration::PointInfo>>& points, int frames,
						   int markers, const PointMirroring& mirroring, ConeBeamCalibration::ObservationLists& lists,
						   ConeBeamCalibration::VisibilityMatrix& visibility, int& count,
									   std::string& error);
}
