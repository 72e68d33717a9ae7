/*
 * Links manipulators and their listeners in both directions and passes view events and
 * notifications between them. Each side holds plain pointers to the other, so adding, removing and
 * either destructor must update both lists together. View events reach the subclass's `handle`
 * only through the checks in `handleEvent`, and what it reports goes out through `notify`.
 */
#include "host/gui/Manipulator.h"

#include "host/gl/GlObject.h"

#include <algorithm>

namespace Ostrelan
{
	ManipulatorListener::~ManipulatorListener()
	{
		// Walks a copy because `removeListener` erases from `m_manipulators` on each pass.
		const std::vector<Manipulator*> manipulators = m_manipulators;
		for (Manipulator* m : manipulators)
			m->removeListener(this);
	}

	Manipulator::Manipulator(GlObject* object)
		: m_object(object)
	{
		if (m_object)
			m_object->signalObjectDeleted.connect(this, [this]() {
				// Listeners hear nothing of this: the mode is set directly, without
				// `StateChanged`.
				m_object = nullptr;
				m_mode = Off;
			});
	}

	Manipulator::~Manipulator()
	{
		disconnectAll();
		for (ManipulatorListener* l : m_listeners)
			l->m_manipulators.erase(std::remove(l->m_manipulators.begin(), l->m_manipulators.end(), this), l->m_manipulators.end());
	}

	void Manipulator::addListener(ManipulatorListener* listener)
	{
		if (!listener || std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
			return;
		m_listeners.push_back(listener);
		listener->m_manipulators.push_back(this);
	}

	void Manipulator::removeListener(ManipulatorListener* listener)
	{
		auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
		if (it == m_listeners.end())
			return;
		m_listeners.erase(it);
		listener->m_manipulators.erase(
			std::remove(listener->m_manipulators.begin(), listener->m_manipulators.end(), this), listener->m_manipulators.end());
	}

	void Manipulator::setInteractionMode(int mode, bool notifyListeners)
	{
		m_mode = mode;
		if (notifyListeners)
		{
			ManipulatorEvent e;
			e.code = StateChanged;
			notify(e);
		}
	}

	bool Manipulator::handleEvent(ViewEvent& event)
	{
		if (!m_object || !m_visible || m_mode == Off || event.accepted)
			return false;
		return handle(event);
	}

	void Manipulator::draw(const GlView&) {}

	void Manipulator::notify(const ManipulatorEvent& event)
	{
		// A listener may remove itself or others (or be destroyed) while hearing the event.
		const std::vector<ManipulatorListener*> listeners = m_listeners;
		for (ManipulatorListener* l : listeners)
		{
			// Compares pointers only, so a listener destroyed by an earlier callback is never
			// dereferenced.
			if (std::find(m_listeners.begin(), m_listeners.end(), l) == m_listeners.end())
				continue;
			// A fresh copy each time keeps one listener's writes from reaching the next.
			ManipulatorEvent copy = event;
			l->onManipulatorEvent(this, &copy);
		}
	}
}
