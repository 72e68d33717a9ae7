#pragma once

#include "host/core/Signal.h"
#include "host/lib/Selection.h"

#include <mutex>

namespace Ostrelan
{
	/// An object whose frames can be selected and focused.
	class Selectable
	{
	public:
		Selectable() = default;
		Selectable(const Selectable& other);
		Selectable& operator=(const Selectable& other);
		virtual ~Selectable() = default;

		/// A copy of the current selection (including its focus).
		Selection selection() const;
		/// Replaces the selection; announces the change when it differs.
		void setSelection(const Selection& selection);
		/// The focused frame: the selection's focus, or 0 when unset.
		int focus() const;
		/// Moves the focus; announces the change when it differs.
		void setFocus(int i);

		/// Emitted after the selection or the focus changed (blockable with SignalBlocker).
		Signal<> signalSelectionChanged;

	private:
		mutable std::mutex m_selectionMutex;
		Selection m_selection;
	};
}
