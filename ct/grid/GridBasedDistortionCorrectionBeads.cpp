// Bead images, refinement of detections and missing detections of the grid correction.

#include "ct/grid/GridBasedDistortionCorrection.h"

#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	Algorithm::Status GridBasedDistortionCorrection::computeBeadImageHough() { return Error; }

	Algorithm::Status GridBasedDistortionCorrection::computeBeadImageMorphologicalClosing(int) { return Error; }

	double GridBasedDistortionCorrection::medianRadius(const std::vector<BeadDetection>&) { return 0.0; }

	void GridBasedDistortionCorrection::cleanDetections() {}

	void GridBasedDistortionCorrection::cleanDetectionsFrame(SharedImage&, std::vector<BeadDetection>&, double,
															 std::optional<double>)
	{
	}

	Algorithm::Status GridBasedDistortionCorrection::addMissingDetections() { return Error; }
}
