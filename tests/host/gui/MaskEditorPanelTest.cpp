// The mask editor's panel follows the focused frame when told the selection changed; views a panel added
// to the display and deleted again leave the display's lists.

#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MaskEditorController.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/MaskEditor.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

// Checks that a mask editor's panel rebuilds its "min" and "max" editors from the frame in focus
// each time it is told of a change. Two frames share one set, and only one of them gets a box.
TEST(MaskEditorPanel, ShowsTheBoxOfTheFrameFocusedWhenTheSelectionChanged)
{
	SharedImageSet set;
	for (int i = 0; i < 2; ++i)
		set.add(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8, 1, 1)));
	set.setFocus(1);
	MaskEditor editor(set);
	MaskEditorController panel(&editor);
	panel.init();
	EXPECT_EQ(panel.editorOf("min"), nullptr) << "no box yet";
	ASSERT_TRUE(editor.setMaskType(3, 1));
	// There is no main window here to pass the change on, so the test tells the panel itself.
	panel.selectionChanged();
	EXPECT_EQ(panel.selectionChangedCount(), 1);
	EXPECT_NE(panel.editorOf("min"), nullptr);
	EXPECT_NE(panel.editorOf("max"), nullptr);
	set.setFocus(0);
	panel.selectionChanged();
	EXPECT_EQ(panel.editorOf("min"), nullptr) << "frame 0 has no box";
}

TEST(MaskEditorPanel, DeletedViewsLeaveTheDisplay)
{
	DisplayWidgetMulti display;
	ImageView2D* view = display.addView2D();
	ViewGroup* group = display.addViewGroup3D();
	EXPECT_EQ(display.view2D(1), view);
	EXPECT_EQ(display.viewGroup(1), group);
	// Deleted directly, without asking the display, which has to drop its entries by itself. Index
	// 0 belongs to the views it started with, and those have to stay.
	delete view;
	delete group;
	EXPECT_EQ(display.view2D(1), nullptr);
	EXPECT_EQ(display.viewGroup(1), nullptr);
	EXPECT_EQ(display.view3D(1), nullptr);
	EXPECT_NE(display.view2D(0), nullptr);
	EXPECT_NE(display.viewGroup(0), nullptr);
}
