// The arrow keys over a view, sent to the window as a keyboard sends them: Left and Right step the slice of
// the slice view and the frame of the frame view under the pointer as Down and Up do (Left back, Right on,
// as a slider's keys go), also while the Data list has the focus; a text field being typed into keeps Left
// and Right for its cursor.

#include "tests/host/gui/OneSetAlgorithm.h"

#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/SliceBrowsing.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Ostrelan;

namespace
{
	struct KeyStep
	{
		Qt::Key key;
		const char* name;
		int step;
	};
	const KeyStep kKeys[] = {{Qt::Key_Right, "Right", 1}, {Qt::Key_Left, "Left", -1}, {Qt::Key_Up, "Up", 1},
		{Qt::Key_Down, "Down", -1}, {Qt::Key_PageUp, "Page Up", 1}, {Qt::Key_PageDown, "Page Down", -1}};

	/// The window on one data set, shown and active, the focus in the Data list where the set was picked.
	struct Window
	{
		explicit Window(std::unique_ptr<SharedImageSet> set)
		{
			window.resize(900, 700);
			data = set.get();
			window.dataModel()->add(std::move(set), "data");
			window.selectData({data});
			window.show();
			window.activateWindow();
		}
		bool ready() { return QTest::qWaitForWindowActive(&window); }
		void focusList()
		{
			window.dataView()->setFocus();
			QCoreApplication::processEvents();
		}
		void key(Qt::Key key) { QTest::keyClick(window.windowHandle(), key); }

		MainWindowBase window;
		SharedImageSet* data = nullptr;
	};

	SliceBrowsing* browsingOf(ImageView2D* view)
	{
		for (Interaction* i : view->interactions())
			if (auto* b = dynamic_cast<SliceBrowsing*>(i))
				return b;
		return nullptr;
	}

	/// The window on a 6 × 5 × 9 volume, with its axial view.
	struct VolumeWindow : Window
	{
		VolumeWindow()
			: Window(GuiTest::floatVolume(6, 5, 9, [](int x, int y, int z) { return float(x + y + z); }))
		{
			axial = static_cast<ImageView2D*>(window.display()->viewGroup(0)->view(0));
			browsing = browsingOf(axial);
		}
		ImageView2D* axial = nullptr;
		SliceBrowsing* browsing = nullptr;
	};
}

// Every browsing key over the axial slice view of a volume and over the frame view of a set of frames, with
// the focus in the Data list: one step each, in its direction.
TEST(ArrowKeys, EveryBrowsingKeyStepsTheViewUnderThePointer)
{
	{
		VolumeWindow w;
		ASSERT_TRUE(w.ready());
		ImageView2D* axial = w.axial;
		SliceBrowsing* browsing = w.browsing;
		ASSERT_NE(browsing, nullptr);
		w.focusList();
		QTest::mouseMove(axial, axial->rect().center());
		for (const KeyStep& k : kKeys)
		{
			const int before = browsing->sliceIndex();
			w.key(k.key);
			EXPECT_EQ(browsing->sliceIndex(), before + k.step) << k.name << " over the slice view";
		}
	}
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < 6; ++f)
		{
			auto image = TypedImage<float>::create(7, 5, 1);
			for (size_t i = 0; i < image->size(); ++i)
				static_cast<float*>(image->data())[i] = float(100 * f) + float(i);
			set->add(std::unique_ptr<MemImage>(std::move(image)));
		}
		Window w(std::move(set));
		ASSERT_TRUE(w.ready());
		QSlider* slider = w.window.display()->frameSlider();
		ImageView2D* view = w.window.display()->view2D(0);
		slider->setValue(3);
		w.focusList();
		QTest::mouseMove(view, view->rect().center());
		for (const KeyStep& k : kKeys)
		{
			const int before = slider->value();
			w.key(k.key);
			EXPECT_EQ(slider->value(), before + k.step) << k.name << " over the frame view";
			EXPECT_EQ(w.data->focusIndex(), slider->value());
		}
	}
}

// A text field being typed into keeps Left and Right for its cursor wherever the pointer rests (the slice
// stays), while Up and Down over the view still step the slice and leave a number box's value alone.
TEST(ArrowKeys, ATextFieldKeepsLeftAndRightForItsCursor)
{
	VolumeWindow w;
	ASSERT_TRUE(w.ready());
	ImageView2D* axial = w.axial;
	SliceBrowsing* browsing = w.browsing;
	ASSERT_NE(browsing, nullptr);

	auto* name = new QLineEdit("abcdef", w.window.statusBar());
	auto* number = new QSpinBox(w.window.statusBar());
	number->setRange(0, 1000);
	number->setValue(250);
	name->show();
	number->show();

	name->setFocus();
	name->setCursorPosition(3);
	QTest::mouseMove(axial, axial->rect().center());
	const int before = browsing->sliceIndex();
	w.key(Qt::Key_Left);
	w.key(Qt::Key_Left);
	EXPECT_EQ(name->cursorPosition(), 1) << "Left moves the text cursor";
	w.key(Qt::Key_Right);
	EXPECT_EQ(name->cursorPosition(), 2);
	EXPECT_EQ(browsing->sliceIndex(), before) << "the text field's Left and Right stepped the slice";

	number->setFocus();
	w.key(Qt::Key_Left);
	w.key(Qt::Key_Right);
	EXPECT_EQ(browsing->sliceIndex(), before);
	w.key(Qt::Key_Up);
	EXPECT_EQ(browsing->sliceIndex(), before + 1) << "Up over the view goes to the view";
	EXPECT_EQ(number->value(), 250);
	EXPECT_EQ(QApplication::focusWidget(), number);
}
