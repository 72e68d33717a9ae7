#pragma once

#include <string>
#include <vector>

namespace Ostrelan
{
	class MainWindowBase;
	class Properties;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// One setting of a geometry that an edit changed, as the settings write it.
	struct GeometryChange
	{
		std::string key;
		std::string was;
		std::string is;
	};

	/// The settings whose text differs between two readings of a geometry's settings (a key missing from
	/// one reading reads as empty), in key order.
	std::vector<GeometryChange> geometryChanges(const Properties& before, const Properties& after);

	/// A setting's text as an edit's report shows it: a text of numbers (one, or a vector's or a matrix's)
	/// with each number at twelve significant digits and a negative zero as 0 ("-5.000000000000001" reads
	/// "-5", "0 -0 0" reads "0 0 0", "1e-09" stays); any other text as it is.
	std::string shownGeometryText(const std::string& text);

	/// Every edit of a scan's geometry, whichever panel made it, is written at once with no undo: the
	/// window's log and status bar say "<panel> changed the geometry of "<name>": <key> from <was> to <is>"
	/// (several changes joined by commas, the values as `shownGeometryText` gives them), and the set
	/// counts as unsaved. A change whose values read the same that way is left out. The name is the set's
	/// row in the data list; without a set (a bare geometry that an algorithm owns) it is `owner` and
	/// nothing counts as unsaved. Nothing happens without a window or without a change left to list.
	void reportGeometryEdit(MainWindowBase* window, const std::string& panel, const SharedImageSet* set,
							const std::string& owner, const std::vector<GeometryChange>& changes);
}
