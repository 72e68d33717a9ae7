#include "host/gui/DefaultControllerDecorator.h"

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
		layout->addWidget(m_header);
		if (m_panel)
			layout->addWidget(m_panel);
		connect(m_header, &QToolButton::clicked, this, [this]() { setExpanded(!m_expanded); });
	}

	DefaultControllerDecorator::~DefaultControllerDecorator() = default;

	QString DefaultControllerDecorator::title() const { return m_header->text(); }

	void DefaultControllerDecorator::setTitle(const QString& title) { m_header->setText(title); }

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
