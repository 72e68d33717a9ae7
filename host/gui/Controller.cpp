/*
 * Keeps a panel's title in step with the frame around it, and gives algorithm panels access to the
 * main window's views.
 */
#include "host/gui/Controller.h"

#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/MainWindowBase.h"

#include <QWidget>

namespace Ostrelan
{
	DisplayWidgetMulti* AlgorithmController::display() const { return m_mainWindow ? m_mainWindow->display() : nullptr; }

	Controller::Controller(std::string title)
		: m_title(std::move(title))
	{
	}

	Controller::~Controller() = default;

	void Controller::setTitle(const std::string& title)
	{
		m_title = title;
		if (m_decorator)
			m_decorator->setTitle(QString::fromStdString(title));
	}

	// A cross-cast: it succeeds only when the derived class also inherits publicly from QWidget.
	QWidget* Controller::widget() { return dynamic_cast<QWidget*>(this); }

	AlgorithmController::AlgorithmController(Algorithm* algorithm, std::string title)
		: Controller(std::move(title))
		, m_algorithm(algorithm)
	{
	}

	// Cuts the connections before the base classes are destroyed.
	AlgorithmController::~AlgorithmController() { disconnectAll(); }
}
