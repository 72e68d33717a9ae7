#pragma once

#include "ct/reconstruction/handlers/EventHandler.h"
#include "host/core/Parameter.h"

namespace Ostrelan::CT
{
	class Solver;

	/// Writes the solver's start value (`Solver::defaultInitValue`) into every selected frame of the solution
	/// at the start event: into the whole frame, or, for a frame with a mask, into the voxels the mask admits
	/// (decided from the values before the fill). "initialization" = None (or any value but Default) leaves
	/// the solution as it is, so a solve continues from the volume it was handed. A frame that cannot be
	/// written fails the solve (Status::Failure) rather than starting from whatever it holds.
	class Initializer : public EventHandler
	{
	public:
		enum Initialization : int
		{
			Default = 0,
			None = 1
		};

		explicit Initializer(const Solver& solver);
		Initializer(const Initializer& other);
		~Initializer() override;

		Parameter<Initialization> initialization{"initialization", Default, this};

	protected:
		void startImpl(SharedImageSet& solution, Event event, Progress* progress) override;

	private:
		void describe();

		const Solver& m_solver;
	};
}
