#include "ct/gui/GeometryEdits.h"

#include "host/core/Properties.h"
#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImageSet.h"

#include <QCoreApplication>
#include <QStringList>

#include <set>

namespace Ostrelan::CT
{
	std::vector<GeometryChange> geometryChanges(const Properties& before, const Properties& after)
	{
		std::set<std::string> keys;
		for (const Properties* p : {&before, &after})
			for (const std::string& key : p->paramNames())
				keys.insert(key);
		std::vector<GeometryChange> changes;
		for (const std::string& key : keys)
		{
			GeometryChange c{key, {}, {}};
			before.param(key, c.was);
			after.param(key, c.is);
			if (c.was != c.is)
				changes.push_back(std::move(c));
		}
		return changes;
	}

	void reportGeometryEdit(MainWindowBase* window, const std::string& panel, const SharedImageSet* set,
							const std::string& owner, const std::vector<GeometryChange>& changes)
	{
		if (!window || changes.empty())
			return;
		std::string name = set && window->dataModel() ? window->dataModel()->nameOf(set) : std::string();
		if (name.empty())
			name = set ? set->name() : owner;
		QStringList what;
		for (const GeometryChange& c : changes)
			what << QCoreApplication::translate("GeometryEdits", "%1 from %2 to %3")
						.arg(QString::fromStdString(c.key), QString::fromStdString(c.was), QString::fromStdString(c.is));
		const QString message = QCoreApplication::translate("GeometryEdits", "%1 changed the geometry of \"%2\": %3")
									.arg(QString::fromStdString(panel), QString::fromStdString(name), what.join(", "));
		window->reportEdit(set, message);
	}
}
