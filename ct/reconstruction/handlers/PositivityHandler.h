#pragma once

#include "ct/reconstruction/handlers/EventHandler.h"

namespace Ostrelan::CT
{
	/// Sets every negative voxel of the selected frames of the solution to 0 at the end event (−0.0 and NaN
	/// stay as they are). The solver's "forcePositivity" switches it on.
	class PositivityHandler : public EventHandler
	{
	public:
		PositivityHandler() = default;
		PositivityHandler(const PositivityHandler&) = default;
		PositivityHandler& operator=(const PositivityHandler&) = default;
		~PositivityHandler() override = default;

	protected:
		void endImpl(SharedImageSet& solution, Event event, Progress* progress) override;
	};
}
