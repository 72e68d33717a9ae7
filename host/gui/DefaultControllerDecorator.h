#pragma once

#include <QFrame>

class QToolButton;
class QVBoxLayout;

namespace Ostrelan
{
	/// The titled, collapsible frame around a panel in the controller area. Collapsed, it shows its
	/// title bar only; the panel stays its child and keeps its state. The close button beside the title
	/// asks the window to close the panel (`closeRequested`); the decorator closes nothing itself.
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

	signals:
		void expandedChanged(bool expanded);
		/// The close button was clicked.
		void closeRequested();

	private:
		QToolButton* m_header = nullptr;
		QToolButton* m_close = nullptr;
		QWidget* m_panel = nullptr;
		bool m_expanded = true;
	};
}
