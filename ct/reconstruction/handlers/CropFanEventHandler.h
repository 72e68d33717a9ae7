#pragma once

#include "ct/reconstruction/handlers/EventHandler.h"
#include "host/core/Parameter.h"

namespace Ostrelan::CT
{
	class Solver;

	/// At the end event, clears the voxels of the solution that the measured projections do not cover: those
	/// outside the scanned fan ("cropFanMode": NONE, BOTH, TOPONLY, BOTTOMONLY limits) and, for a
	/// "cropRadius" other than 0, outside the cylinder of that radius. The solver's "cropFan" switches it on.
	class CropFanEventHandler : public EventHandler
	{
	public:
		explicit CropFanEventHandler(const Solver& solver);
		CropFanEventHandler(CropFanEventHandler&& other);
		~CropFanEventHandler() override;

		Parameter<double> cropRadius{"cropRadius", 0.9, this};
		/// A `CBCTPostProcessing::CropFanMode` value.
		Parameter<int> cropFanMode{"cropFanMode", 1, this};

	protected:
		void endImpl(SharedImageSet& solution, Event event, Progress* progress) override;

	private:
		void describe();

		const Solver& m_solver;
	};
}
