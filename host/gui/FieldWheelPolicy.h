#pragma once

class QAbstractScrollArea;

namespace Ostrelan
{
	/// Number boxes, drop-downs and sliders inside the scroll area take the wheel only while they have the
	/// focus (given by a click or Tab, never by the wheel itself); over any other one the wheel scrolls the
	/// area. A wheel turned to scroll a long panel then passes its fields without changing one unseen. Fields
	/// that join the area later (a panel rebuilt, a sub-panel shown) follow the same rule.
	void scrollPastUnfocusedFields(QAbstractScrollArea* area);
}
