#include "ct/gui/GeometryEdits.h"

#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImageSet.h"

#include <QCoreApplication>
#include <QStringList>

#include <charconv>
#include <optional>
#include <set>

namespace Ostrelan::CT
{
	std::string shownGeometryText(const std::string& text)
	{
		const std::vector<std::string> words = settingWords(text);
		if (words.empty())
			return text;
		std::string shown;
		for (const std::string& word : words)
		{
			const std::optional<double> value = settingNumber(word);
			if (!value)
				return text;
			// Twelve significant digits: a value that went through a matrix (an angle read back from a
			// rotation) carries noise in its last digits. -0 == 0, so a negative zero is written as 0.
			// to_chars, not printf: the window's locale may write a decimal comma.
			char buffer[40];
			const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value == 0.0 ? 0.0 : *value,
												 std::chars_format::general, 12);
			if (ec != std::errc())
				return text;
			if (!shown.empty())
				shown += ' ';
			shown.append(buffer, end);
		}
		return shown;
	}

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
		{
			const std::string was = shownGeometryText(c.was), is = shownGeometryText(c.is);
			// A value that reads the same as before (a sign of zero, noise in the last digits) did not change.
			if (was != is)
				what << QCoreApplication::translate("GeometryEdits", "%1 from %2 to %3")
							.arg(QString::fromStdString(c.key), QString::fromStdString(was), QString::fromStdString(is));
		}
		if (what.isEmpty())
			return;
		const QString message = QCoreApplication::translate("GeometryEdits", "%1 changed the geometry of \"%2\": %3")
									.arg(QString::fromStdString(panel), QString::fromStdString(name), what.join(", "));
		window->reportEdit(set, message);
	}
}
