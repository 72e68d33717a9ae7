// What the views and the Display dock show when panels come and go: a closed panel leaves the views to the
// selection, also when the data it had put there are the input of another panel still open (that panel is
// not the one in use), while a sub-panel leaves the inputs of the panel that removed it; the Display dock
// belongs to the data on screen, not to a selected set no shown view holds. A probe algorithm with a probe
// panel stands in for the panels; the test does to the views what a panel does to them.

#include "tests/host/gui/GuiProbes.h"
#include "tests/host/gui/OneSetAlgorithm.h"

#include "host/gl/GlSliceView.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayOptions2dWidget.h"
#include "host/gui/DisplayOptionsDock.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::GuiTest;

namespace
{
	/// A set of `n` 2-D frames of 8 × 6 whose pixels count up from `base`.
	std::unique_ptr<SharedImageSet> frameSet(int n, float base)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < n; ++f)
		{
			auto image = TypedImage<float>::create(8, 6, 1);
			for (size_t i = 0; i < image->size(); ++i)
				static_cast<float*>(image->data())[i] = base + float(f * 100) + float(i);
			set->add(std::unique_ptr<MemImage>(std::move(image)));
		}
		return set;
	}

	class ViewsFollowSelection : public testing::Test
	{
	protected:
		void SetUp() override
		{
			journal = probes.add(std::make_unique<ProbeControllerFactory>("P", true));
			window = std::make_unique<MainWindowBase>();
			window->resize(1000, 700);
			auto f = frameSet(5, 0.f);
			frames = f.get();
			window->dataModel()->add(std::move(f), "projections", "projections.ost");
			auto v = floatVolume(10, 8, 6, [](int x, int y, int z) { return float(x + 10 * y + 100 * z); });
			volume = v.get();
			window->dataModel()->add(std::move(v), "reconstruction", "reconstruction.ost");
			auto o = floatVolume(6, 6, 6, [](int x, int, int) { return float(x); });
			other = o.get();
			window->dataModel()->add(std::move(o), "other volume");
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
		}
		void TearDown() override
		{
			window.reset();
			probes.remove();
		}

		DisplayWidgetMulti& display() const { return *window->display(); }
		Controller* open(const std::vector<Data*>& on)
		{
			window->selectData(on);
			AlgorithmController* panel = window->openAlgorithm("Probe.Algorithm");
			EXPECT_NE(panel, nullptr) << window->lastError().toStdString();
			return panel;
		}
		/// The views that show the data.
		std::vector<std::string> viewsShowing(const Data* data) const
		{
			std::vector<std::string> names;
			for (GUI::View* view : display().allViews())
				if (view->showsData(data))
					names.push_back(view->objectName().toStdString() + (view->isVisibleTo(&display()) ? "" : " (hidden)"));
			return names;
		}
		/// What a panel such as the X-ray registration does: it selects the frames alone and shows a volume in
		/// the first group's views as well.
		void showInGroupBesidesSelection(Data* data)
		{
			window->selectData({frames});
			for (GUI::View* view : display().viewGroup(0)->views())
				view->showData(data);
			display().showMPRViews();
		}
		/// Runs the turns of the event loop after a panel went, until the data are in no view (true) or a
		/// generous deadline passed (false).
		bool waitUntilInNoView(const Data* data)
		{
			return QTest::qWaitFor([&] { return viewsShowing(data).empty(); }, 5000);
		}

		RegisteredProbes probes;
		Journal journal;
		std::unique_ptr<MainWindowBase> window;
		SharedImageSet* frames = nullptr;
		SharedImageSet* volume = nullptr;
		SharedImageSet* other = nullptr;
	};
}

// A panel closed with data of its own in the slice views: whether those data are the input of another panel
// still open (geometry self-calibration on projections and reconstruction, the reconstruction shown by an
// X-ray registration that closed), the closed panel's own input or data of no panel, they leave every view;
// a panel opened next that switches to the slice views (a reconstruction's) finds them empty and the
// Display dock on the selected projections.
TEST_F(ViewsFollowSelection, AClosedPanelLeavesNoDataOfAnotherPanelInTheViews)
{
	struct Case
	{
		const char* what;
		bool otherPanelOnIt;
		bool closedPanelOnIt;
	};
	for (const Case& c : {Case{"the input of another open panel", true, false}, Case{"the closed panel's own input", false, true},
			 Case{"data of no panel", false, false}})
	{
		SCOPED_TRACE(c.what);
		Controller* stays = c.otherPanelOnIt ? open({frames, volume}) : open({frames});
		Controller* closes = c.closedPanelOnIt ? open({frames, volume}) : open({frames});
		ASSERT_TRUE(stays && closes);
		showInGroupBesidesSelection(volume);
		ASSERT_FALSE(viewsShowing(volume).empty());

		ASSERT_TRUE(window->closePanel(closes));
		EXPECT_TRUE(waitUntilInNoView(volume)) << "the unselected volume was still in " << testing::PrintToString(viewsShowing(volume));
		EXPECT_EQ(window->selectedData(), std::vector<Data*>{frames});
		EXPECT_TRUE(display().view2D(0)->showsData(frames));

		// The next panel switches to the slice views: nothing that is not selected fills them.
		display().showMPRViews();
		QApplication::processEvents();
		for (int i = 0; i < 3; ++i)
			EXPECT_TRUE(display().viewGroup(0)->view(i)->visibleData().empty()) << "slice view " << i;
		EXPECT_EQ(window->displayOptions()->data(), frames);

		ASSERT_TRUE(window->closePanel(stays));
		QApplication::processEvents();
		ASSERT_TRUE(window->openAlgorithms().empty());
	}
}

// A sub-panel removed while the panel that made it stays (the registration swapping an initialisation
// panel) leaves that panel's inputs in its views: the panel is still in use.
TEST_F(ViewsFollowSelection, ARemovedSubPanelLeavesTheInputsOfThePanelInUse)
{
	Controller* panel = open({frames, volume});
	ASSERT_NE(panel, nullptr);
	showInGroupBesidesSelection(volume);
	// Data nobody's panel uses mark when the refresh after the sub-panel has run: they leave the views.
	for (GUI::View* view : display().viewGroup(0)->views())
		view->showData(other);
	auto sub = std::make_unique<ProbePanel>(static_cast<AlgorithmController*>(panel)->algorithm(), "sub");
	Controller* subPanel = sub.get();
	ASSERT_NE(window->addController(std::move(sub)), nullptr);
	ASSERT_TRUE(window->removeController(subPanel));
	ASSERT_TRUE(waitUntilInNoView(other)) << "the refresh after the sub-panel never ran";
	EXPECT_FALSE(viewsShowing(volume).empty()) << "the panel in use lost its volume when its sub-panel went";
	EXPECT_TRUE(window->closePanel(panel));
	EXPECT_TRUE(waitUntilInNoView(volume));
}

// The Display dock is about what is on screen: projections selected with a volume are in no shown view
// while the slice views fill the display, so the dock shows the volume's level and window and a level
// typed there goes to the volume. When a panel switches to the 2-D views, the dock follows to the
// projections.
TEST_F(ViewsFollowSelection, TheDisplayDockBelongsToTheDataOnScreen)
{
	window->selectData({frames, volume});
	QApplication::processEvents();
	ASSERT_EQ(display().layoutMode(), 2) << "the volume's slice views fill the display";
	EXPECT_EQ(window->dataOnScreen(), volume);
	ASSERT_EQ(window->displayOptions()->data(), volume) << "the dock shows the options of projections nobody sees";
	auto* level = window->displayOptions()->findChild<QDoubleSpinBox*>("level");
	ASSERT_NE(level, nullptr);
	const double framesLevel = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*frames).level();
	level->setValue(level->value() + 7.0);
	EXPECT_DOUBLE_EQ(LazyInstantiatedDataComponent<DisplayOptions2d>::get(*volume).level(), level->value());
	EXPECT_DOUBLE_EQ(LazyInstantiatedDataComponent<DisplayOptions2d>::get(*frames).level(), framesLevel);

	display().show2DView();
	EXPECT_TRUE(QTest::qWaitFor([&] { return window->displayOptions()->data() == frames; }, 5000))
		<< "the dock did not follow the 2-D views to the projections";

	window->selectData({});
	QApplication::processEvents();
	EXPECT_EQ(window->displayOptions()->data(), nullptr);
}

// Two rows selected with a click and a Ctrl+click, in either order, lie in one view: it draws the one
// added last over the other, and the Display dock, a right drag in the view and a level typed into the
// dock all go to that one, the hidden one keeps its window. (The dock once showed the first selected row
// of the list and the drag windowed whichever set lay first in memory: the drag changed a volume nobody
// saw, the dock showed numbers of another.) Two sets of frames in the 2-D view likewise.
TEST_F(ViewsFollowSelection, SeveralSelectedRowsInOneViewTheDockAndTheDragGoToTheOneOnTop)
{
	auto f2 = frameSet(3, 500.f);
	SharedImageSet* frames2 = f2.get();
	window->dataModel()->add(std::move(f2), "more projections");
	QTreeView* list = window->dataView();
	const auto click = [&](Data* data, Qt::KeyboardModifiers modifiers) {
		const QRect row = list->visualRect(window->dataModel()->indexOf(data));
		ASSERT_TRUE(row.isValid());
		QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, row.center());
	};
	struct Case
	{
		const char* what;
		SharedImageSet* first;
		SharedImageSet* second;
		int view;
	};
	// -1: the 2-D view; 0: the axial slice view.
	for (const Case& c : {Case{"volume, then other volume", volume, other, 0}, Case{"other volume, then volume", other, volume, 0},
			 Case{"projections, then more", frames, frames2, -1}, Case{"more projections, then the first", frames2, frames, -1}})
	{
		SCOPED_TRACE(c.what);
		for (SharedImageSet* set : {volume, other, frames, frames2})
		{
			LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set).setLevel(10.0);
			LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set).setWindow(256.0);
		}
		window->selectData({});
		click(c.first, Qt::NoModifier);
		click(c.second, Qt::ControlModifier);
		QApplication::processEvents();
		ASSERT_EQ(window->selectedData().size(), 2u);
		GUI::View* view = c.view < 0 ? static_cast<GUI::View*>(display().view2D(0)) : display().viewGroup(0)->view(c.view);
		ASSERT_TRUE(view->showsData(c.first) && view->showsData(c.second));
		// What the view draws last, over the other: the row added last.
		const GlSlice::DataList& drawn = static_cast<ImageView2D*>(view)->sliceView()->slice().data();
		ASSERT_FALSE(drawn.empty());
		ASSERT_EQ(drawn.back().first, c.second);
		DisplayOptions2d& seen = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*c.second);
		const DisplayOptions2d& hidden = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*c.first);

		EXPECT_EQ(window->displayOptions()->data(), c.second) << "the dock shows the options of the hidden row";
		if (c.view >= 0)
		{
			// 50 px down raises the level by 50/256 of the window.
			const QPoint start = view->rect().center();
			QTest::mousePress(view, Qt::RightButton, Qt::NoModifier, start);
			QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(0, 50)), view->mapToGlobal(QPointF(start + QPoint(0, 50))),
							 Qt::NoButton, Qt::RightButton, Qt::NoModifier);
			QApplication::sendEvent(view, &move);
			QTest::mouseRelease(view, Qt::RightButton, Qt::NoModifier, start + QPoint(0, 50));
			EXPECT_DOUBLE_EQ(seen.level(), 60.0) << "the drag did not window the volume on screen";
			EXPECT_DOUBLE_EQ(hidden.level(), 10.0) << "the drag windowed the hidden volume";
		}
		auto* level = window->displayOptions()->findChild<QDoubleSpinBox*>("level");
		ASSERT_NE(level, nullptr);
		EXPECT_TRUE(QTest::qWaitFor([&] { return level->value() == seen.level(); }, 5000)) << level->value();
		level->setValue(77.0);
		EXPECT_DOUBLE_EQ(seen.level(), 77.0);
		EXPECT_DOUBLE_EQ(hidden.level(), 10.0) << "the typed level went to the hidden row";
	}
}
