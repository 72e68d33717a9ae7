#include "host/gui/DefaultControllerDecorator.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace Ostrelan
{
	DefaultControllerDecorator::DefaultControllerDecorator(const QString& title, QWidget* panel, QWidget* parent)
		: QFrame(parent)
		, m_panel(panel)
	{
		setFrameShape(QFrame::StyledPanel);
		setObjectName("controllerDecorator");
		auto* layout = new QVBoxLayout(this);
		layout->setContentsMargins(2, 2, 2, 2);
		layout->setSpacing(2);
		// The title bar is not in the layout: the layout keeps room for it at the top, and the bar is placed
		// over that room, or lower while the decorator's top is scrolled out of view.
		m_titleBar = new QWidget(this);
		m_titleBar->setObjectName("controllerTitleBar");
		m_titleBar->setAutoFillBackground(true);
		m_header = new QToolButton(m_titleBar);
		m_header->setObjectName("controllerTitle");
		m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
		m_header->setArrowType(Qt::DownArrow);
		m_header->setAutoRaise(true);
		m_header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
		m_header->setText(title);
		QFont font = m_header->font();
		font.setBold(true);
		m_header->setFont(font);
		m_close = new QToolButton(m_titleBar);
		m_close->setObjectName("controllerClose");
		m_close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
		m_close->setText(QStringLiteral("\u00d7"));
		m_close->setAutoRaise(true);
		// As a dock's close button: a click closes, Tab passes it by (no key closes a panel by mistake).
		m_close->setFocusPolicy(Qt::NoFocus);
		m_close->setToolTip(tr("Close this panel (its views and plots go with it)"));
		m_close->setAccessibleName(tr("Close %1").arg(title));
		auto* bar = new QHBoxLayout(m_titleBar);
		bar->setContentsMargins(0, 0, 0, 0);
		bar->setSpacing(0);
		bar->addWidget(m_header, 1);
		bar->addWidget(m_close, 0);
		m_titleRoom = new QWidget(this);
		m_titleRoom->setObjectName("controllerTitleRoom");
		m_titleRoom->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
		m_titleRoom->installEventFilter(this);
		reserveTitleRoom();
		layout->addWidget(m_titleRoom);
		if (m_panel)
			layout->addWidget(m_panel);
		// Drawn over the panel while it stands lower than its room.
		m_titleBar->raise();
		connect(m_header, &QToolButton::clicked, this, [this]() { setExpanded(!m_expanded); });
		connect(m_close, &QToolButton::clicked, this, &DefaultControllerDecorator::closeRequested);
	}

	DefaultControllerDecorator::~DefaultControllerDecorator() = default;

	QString DefaultControllerDecorator::title() const { return m_header->text(); }

	void DefaultControllerDecorator::setTitle(const QString& title)
	{
		m_header->setText(title);
		m_close->setAccessibleName(tr("Close %1").arg(title));
		reserveTitleRoom();
	}

	void DefaultControllerDecorator::reserveTitleRoom()
	{
		m_titleBar->layout()->invalidate();
		m_titleRoom->setMinimumWidth(m_titleBar->minimumSizeHint().width());
		m_titleRoom->setFixedHeight(m_titleBar->sizeHint().height());
	}

	void DefaultControllerDecorator::setExpanded(bool expanded)
	{
		if (expanded == m_expanded)
			return;
		m_expanded = expanded;
		m_header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
		if (m_panel)
			m_panel->setVisible(expanded);
		emit expandedChanged(expanded);
	}

	void DefaultControllerDecorator::pinTitleWithin(QWidget* viewport)
	{
		m_viewport = viewport;
		placeTitleBar();
	}

	void DefaultControllerDecorator::placeTitleBar()
	{
		const QRect room = m_titleRoom->geometry();
		int offset = 0;
		if (m_viewport && m_viewport->isAncestorOf(this))
		{
			// How far the view's top lies below the room, kept inside the decorator's frame: the bar never
			// leaves its own panel for the next one.
			const int viewTop = mapFrom(m_viewport, QPoint(0, 0)).y();
			const int lowest = height() - contentsMargins().bottom() - layout()->contentsMargins().bottom() - room.bottom() - 1;
			offset = std::clamp(viewTop - room.top(), 0, std::max(lowest, 0));
		}
		m_titleBar->setGeometry(room.translated(0, offset));
		m_titleBar->raise();
	}

	void DefaultControllerDecorator::resizeEvent(QResizeEvent* event)
	{
		QFrame::resizeEvent(event);
		placeTitleBar();
	}

	void DefaultControllerDecorator::moveEvent(QMoveEvent* event)
	{
		QFrame::moveEvent(event);
		placeTitleBar();
	}

	bool DefaultControllerDecorator::eventFilter(QObject* watched, QEvent* event)
	{
		if (watched == m_titleRoom && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
			placeTitleBar();
		return QFrame::eventFilter(watched, event);
	}
}
