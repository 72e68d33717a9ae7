/*
 * Keeps the list of views and a store of handlers, matched by name to the factory's creators, and
 * tells those handlers when a view goes away. Views add themselves and report their own
 * destruction. If the display goes first, it reports the views to the handlers and detaches them,
 * so neither side calls the other afterwards.
 */
#include "host/gui/DisplayBase.h"

#include "host/gui/DataDisplayHandler.h"
#include "host/gui/DataDisplayHandlerFactory.h"
#include "host/gui/View.h"

#include <algorithm>

namespace Ostrelan::GUI
{
	DisplayBase::DisplayBase(QWidget* parent)
		: QWidget(parent)
	{
	}

	DisplayBase::~DisplayBase()
	{
		// The views outlive this part of the display (Qt deletes children later): they leave it now,
		// while the handlers can still hear of it.
		const std::vector<View*> views = m_views;
		for (View* view : views)
		{
			for (auto& [name, handler] : m_handlers)
				handler->onViewDeleted(*view);
			view->detachDisplay();
		}
		m_views.clear();
	}

	void DisplayBase::update()
	{
		for (View* view : m_views)
			view->requestUpdate();
		QWidget::update();
	}

	std::vector<DataDisplayHandler*> DisplayBase::handlers()
	{
		const std::vector<std::string> names = DataDisplayHandlerFactory::get().names();
		// Handlers whose name is no longer registered are destroyed here, so pointers from an
		// earlier call may be stale.
		for (auto it = m_handlers.begin(); it != m_handlers.end();)
			it = std::find(names.begin(), names.end(), it->first) == names.end() ? m_handlers.erase(it) : std::next(it);
		std::vector<DataDisplayHandler*> out;
		for (const std::string& name : names)
		{
			// A creator that returns null leaves an empty slot, which is tried again at the next
			// call.
			auto& slot = m_handlers[name];
			if (!slot)
				slot = DataDisplayHandlerFactory::get().create(name);
			if (slot)
				out.push_back(slot.get());
		}
		return out;
	}

	void DisplayBase::registerView(View* view)
	{
		if (view && std::find(m_views.begin(), m_views.end(), view) == m_views.end())
			m_views.push_back(view);
	}

	void DisplayBase::viewDeleted(View* view)
	{
		m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
		for (auto& [name, handler] : m_handlers)
			handler->onViewDeleted(*view);
	}
}
