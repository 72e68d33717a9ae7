#include "ct/calibration/ConeBeamCalibration.h"

#include "ct/calibration/PointExtraction.h"

#include "host/core/Log.h"

namespace Ostrelan::CT
{
	int ConeBeamCalibration::trackPoints()
	{
		const PointExtractionParams& params = m_pointExtractionParams;
		auto [count, removed] = PointExtraction::trackPoints(m_imagePoints, static_cast<double>(params.matchingThreshold), true,
			params.minTrackLength, params.pointTolerance, true, params.joinTracks, false, true, params.checkConvexity);

		// Completion appends mirror lists after the last frame; they only steer the ordering of the tracks
		// and are dropped again before anything else sees the lists.
		const size_t frameLists = m_imagePoints.size();
		if (params.completeTracksWithMirrorPoints)
			PointExtraction::addPointsOnEllipsoid(m_imagePoints, removed, params.restoreDeletedPoints, true, params.removeDuplicateMirrorPoints,
				params.deletedPointsMaxDist, params.duplicatePointsMaxDist);
		PointExtraction::sortTracks(m_imagePoints, true, m_phantom.circular);
		m_imagePoints.resize(frameLists);
		PointExtraction::removeBigPoints(m_imagePoints, params.radThreshold);

		LOG_DEBUG(kCategory, count << " tracks");
		return count;
	}
}
