#pragma once

#include "host/gui/ViewEvent.h"

#include <QPoint>

#include <map>
#include <utility>

class QMenu;

namespace Ostrelan
{
	class InteractiveView;

	/// A way of handling the user's mouse and key events in a view (camera moves and the like), added to
	/// an `InteractiveView` with `addInteraction`. Manipulators of the view's objects see an event first;
	/// interactions then in their order, until one takes it.
	class Interaction
	{
	public:
		explicit Interaction(InteractiveView* view);
		virtual ~Interaction();
		Interaction(const Interaction&) = delete;
		Interaction& operator=(const Interaction&) = delete;

		InteractiveView* view() const { return m_view; }
		/// Takes a view event (remembering its buttons and modifiers); true when it was used.
		bool handleEvent(ViewEvent& event);
		/// Opens the view's context menu (at the global position; `pos` in the view) with the actions of
		/// this interaction; the menu deletes itself when closed. Null without a view.
		virtual QMenu* openContextMenu(const QPoint& pos, const QPoint& global, int modifiers);

	protected:
		virtual bool handle(ViewEvent& event) = 0;
		/// Adds the interaction's own actions to its context menu.
		virtual void fillContextMenu(QMenu&) {}

		InteractiveView* m_view;
		int m_buttons = 0;
		int m_modifiers = 0;
	};

	/// An interaction with mapped view actions: a type of action is bound to a mouse button and
	/// modifiers. Types: 0 translate (middle or right button), 1 zoom (left button with Ctrl and
	/// Shift), 6 rotate (left button); always without other modifiers than those named.
	class ViewInteraction : public Interaction
	{
	public:
		explicit ViewInteraction(InteractiveView* view);
		/// Whether the buttons and modifiers of the current event match the action type.
		bool matchMappedActions(int type) const;
		/// Binds an action type to buttons (any of them) and exact modifiers (replacing earlier bindings).
		void setMappedAction(int type, int buttons, int modifiers);

	private:
		std::map<int, std::pair<int, int>> m_actions;
	};
}
