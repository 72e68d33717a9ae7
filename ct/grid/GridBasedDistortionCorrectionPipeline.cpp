// Grid detection and the compute pipeline of the grid correction.

#include "ct/grid/GridBasedDistortionCorrection.h"

#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	void GridBasedDistortionCorrection::compute() { setStatus(Error); }

	Algorithm::Status GridBasedDistortionCorrection::detectGrid() { return Error; }

	Algorithm::Status GridBasedDistortionCorrection::detectBeadsHoughTransform() { return Error; }

	Algorithm::Status GridBasedDistortionCorrection::getGridParams() { return Error; }

	Algorithm::Status GridBasedDistortionCorrection::detectBeadsBasedOnGridParams() { return Error; }

	void GridBasedDistortionCorrection::filterToInsideCircle(int, std::vector<BeadDetection>&) {}

	std::optional<GridBasedDistortionCorrection::RadonPeak> GridBasedDistortionCorrection::radonPeak(SharedImage&)
	{
		return std::nullopt;
	}
}
