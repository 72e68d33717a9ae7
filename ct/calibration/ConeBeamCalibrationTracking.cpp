#include "ct/calibration/ConeBeamCalibration.h"

#include "ct/calibration/PointExtraction.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"

#include "host/core/Log.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>

#include <algorithm>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		/// Whether the frames of the set go once round a closed path, so that the frame after the last one
		/// is the first one again: the source steps from the last frame back to the first by no more than
		/// half as much again as the median step between consecutive frames. A short scan (180° plus the
		/// fan, the usual C-arm run) does not close; a full turn does. Without a geometry to tell, the
		/// sequence counts as closed.
		bool scanClosesOnItself(SharedImageSet* set)
		{
			if (!set || set->size() < 3 || !Utils::isConeBeamData(*set))
				return true;
			const int n = set->size();
			const ConeBeamGeometry& G = ConeBeamMetadata::get(*set).geometry();
			const ImageDescriptor& d = set->get(0)->descriptor();
			std::vector<Eigen::Vector3d> sources;
			for (int i = 0; i < n; ++i)
			{
				const ProjectiveGeometry::Matrix3x4d P =
					ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(G.matrix(i, n), d.width, d.height);
				const Eigen::Vector3d C = -P.leftCols<3>().fullPivLu().solve(P.col(3));
				if (!C.allFinite())
					return true;
				sources.push_back(C);
			}
			std::vector<double> steps;
			for (int i = 0; i + 1 < n; ++i)
				steps.push_back((sources[size_t(i) + 1] - sources[size_t(i)]).norm());
			std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
			const double median = steps[steps.size() / 2];
			return (sources.front() - sources.back()).norm() <= 1.5 * median;
		}
	}

	int ConeBeamCalibration::trackPoints()
	{
		const PointExtractionParams& params = m_pointExtractionParams;
		PointExtraction::TrackingOptions options;
		options.matchingThreshold = static_cast<double>(params.matchingThreshold);
		options.minTrackLength = params.minTrackLength;
		options.pointTolerance = params.pointTolerance;
		options.joinBrokenTracks = params.joinTracks;
		options.checkConvexity = params.checkConvexity;
		options.closedSequence = scanClosesOnItself(m_coneBeamData);
		auto [count, removed] = PointExtraction::trackPoints(m_imagePoints, options);

		// Completion appends mirror lists after the last frame; they only steer the ordering of the tracks
		// and are dropped again before anything else sees the lists.
		const size_t frameLists = m_imagePoints.size();
		if (params.completeTracksWithMirrorPoints)
		{
			PointExtraction::CompletionOptions completion;
			completion.addCandidates = params.restoreDeletedPoints;
			completion.addTolerance = params.deletedPointsMaxDist;
			completion.mirror = true;
			completion.removeDuplicates = params.removeDuplicateMirrorPoints;
			completion.duplicateDistance = params.duplicatePointsMaxDist;
			PointExtraction::addPointsOnEllipsoid(m_imagePoints, removed, completion);
		}
		PointExtraction::sortTracks(m_imagePoints, true, m_phantom.circular);
		m_imagePoints.resize(frameLists);
		PointExtraction::removeBigPoints(m_imagePoints, params.radThreshold);

		LOG_DEBUG(kCategory, count << " tracks");
		return count;
	}
}
