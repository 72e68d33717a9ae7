/*
 * Guards a Selection with a mutex so that threads can read and change it, and emits
 * signalSelectionChanged after the lock is released, because a handler that reads the selection
 * would otherwise deadlock.
 */
#include "host/lib/Selectable.h"

namespace Ostrelan
{
	// Only the selection is copied; the new object starts with its own mutex and signal.
	Selectable::Selectable(const Selectable& other)
		: m_selection(other.selection())
	{
	}

	Selectable& Selectable::operator=(const Selectable& other)
	{
		if (this != &other)
			setSelection(other.selection());
		return *this;
	}

	Selection Selectable::selection() const
	{
		std::lock_guard<std::mutex> lock(m_selectionMutex);
		return m_selection;
	}

	void Selectable::setSelection(const Selection& selection)
	{
		{
			std::lock_guard<std::mutex> lock(m_selectionMutex);
			if (m_selection == selection)
				return;
			m_selection = selection;
		}
		signalSelectionChanged.emitSignal();
	}

	int Selectable::focus() const
	{
		std::lock_guard<std::mutex> lock(m_selectionMutex);
		return m_selection.focus() < 0 ? 0 : m_selection.focus();
	}

	void Selectable::setFocus(int i)
	{
		{
			std::lock_guard<std::mutex> lock(m_selectionMutex);
			if (m_selection.focus() == i)
				return;
			m_selection.setFocus(i);
		}
		signalSelectionChanged.emitSignal();
	}
}
