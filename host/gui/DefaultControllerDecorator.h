#pragma once

#include <QFrame>
#include <QPointer>

class QToolButton;
class QVBoxLayout;

namespace Ostrelan
{
	/// The titled, collapsible frame around a panel in the controller area. Collapsed, it shows its
	/// title bar only; the panel stays its child and keeps its state. The close button beside the title
	/// asks the window to close the panel (`closeRequested`); the decorator closes nothing itself.
	///
	/// In a scrolled area the title bar can be kept in sight (`pinTitleWithin`): while the decorator's top
	/// is scrolled above the view and the rest of it is still in view, the bar is drawn at the view's top,
	/// over the panel, so that a long panel can be closed or collapsed wherever it is scrolled to.
	class DefaultControllerDecorator : public QFrame
	{
		Q_OBJECT
	public:
		/// Takes the panel as its child.
		DefaultControllerDecorator(const QString& title, QWidget* panel, QWidget* parent = nullptr);
		~DefaultControllerDecorator() override;

		QString title() const;
		void setTitle(const QString& title);
		QWidget* panel() const { return m_panel; }

		bool isExpanded() const { return m_expanded; }
		void setExpanded(bool expanded);

		/// The view (a scroll area's viewport holding this decorator) whose top the title bar stays below;
		/// null: the bar stays at the decorator's top.
		void pinTitleWithin(QWidget* viewport);
		/// Places the title bar for the view's current scroll position (the owner of the scroll area calls
		/// it when the view scrolls; moves and resizes of the decorator place it by themselves).
		void placeTitleBar();

	signals:
		void expandedChanged(bool expanded);
		/// The close button was clicked.
		void closeRequested();

	protected:
		void resizeEvent(QResizeEvent* event) override;
		void moveEvent(QMoveEvent* event) override;
		bool eventFilter(QObject* watched, QEvent* event) override;

	private:
		/// Sizes the room the layout keeps for the title bar after the bar's text changed.
		void reserveTitleRoom();

		QToolButton* m_header = nullptr;
		QToolButton* m_close = nullptr;
		/// The title bar (header and close button): laid out by hand over the room the layout keeps for it.
		QWidget* m_titleBar = nullptr;
		QWidget* m_titleRoom = nullptr;
		QWidget* m_panel = nullptr;
		QPointer<QWidget> m_viewport;
		bool m_expanded = true;
	};
}
