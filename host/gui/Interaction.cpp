/*
 * Stores the buttons and modifiers of an incoming event before the subclass handles it, so
 * matchMappedActions can test a binding from inside handle() without being given the event.
 */
#include "host/gui/Interaction.h"

#include "host/gui/InteractiveView.h"

#include <QMenu>

namespace Ostrelan
{
	Interaction::Interaction(InteractiveView* view)
		: m_view(view)
	{
	}

	Interaction::~Interaction() = default;

	bool Interaction::handleEvent(ViewEvent& event)
	{
		m_buttons = event.buttons;
		m_modifiers = event.modifiers;
		if (event.accepted)
			return false;
		return handle(event);
	}

	QMenu* Interaction::openContextMenu(const QPoint& pos, const QPoint& global, int)
	{
		(void)pos;
		if (!m_view)
			return nullptr;
		auto* menu = new QMenu(m_view);
		menu->setAttribute(Qt::WA_DeleteOnClose);
		fillContextMenu(*menu);
		if (menu->isEmpty())
		{
			// A menu that is not shown is not closed either, so WA_DeleteOnClose would leave it to
			// live as long as the view.
			delete menu;
			return nullptr;
		}
		menu->popup(global);
		return menu;
	}

	ViewInteraction::ViewInteraction(InteractiveView* view)
		: Interaction(view)
	{
		m_actions[0] = {Qt::MiddleButton | Qt::RightButton, Qt::NoModifier};
		m_actions[1] = {Qt::LeftButton, Qt::ControlModifier | Qt::ShiftModifier};
		m_actions[6] = {Qt::LeftButton, Qt::NoModifier};
	}

	bool ViewInteraction::matchMappedActions(int type) const
	{
		auto it = m_actions.find(type);
		if (it == m_actions.end())
			return false;
		const int relevant = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
		// One of the bound buttons is enough, but the four modifiers must match exactly: with the
		// default bindings, Ctrl+left fits neither 1 nor 6.
		return (m_buttons & it->second.first) != 0 && (m_modifiers & relevant) == it->second.second;
	}

	void ViewInteraction::setMappedAction(int type, int buttons, int modifiers)
	{
		m_actions[type] = {buttons, modifiers};
	}
}
