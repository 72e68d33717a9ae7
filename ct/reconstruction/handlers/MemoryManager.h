#pragma once

#include "ct/reconstruction/handlers/EventHandler.h"
#include "host/core/Parameter.h"
#include "host/lib/Selection.h"

#include <optional>

namespace Ostrelan::CT
{
	class Solver;

	/// Decides where the projections the solver reads live during a solve: the measured projections of its
	/// problem, or the copy of them it reconstructs from (Solver::projectionsRead), never both.
	/// "memoryManagement" AlwaysUploadToGL (default): the whole set gets a GPU copy at the start event and
	/// keeps it. StreamToGL: only the current subset's frames get GPU copies, uploaded before the subset and
	/// released after it, so sets larger than the GPU memory can be reconstructed; a subset whose step failed
	/// or was cancelled is released at the end event. Changing the key uploads or releases the whole set at
	/// once. The measured set's selection is restored after every hook.
	class MemoryManager : public EventHandler
	{
	public:
		enum MemoryOption : int32_t
		{
			AlwaysUploadToGL = 0,
			StreamToGL = 1
		};

		explicit MemoryManager(const Solver& solver);
		/// Copies flag, option and solver; only the constructor above reacts to changes of the option.
		MemoryManager(const MemoryManager& other);
		~MemoryManager() override;

		Parameter<MemoryOption> memoryManagement{"memoryManagement", AlwaysUploadToGL, this};

	protected:
		void startImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void preSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset) override;
		void postSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset) override;
		void endImpl(SharedImageSet& solution, Event event, Progress* progress) override;

	private:
		void describe();
		void optionChanged();
		SharedImageSet* measured() const;
		void uploadAll() const;
		void releaseAll() const;
		void uploadSubset(const Selection& subset) const;
		void releaseSubset(const Selection& subset) const;

		const Solver& m_solver;
		/// The streamed subset whose GPU copies are still held (uploaded, not yet released).
		std::optional<Selection> m_held;
	};
}
