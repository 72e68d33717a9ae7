#pragma once

#include "host/core/Signal.h"

#include <QPointer>
#include <QWidget>

#include <vector>

class QVBoxLayout;

namespace Ostrelan
{
	class Data;
	class DisplayOptions2dWidget;
	class DisplayWidgetMulti;

	/// The content of the main window's "Display" dock: the display options of the selected data. For each
	/// view of the display that shows the data, the options panel its display handler offers (the cone-beam
	/// options for a projection set's 3-D drawing, for example); for an image set no handler serves, the
	/// host's 2-D options (level, window, opacity). The 2-D panels follow changes made elsewhere (a window
	/// dragged in a view) on the next turn of the event loop.
	class DisplayOptionsDock : public QWidget, public SignalReceiver
	{
		Q_OBJECT
	public:
		explicit DisplayOptionsDock(DisplayWidgetMulti* display, QWidget* parent = nullptr);
		~DisplayOptionsDock() override;

		/// Shows the options of the data (none for null); the panels of the data shown before go.
		void showOptionsOf(Data* data);
		Data* data() const { return m_data; }
		/// The panels shown, in view order.
		std::vector<QWidget*> panels() const;

	private:
		void clear();
		void scheduleRefresh();

		QPointer<DisplayWidgetMulti> m_display;
		QVBoxLayout* m_layout = nullptr;
		Data* m_data = nullptr;
		std::vector<QPointer<QWidget>> m_panels;
		std::vector<std::shared_ptr<SignalConnection>> m_connections;
		bool m_refreshQueued = false;
	};
}
