// The Data list's two columns in the window as it opens: the group column shows whole groups (the file a
// row came from, the step that made a result) instead of a stub such as "pr…st", as far as the names leave
// room, and never more than the names' column when they need the room; a width the user drags the column
// to stays.

#include "tests/host/gui/OneSetAlgorithm.h"

#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"

#include <QHeaderView>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Ostrelan;

namespace
{
	std::unique_ptr<SharedImageSet> tinyVolume()
	{
		return GuiTest::floatVolume(2, 2, 2, [](int x, int, int) { return float(x); });
	}

	/// Whether the list shows the text of a row's column whole: the column is at least as wide as the text
	/// drawn in the list's font with the item's margins.
	bool shownWhole(const QTreeView& list, int column, const QString& text)
	{
		const int margins = 2 * (list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1);
		return list.header()->sectionSize(column) >= list.fontMetrics().horizontalAdvance(text) + margins;
	}
}

// A table of groups as the window makes them: the file the projections came from, the menu name of the
// step that made a result, and a long one that would take the whole list; each in a window of the default
// size, after the list has laid the rows out.
TEST(DataListColumns, TheGroupColumnShowsWholeGroupsAsFarAsTheNamesLeaveRoom)
{
	struct Case
	{
		const char* name;
		const char* group;
		bool fitsWhole;
	};
	for (const Case& c : {Case{"projections", "projections.ost", true}, Case{"Reconstruction", "CT Reconstruction", true},
			 Case{"volume", "a file name far longer than any list is wide, made of many words and then some more.ost", false},
			 Case{"Geometry Self-calibration - Reconstruction of the second scan of the day",
				 "a file name far longer than any list is wide, made of many words and then some more.ost", false}})
	{
		SCOPED_TRACE(c.group);
		MainWindowBase window;
		window.resize(1100, 700);
		window.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
		window.dataModel()->add(tinyVolume(), c.name, c.group);
		QTreeView* list = window.dataView();
		const QString group = QString::fromLatin1(c.group);
		// The list measures its rows once it has laid them out, on a later turn of the event loop: the column
		// then grows past its header's width, which every group here needs.
		EXPECT_TRUE(QTest::qWaitFor([&] { return list->header()->sectionSize(1) > list->header()->sectionSizeHint(1); }, 5000))
			<< "the group column stayed as wide as its header, " << list->header()->sectionSize(1) << " px";
		EXPECT_EQ(shownWhole(*list, 1, group), c.fitsWhole) << "group column " << list->header()->sectionSize(1) << " px of a list "
															<< list->viewport()->width() << " px wide";
		EXPECT_TRUE(shownWhole(*list, 0, QString::fromLatin1(c.name)) || list->header()->sectionSize(0) > list->header()->sectionSize(1))
			<< "the group column took the names' room: names " << list->header()->sectionSize(0) << " px";
	}
}

// The user's own width of the group column stays when rows come and go.
TEST(DataListColumns, AWidthTheUserSetStays)
{
	MainWindowBase window;
	window.resize(1100, 700);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	window.dataModel()->add(tinyVolume(), "projections", "projections.ost");
	QTreeView* list = window.dataView();
	ASSERT_TRUE(QTest::qWaitFor([&] { return shownWhole(*list, 1, "projections.ost"); }, 5000));
	list->header()->resizeSection(1, 40);
	window.dataModel()->add(tinyVolume(), "Reconstruction", "CT Reconstruction");
	QCoreApplication::processEvents();
	QCoreApplication::processEvents();
	EXPECT_EQ(list->header()->sectionSize(1), 40);
}
