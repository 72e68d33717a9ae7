/*
 * Fills the dock with option panels for one data item and keeps its 2-D panels in step with the
 * data. A change of selection first drops the old panels and connections, then collects the views,
 * asks the handlers for panels and, if none came, builds a plain 2-D one. Last it connects to the
 * set's level and window, whose changes are passed to the GUI thread and merged into one queued
 * refresh of the 2-D panels.
 */
#include "host/gui/DisplayOptionsDock.h"
#include "host/gui/GuiThread.h"

#include "host/gui/DataDisplayHandler.h"
#include "host/gui/DisplayOptions2dWidget.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace Ostrelan
{
	DisplayOptionsDock::DisplayOptionsDock(DisplayWidgetMulti* display, QWidget* parent)
		: QWidget(parent)
		, m_display(display)
	{
		setObjectName("displayOptions");
		m_layout = new QVBoxLayout(this);
		m_layout->setContentsMargins(2, 2, 2, 2);
		// The stretch stays the last item of the layout; panels are inserted at count() - 1, just
		// before it, and so stay packed at the top.
		m_layout->addStretch(1);
	}

	DisplayOptionsDock::~DisplayOptionsDock()
	{
		disconnectAll();
	}

	std::vector<QWidget*> DisplayOptionsDock::panels() const
	{
		std::vector<QWidget*> result;
		for (const QPointer<QWidget>& p : m_panels)
			if (p)
				result.push_back(p);
		return result;
	}

	void DisplayOptionsDock::clear()
	{
		for (auto& c : m_connections)
			if (c)
				c->disconnect();
		m_connections.clear();
		// A panel that was deleted elsewhere has left a null pointer here, and deleting null does
		// nothing.
		for (const QPointer<QWidget>& p : m_panels)
			delete p.data();
		m_panels.clear();
		m_data = nullptr;
	}

	void DisplayOptionsDock::showOptionsOf(Data* data)
	{
		// Clearing comes before the checks, so null, empty or non-image data leave the dock empty
		// and m_data null.
		clear();
		auto* set = dynamic_cast<SharedImageSet*>(data);
		if (!m_display || !set || set->empty())
			return;
		m_data = data;
		std::vector<GUI::View*> views;
		if (ImageView2D* view = m_display->view2D(0))
			views.push_back(view);
		if (ViewGroup* group = m_display->viewGroup(0))
			for (GUI::View* view : group->views())
				views.push_back(view);
		bool any = false;
		for (GUI::View* view : views)
		{
			if (!view->showsData(data))
				continue;
			for (DataDisplayHandler* handler : m_display->handlers())
				if (handler->handlesType(data))
					if (std::unique_ptr<QWidget> panel = handler->createDisplayOptionsWidget(data, *m_display, *view))
					{
						// With one panel present, count() is 2 and the new one goes to index 1,
						// between that panel and the stretch. The layout makes the dock its
						// parent, so the unique_ptr can let go afterwards.
						m_layout->insertWidget(m_layout->count() - 1, panel.get());
						m_panels.emplace_back(panel.release());
						any = true;
					}
		}
		// A set no handler serves: the 2-D options of its first view (the three slice views share them).
		if (!any)
			for (GUI::View* view : views)
				if (view->showsData(data) && dynamic_cast<ImageView2D*>(view))
				{
					auto* panel = new DisplayOptions2dWidget(m_display, view, this);
					panel->setDisplayOptions(&LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set), set);
					m_layout->insertWidget(m_layout->count() - 1, panel);
					m_panels.emplace_back(panel);
					break;
				}
		// Level and window changed elsewhere (a drag in a view) show in the 2-D panels.
		DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set);
		// An algorithm running in the background may set the options from its worker thread.
		m_connections.push_back(options.p_level.signalValueChanged.connect(this, [this] { GuiThread::call(this, [this] { scheduleRefresh(); }); }));
		m_connections.push_back(options.p_window.signalValueChanged.connect(this, [this] { GuiThread::call(this, [this] { scheduleRefresh(); }); }));
	}

	void DisplayOptionsDock::scheduleRefresh()
	{
		if (m_refreshQueued)
			return;
		// A drag that changes level and window sends two signals but queues one refresh.
		m_refreshQueued = true;
		QTimer::singleShot(0, this, [this] {
			m_refreshQueued = false;
			for (const QPointer<QWidget>& p : m_panels)
				if (auto* options = qobject_cast<DisplayOptions2dWidget*>(p.data()); options && options->displayOptions())
				{
					auto* set = dynamic_cast<SharedImageSet*>(m_data);
					// Passing the same options again makes the controls read the new values.
					options->setDisplayOptions(options->displayOptions(), set);
				}
		});
	}
}
