#pragma once

#include "ct/imagemath/CropFanMode.h"
#include "ct/reconstruction/handlers/EventHandler.h"
#include "host/core/Parameter.h"

namespace Ostrelan::CT
{
	class Solver;

	/// At the end event, clears the voxels of the solution that the measured projections do not cover: those
	/// outside the scanned fan ("cropFanMode": NONE, BOTH, TOPONLY, BOTTOMONLY limits) and, for a
	/// "cropRadius" other than 0, outside the cylinder of that radius (a factor of half the volume's larger
	/// x/y extent). The solver's "cropFan" switches it on.
	///
	/// The crop region exists only on the GPU (the CropFan leaf), so it is rendered once into a float mask
	/// of the volume's grid and every selected frame is multiplied by that mask, on whichever device fits the
	/// frame: volumes of every pixel type are cropped, with or without a GPU copy. Where the crop cannot be
	/// made (no cone-beam metadata, no GL context, an unknown mode) the volume is left as it is and the solve
	/// fails instead of reporting an uncropped volume as a success.
	class CropFanEventHandler : public EventHandler
	{
	public:
		explicit CropFanEventHandler(const Solver& solver);
		CropFanEventHandler(CropFanEventHandler&& other);
		~CropFanEventHandler() override;

		Parameter<double> cropRadius{"cropRadius", 0.9, this};
		Parameter<CropFanMode> cropFanMode{"cropFanMode", CropFanMode::BOTH, this};

	protected:
		void endImpl(SharedImageSet& solution, Event event, Progress* progress) override;

	private:
		void describe();

		const Solver& m_solver;
	};
}
