/*
 * Checks how a set of selected indices answers queries and how its owner announces changes to it.
 * An empty set has no fixed meaning: the policy passed to a query decides whether it stands for
 * nothing, the focused index or everything, while a set with entries overrides the policy. The
 * last test hands a Selection to a Selectable and counts signals, so its steps share one running
 * counter and depend on their order.
 */
#include "host/lib/Selectable.h"
#include "host/lib/Selection.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

TEST(Selection, EmptySelectionUnderEachPolicy)
{
	Selection s;
	// Setting the focus selects nothing, so the set stays empty and index 2 matters only under
	// EmptyIsFocus.
	s.setFocus(2);
	EXPECT_TRUE(s.isNone());
	EXPECT_EQ(s.size(), 0);
	EXPECT_EQ(s.firstSelected(), -1);
	EXPECT_EQ(s.lastSelected(), -1);
	for (int i = 0; i < 4; ++i)
	{
		EXPECT_FALSE(s.isSelected(i, Selection::EmptyIsNone)) << i;
		EXPECT_EQ(s.isSelected(i, Selection::EmptyIsFocus), i == 2) << i;
		EXPECT_TRUE(s.isSelected(i, Selection::EmptyIsAll)) << i;
	}
	EXPECT_EQ(s.selectedIndices(4, Selection::EmptyIsAll), (std::vector<int>{0, 1, 2, 3}));
	EXPECT_EQ(s.selectedIndices(4, Selection::EmptyIsFocus), (std::vector<int>{2}));
	EXPECT_TRUE(s.selectedIndices(4, Selection::EmptyIsNone).empty());
	// A negative index is not selected even when an empty set means everything.
	EXPECT_FALSE(s.isSelected(-1, Selection::EmptyIsAll));
}

TEST(Selection, NonEmptySelectionIgnoresPolicy)
{
	Selection s;
	s.setSelected(5, true);
	s.setSelected(1, true);
	s.setSelected(3, true);
	s.setSelected(3, true);
	s.setSelected(-2, true);
	// The repeated 3 is held once and -2 is dropped, so five calls leave {1, 3, 5}.
	EXPECT_EQ(s.size(), 3);
	EXPECT_EQ(s.firstSelected(), 1);
	EXPECT_EQ(s.lastSelected(), 5);
	for (auto p : {Selection::EmptyIsNone, Selection::EmptyIsFocus, Selection::EmptyIsAll})
	{
		EXPECT_TRUE(s.isSelected(3, p));
		EXPECT_FALSE(s.isSelected(2, p));
	}
	s.setSelected(3, false);
	EXPECT_EQ(s.selectedIndices(), (std::vector<int>{1, 5}));
	s.setNone();
	EXPECT_TRUE(s.isNone());
}

TEST(Selection, Constructors)
{
	EXPECT_EQ(Selection::fromAll(4).selectedIndices(), (std::vector<int>{0, 1, 2, 3}));
	EXPECT_TRUE(Selection::fromAll(0).isNone());
	EXPECT_EQ(Selection::fromFirstLastSkip(0, 0, 0).selectedIndices(), (std::vector<int>{0}));
	// The third argument is the number of indices passed over, so the step is 2 + 1: 2, 5, 8, and
	// 11 would exceed the last index 9.
	EXPECT_EQ(Selection::fromFirstLastSkip(2, 9, 2).selectedIndices(), (std::vector<int>{2, 5, 8}));
	EXPECT_EQ(Selection::fromFirstLastSkip(2, 9, 2).focus(), 2);
	// A negative skip acts like 0.
	EXPECT_EQ(Selection::fromFirstLastSkip(1, 3, -5).selectedIndices(), (std::vector<int>{1, 2, 3}));
	EXPECT_TRUE(Selection::fromFirstLastSkip(5, 2, 0).isNone());

	Selection s = Selection::fromAll(5);
	s.setSingle(3);
	EXPECT_EQ(s.selectedIndices(), (std::vector<int>{3}));
	EXPECT_EQ(s.focus(), 3);
	s.setAll(2);
	EXPECT_EQ(s.selectedIndices(), (std::vector<int>{0, 1}));
}

TEST(Selectable, CopiesAndAnnouncesChangesOnce)
{
	Selectable owner;
	int changes = 0;
	owner.signalSelectionChanged.connect(nullptr, [&] { ++changes; });

	Selection s = Selection::fromAll(3);
	owner.setSelection(s);
	owner.setSelection(s); // unchanged: no announcement
	EXPECT_EQ(changes, 1);
	Selection copy = owner.selection();
	copy.setNone();
	EXPECT_EQ(owner.selection().size(), 3); // selection() hands out a copy

	owner.setFocus(2);
	EXPECT_EQ(owner.focus(), 2);
	// Moving the focus alone counts as a change, which takes the counter from 1 to 2.
	EXPECT_EQ(changes, 2);
	{
		// The blocker silences the signal only until the end of this scope; the selection itself
		// is still replaced, as the check below the scope shows.
		SignalBlocker block(owner.signalSelectionChanged);
		owner.setSelection(Selection());
	}
	EXPECT_EQ(changes, 2);
	EXPECT_TRUE(owner.selection().isNone());
}
