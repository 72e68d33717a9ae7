/*
 * Supplies the default answers of a handler: the data's type alone decides, view deletion is
 * ignored and no options widget is offered.
 */
#include "host/gui/DataDisplayHandler.h"

#include <QWidget>

namespace Ostrelan
{
	bool DataDisplayHandler::canBeShownInView(const Data* data, const GUI::View&) const
	{
		// Null data is refused before handlesType sees it.
		return data && handlesType(data);
	}

	void DataDisplayHandler::onViewDeleted(GUI::View&) {}

	std::unique_ptr<QWidget> DataDisplayHandler::createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&)
	{
		return nullptr;
	}
}
