#pragma once

#include "host/core/Signal.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	/// Sets a selection on a set for the lifetime of the object and restores the previous one, without
	/// announcing either change: the registrations walk frames one by one, and listeners (views, the
	/// focus) must not follow every step.
	class QuietSelection
	{
	public:
		QuietSelection(SharedImageSet& set, const Selection& selection)
			: m_set(set)
			, m_saved(set.selection())
		{
			SignalBlocker block(m_set.signalSelectionChanged);
			m_set.setSelection(selection);
		}
		~QuietSelection()
		{
			SignalBlocker block(m_set.signalSelectionChanged);
			m_set.setSelection(m_saved);
		}
		QuietSelection(const QuietSelection&) = delete;
		QuietSelection& operator=(const QuietSelection&) = delete;

	private:
		SharedImageSet& m_set;
		Selection m_saved;
	};
}
