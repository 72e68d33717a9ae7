/*
 * Moves GPU copies of the solver's projections in and out as the solve's events arrive. In upload
 * mode the start hook fills in the whole set; in streaming mode the hooks around a subset upload
 * and release its frames, and m_held remembers a subset between the two so that the end hook can
 * release one left behind. The set is asked from the solver on each use, and without one the
 * helpers do nothing.
 */
#include "ct/reconstruction/handlers/MemoryManager.h"

#include "ct/reconstruction/solvers/Solver.h"
#include "host/core/ParamType.h"
#include "host/lib/Image.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	namespace
	{
		/// Selects a subset on the set for the lifetime of the guard (quietly), then restores the previous
		/// selection (announced, like any selection change).
		class TemporarySelection
		{
		public:
			// The previous selection is copied in the initialiser list, before the body overwrites
			// it.
			TemporarySelection(SharedImageSet& set, const Selection& subset)
				: m_set(set)
				, m_saved(set.selection())
			{
				SignalBlocker blocker(set.signalSelectionChanged);
				set.setSelection(subset);
			}
			// Restoring in the destructor also covers an exception thrown while frames are
			// uploaded or released.
			~TemporarySelection() { m_set.setSelection(m_saved); }
			TemporarySelection(const TemporarySelection&) = delete;
			TemporarySelection& operator=(const TemporarySelection&) = delete;

		private:
			SharedImageSet& m_set;
			Selection m_saved;
		};
	}

	MemoryManager::MemoryManager(const Solver& solver)
		: m_solver(solver)
	{
		describe();
		memoryManagement.signalValueChanged.connect(nullptr, [this] { optionChanged(); });
	}

	// m_held is not copied: a new handler has uploaded nothing itself, so it has no subset to
	// release.
	MemoryManager::MemoryManager(const MemoryManager& other)
		: EventHandler(other)
		, memoryManagement(other.memoryManagement)
		, m_solver(other.m_solver)
	{
	}

	MemoryManager::~MemoryManager() = default;

	void MemoryManager::describe()
	{
		memoryManagement.setAttribute("values", "AlwaysUploadToGL,StreamToGL");
		memoryManagement.setParamType(PropertiesDetail::TypeChoice);
	}

	SharedImageSet* MemoryManager::measured() const
	{
		return m_solver.projectionsRead();
	}

	void MemoryManager::optionChanged()
	{
		if (memoryManagement.value() == AlwaysUploadToGL)
			uploadAll();
		else if (memoryManagement.value() == StreamToGL)
			releaseAll();
	}

	void MemoryManager::uploadAll() const
	{
		SharedImageSet* set = measured();
		if (!set)
			return;
		// One frame without a GPU copy is enough to upload the set; if each frame has one, nothing
		// is done.
		for (const auto& image : set->images())
			if (!image->hasGl())
			{
				set->uploadGl();
				return;
			}
	}

	// Goes through the set's images regardless of the selection and leaves each with its
	// main-memory copy alone.
	void MemoryManager::releaseAll() const
	{
		if (SharedImageSet* set = measured())
			for (const auto& image : set->images())
				image->makeExclusive(Image::Memory);
	}

	void MemoryManager::uploadSubset(const Selection& subset) const
	{
		SharedImageSet* set = measured();
		if (!set)
			return;
		TemporarySelection selected(*set, subset);
		// With EmptyIsAll, an empty subset stands for the whole set. Frames that already have a
		// GPU copy are skipped.
		for (const auto& image : set->selectedImages(Selection::EmptyIsAll))
			if (!image->hasGl())
				image->syncGl();
	}

	void MemoryManager::releaseSubset(const Selection& subset) const
	{
		SharedImageSet* set = measured();
		if (!set)
			return;
		TemporarySelection selected(*set, subset);
		for (const auto& image : set->selectedImages(Selection::EmptyIsAll))
			image->makeExclusive(Image::Memory);
	}

	void MemoryManager::startImpl(SharedImageSet&, Event, Progress*)
	{
		if (memoryManagement.value() == AlwaysUploadToGL)
			uploadAll();
	}

	void MemoryManager::preSubIterationImpl(SharedImageSet&, Event, Progress*, const Selection& subset)
	{
		if (memoryManagement.value() != StreamToGL)
			return;
		uploadSubset(subset);
		// Kept until the post-subset hook clears it; a value still present at the end event marks
		// a step that did not finish.
		m_held = subset;
	}

	void MemoryManager::postSubIterationImpl(SharedImageSet&, Event, Progress*, const Selection& subset)
	{
		if (memoryManagement.value() != StreamToGL)
			return;
		releaseSubset(subset);
		m_held.reset();
	}

	void MemoryManager::endImpl(SharedImageSet&, Event, Progress*)
	{
		// A subset whose step failed or was cancelled got no post-subset event; its copies go now.
		if (m_held && memoryManagement.value() == StreamToGL)
			releaseSubset(*m_held);
		// Also forgets a subset when the option left streaming during its step; its copies are
		// then not released here.
		m_held.reset();
	}
}
