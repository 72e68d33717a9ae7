#pragma once

#include "host/core/Configurable.h"
#include "host/core/Signal.h"

#include <string>

class QWidget;

namespace Ostrelan
{
	class Algorithm;
	class DefaultControllerDecorator;
	class DisplayWidgetMulti;
	class MainWindowBase;

	/// A panel in the main window's controller area. The panel itself is a QWidget (the derived class
	/// derives from one); the main window puts it into a decorator, the titled frame around it.
	class Controller
	{
	public:
		explicit Controller(std::string title = "");
		virtual ~Controller();
		Controller(const Controller&) = delete;
		Controller& operator=(const Controller&) = delete;

		const std::string& title() const { return m_title; }
		void setTitle(const std::string& title);

		/// The panel's widget: the object itself when it is a QWidget, else null (such a controller cannot
		/// be shown).
		virtual QWidget* widget();

		/// The frame the main window put around the panel; null while the panel is not shown.
		DefaultControllerDecorator* getDecorator() const { return m_decorator; }
		/// Called by the main window when it wraps or unwraps the panel.
		void setDecorator(DefaultControllerDecorator* decorator) { m_decorator = decorator; }

	private:
		std::string m_title;
		DefaultControllerDecorator* m_decorator = nullptr;
	};

	/// The panel of an algorithm. It borrows the algorithm (the main window owns it and closes the panel
	/// first), keeps its settings as a Configurable and receives host signals as a SignalReceiver, so that
	/// its connections end with it.
	class AlgorithmController : public Controller, public Configurable, public SignalReceiver
	{
	public:
		explicit AlgorithmController(Algorithm* algorithm, std::string title = "");
		~AlgorithmController() override;

		Algorithm* algorithm() const { return m_algorithm; }
		MainWindowBase* mainWindow() const { return m_mainWindow; }
		/// The views of the main window (null without one).
		DisplayWidgetMulti* display() const;

		/// Builds the panel's widgets and connections; the main window calls it once, after
		/// construction and after it set itself as the main window.
		virtual void init() {}

		/// Called by the main window before init.
		void setMainWindow(MainWindowBase* window) { m_mainWindow = window; }

	private:
		Algorithm* m_algorithm = nullptr;
		MainWindowBase* m_mainWindow = nullptr;
	};
}
