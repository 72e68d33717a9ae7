#include "host/gui/DefaultControllerDecorator.h"

#include <QHBoxLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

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
		m_header = new QToolButton(this);
		m_header->setObjectName("controllerTitle");
		m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
		m_header->setArrowType(Qt::DownArrow);
		m_header->setAutoRaise(true);
		m_header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
		m_header->setText(title);
		QFont font = m_header->font();
		font.setBold(true);
		m_header->setFont(font);
		m_close = new QToolButton(this);
		m_close->setObjectName("controllerClose");
		m_close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
		m_close->setText(QStringLiteral("\u00d7"));
		m_close->setAutoRaise(true);
		// As a dock's close button: a click closes, Tab passes it by (no key closes a panel by mistake).
		m_close->setFocusPolicy(Qt::NoFocus);
		m_close->setToolTip(tr("Close this panel (its views and plots go with it)"));
		m_close->setAccessibleName(tr("Close %1").arg(title));
		auto* bar = new QHBoxLayout;
		bar->setContentsMargins(0, 0, 0, 0);
		bar->setSpacing(0);
		bar->addWidget(m_header, 1);
		bar->addWidget(m_close, 0);
		layout->addLayout(bar);
		if (m_panel)
			layout->addWidget(m_panel);
		connect(m_header, &QToolButton::clicked, this, [this]() { setExpanded(!m_expanded); });
		connect(m_close, &QToolButton::clicked, this, &DefaultControllerDecorator::closeRequested);
	}

	DefaultControllerDecorator::~DefaultControllerDecorator() = default;

	QString DefaultControllerDecorator::title() const { return m_header->text(); }

	void DefaultControllerDecorator::setTitle(const QString& title)
	{
		m_header->setText(title);
		m_close->setAccessibleName(tr("Close %1").arg(title));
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
}
