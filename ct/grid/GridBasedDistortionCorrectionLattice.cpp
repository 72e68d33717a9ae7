// Correspondences, lattice fit, dense deformation and bead inpainting of the grid correction.

#include "ct/grid/GridBasedDistortionCorrection.h"

#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	void GridBasedDistortionCorrection::updateCorrespondences(bool) {}

	void GridBasedDistortionCorrection::fitFromCorrespondences() {}

	Algorithm::Status GridBasedDistortionCorrection::createDeformation() { return Error; }

	std::unique_ptr<SharedImageSet> GridBasedDistortionCorrection::createInpaintingMask(SharedImageSet&, const BeadLists&, int)
	{
		return nullptr;
	}

	Algorithm::Status GridBasedDistortionCorrection::inpaintBeads() { return Error; }
}
