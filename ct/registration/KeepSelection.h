#pragma once

#include "host/core/Signal.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	/// The action of a ScopeGuard<KeepSelection>: remembers a set's selection (with its focus) and puts it
	/// back when the guard goes, optionally without announcing the restoring change.
	class KeepSelection
	{
	public:
		KeepSelection(SharedImageSet& set, bool blockSignals)
			: m_set(&set)
			, m_saved(set.selection())
			, m_block(blockSignals)
		{
		}

		void operator()()
		{
			if (m_block)
			{
				SignalBlocker block(m_set->signalSelectionChanged);
				m_set->setSelection(m_saved);
			}
			else
				m_set->setSelection(m_saved);
		}

	private:
		SharedImageSet* m_set;
		Selection m_saved;
		bool m_block;
	};
}
