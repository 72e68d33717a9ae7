// Browsing and windowing a volume in the main window's slice views with real Qt events: the wheel and
// Page Up/Down move the axial slice one voxel at a time (read back from the picture), a right drag and a
// Shift+left drag set level and window by the documented amounts, and the status bar reads the value of the
// voxel under the pointer, as the data mean it whatever numbers they are stored as.

#include "tests/host/gui/OneSetAlgorithm.h"

#include "host/gl/GlSliceView.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayOptions2dWidget.h"
#include "host/gui/DisplayOptionsDock.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/SliceBrowsing.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <QAbstractItemView>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

using namespace Ostrelan;

namespace
{
	using GuiTest::floatVolume;

	constexpr int kW = 12, kH = 10, kD = 8;

	/// Voxel (x, y, z) holds 10 z + y + x / 100: slices differ by 10, every voxel is told apart.
	float voxelValue(int x, int y, int z) { return float(10 * z + y) + float(x) / 100.f; }

	class SliceBrowsingTest : public testing::Test
	{
	protected:
		void SetUp() override
		{
			window = std::make_unique<MainWindowBase>();
			window->resize(900, 700);
			std::unique_ptr<SharedImageSet> set = floatVolume(kW, kH, kD, voxelValue);
			set->get()->setSpacing(Eigen::Vector3d(1.0, 1.0, 2.5), true);
			volume = set.get();
			window->dataModel()->add(std::move(set), "volume");
			window->selectData({volume});
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
			axial = static_cast<ImageView2D*>(window->display()->viewGroup(0)->view(0));
			for (Interaction* i : axial->interactions())
				if (auto* b = dynamic_cast<SliceBrowsing*>(i))
					browsing = b;
			ASSERT_NE(browsing, nullptr);
			DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*volume);
			// 0 black to 80 white: a slice step of 10 is 32 grey levels.
			options.setLevel(40.0);
			options.setWindow(80.0);
		}
		void TearDown() override { window.reset(); }

		double centreZ() const { return axial->sliceView()->matrix()(2, 3); }
		void wheel(int notches)
		{
			const QPoint at = axial->rect().center();
			QWheelEvent event(at, axial->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
							  Qt::NoScrollPhase, false);
			QApplication::sendEvent(axial, &event);
		}
		/// The red channel at the view's centre.
		int centreGrey()
		{
			const QImage picture = axial->renderImage();
			return qRed(picture.pixel(picture.width() / 2, picture.height() / 2));
		}

		std::unique_ptr<MainWindowBase> window;
		SharedImageSet* volume = nullptr;
		ImageView2D* axial = nullptr;
		SliceBrowsing* browsing = nullptr;
	};
}

// The wheel moves the axial slice by one voxel (2.5 mm) per notch, Page Up/Down too, never out of the
// volume; the picture follows; the overlay text says where the slice is.
TEST_F(SliceBrowsingTest, WheelAndPageKeysMoveTheSliceByOneVoxel)
{
	ASSERT_EQ(browsing->sliceCount(), kD);
	// The volume's centre lies between slices 3 and 4; the first step goes to a voxel centre.
	wheel(1);
	const int first = browsing->sliceIndex();
	const double z0 = centreZ();
	EXPECT_NEAR(volume->get()->worldToPixel(axial->sliceView()->matrix().block<3, 1>(0, 3)).z(), double(first), 1e-9);
	wheel(1);
	EXPECT_EQ(browsing->sliceIndex(), first + 1);
	EXPECT_NEAR(centreZ() - z0, 2.5, 1e-9);
	wheel(-2);
	EXPECT_EQ(browsing->sliceIndex(), first - 1);
	axial->setFocus();
	QTest::keyClick(axial, Qt::Key_PageUp);
	EXPECT_EQ(browsing->sliceIndex(), first);
	QTest::keyClick(axial, Qt::Key_PageDown);
	EXPECT_EQ(browsing->sliceIndex(), first - 1);
	for (int i = 0; i < 12; ++i)
		QTest::keyClick(axial, Qt::Key_PageUp);
	EXPECT_EQ(browsing->sliceIndex(), kD - 1) << "the slice stays inside the volume";
	EXPECT_EQ(browsing->sliceText(), QString("%1/%2  z %3 mm").arg(kD).arg(kD).arg(centreZ(), 0, 'f', 2));

	if (!GL::hasCurrentContext())
		return;
	// Pixel read-back: one notch down shows the slice 10 lower, 32 grey levels darker.
	const int top = centreGrey();
	wheel(-1);
	const int below = centreGrey();
	EXPECT_NEAR(top - below, 32, 2) << top << " " << below;
	// The picture with the slice text, for a look by eye.
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	EXPECT_TRUE(window->display()->grab().save(QString::fromStdString(dir + "/slice-browsing.png")));
}

// Every slice view shows one voxel's slice from the start, moves one slice number per notch, turns the same
// way (up: the larger world coordinate) and labels the slice with its world coordinate, sign included: the
// sagittal view looks along -x and once labelled x with the opposite sign and stepped the other way.
TEST_F(SliceBrowsingTest, EveryViewStepsOneSliceTowardsLargerCoordinatesAndLabelsTheWorldPosition)
{
	const char* names[3] = {"z", "y", "x"};
	const int axes[3] = {2, 1, 0};
	for (int v = 0; v < 3; ++v)
	{
		SCOPED_TRACE(names[v]);
		auto* view = static_cast<ImageView2D*>(window->display()->viewGroup(0)->view(v));
		SliceBrowsing* b = nullptr;
		for (Interaction* i : view->interactions())
			if (auto* candidate = dynamic_cast<SliceBrowsing*>(i))
				b = candidate;
		ASSERT_NE(b, nullptr);
		const int axis = axes[v];
		const Eigen::Vector3d pixel0 = volume->get()->worldToPixel(view->sliceView()->matrix().block<3, 1>(0, 3));
		EXPECT_NEAR(pixel0[axis], std::round(pixel0[axis]), 1e-9) << "the first slice shown is a voxel's, not a mix of two";
		const int index0 = b->sliceIndex();
		const double spacing = volume->get()->spacing()[axis];
		for (int notch = 1; notch <= 2; ++notch)
		{
			const QPoint at = view->rect().center();
			QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
			QApplication::sendEvent(view, &event);
			EXPECT_EQ(b->sliceIndex(), index0 + notch) << "one notch up, one slice number more";
			const Eigen::Vector3d centre = view->sliceView()->matrix().block<3, 1>(0, 3);
			EXPECT_NEAR(volume->get()->worldToPixel(centre)[axis], double(index0 + notch), 1e-9);
			// The label's coordinate is the world coordinate of the slice on its axis, with its sign.
			EXPECT_NEAR(b->slicePosition(), centre[axis], 1e-9);
			EXPECT_EQ(b->sliceText().toStdString(), QString("%1/%2  %3 %4 mm")
														.arg(index0 + notch + 1)
														.arg(b->sliceCount())
														.arg(names[v])
														.arg(centre[axis], 0, 'f', 2)
														.toStdString());
		}
		const Eigen::Vector3d centre = view->sliceView()->matrix().block<3, 1>(0, 3);
		const Eigen::Vector3d world0 = volume->get()->pixelToWorld(pixel0);
		EXPECT_NEAR(centre[axis] - world0[axis], 2.0 * spacing, 1e-9) << "up is towards the larger coordinate";
	}
}

// The read-out follows the slice when it moves under a still pointer, and goes when the pointer leaves the
// volume (a stale value would be read as the voxel under the pointer).
TEST_F(SliceBrowsingTest, ReadoutFollowsTheSliceAndGoesOutsideTheVolume)
{
	const QPoint at = axial->rect().center() + QPoint(7, 5);
	QMouseEvent hover(QEvent::MouseMove, QPointF(at), axial->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
	QApplication::sendEvent(axial, &hover);
	const std::optional<SliceBrowsing::Probe> before = browsing->probe(QPointF(at) + QPointF(0.5, 0.5));
	ASSERT_TRUE(before);
	ASSERT_EQ(window->statusBar()->currentMessage(), browsing->lastReadout());
	wheel(1);
	const std::optional<SliceBrowsing::Probe> after = browsing->probe(QPointF(at) + QPointF(0.5, 0.5));
	ASSERT_TRUE(after);
	EXPECT_EQ(after->voxel.z(), before->voxel.z() + 1);
	const double expected = voxelValue(after->voxel.x(), after->voxel.y(), after->voxel.z());
	EXPECT_TRUE(browsing->lastReadout().startsWith(QString("value %1 ").arg(expected, 0, 'g', 6))) << browsing->lastReadout().toStdString();
	EXPECT_EQ(window->statusBar()->currentMessage(), browsing->lastReadout());

	// A point of the view outside the volume: along the centre row or column towards the view's edges.
	std::optional<QPoint> outside;
	const QRect r = axial->rect();
	for (const QPoint p : {QPoint(r.left() + 1, r.center().y()), QPoint(r.right() - 1, r.center().y()),
						   QPoint(r.center().x(), r.top() + 1), QPoint(r.center().x(), r.bottom() - 1), r.topLeft() + QPoint(1, 1)})
		if (!browsing->probe(QPointF(p) + QPointF(0.5, 0.5)))
			outside = p;
	if (!outside)
	{
		// The volume fills the view: make room around it by zooming the slice out.
		GlSliceView* slice = axial->sliceView();
		slice->slice().slice().sizes *= 3.0;
		axial->requestUpdate();
		outside = r.topLeft() + QPoint(1, 1);
		ASSERT_FALSE(browsing->probe(QPointF(*outside) + QPointF(0.5, 0.5)));
	}
	QMouseEvent leave(QEvent::MouseMove, QPointF(*outside), axial->mapToGlobal(QPointF(*outside)), Qt::NoButton, Qt::NoButton,
					  Qt::NoModifier);
	QApplication::sendEvent(axial, &leave);
	EXPECT_TRUE(browsing->lastReadout().isEmpty());
	EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty()) << window->statusBar()->currentMessage().toStdString();
}

// A right drag: 10 px right widens the window by 10/256 of its width, 20 px down raises the level by
// 20/256 of it; a Shift+left drag does the same from where the last one left; a plain left drag does not.
TEST_F(SliceBrowsingTest, DragsSetWindowAndLevel)
{
	DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*volume);
	const QPoint start = axial->rect().center();
	QTest::mousePress(axial, Qt::RightButton, Qt::NoModifier, start);
	QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(10, 20)), axial->mapToGlobal(QPointF(start + QPoint(10, 20))),
					 Qt::NoButton, Qt::RightButton, Qt::NoModifier);
	QApplication::sendEvent(axial, &move);
	QTest::mouseRelease(axial, Qt::RightButton, Qt::NoModifier, start + QPoint(10, 20));
	EXPECT_NEAR(options.window(), 80.0 + 10.0 * 80.0 / 256.0, 1e-9);
	EXPECT_NEAR(options.level(), 40.0 + 20.0 * 80.0 / 256.0, 1e-9);

	const double window0 = options.window(), level0 = options.level();
	QTest::mousePress(axial, Qt::LeftButton, Qt::ShiftModifier, start);
	QMouseEvent back(QEvent::MouseMove, QPointF(start + QPoint(-30, -5)), axial->mapToGlobal(QPointF(start + QPoint(-30, -5))),
					 Qt::NoButton, Qt::LeftButton, Qt::ShiftModifier);
	QApplication::sendEvent(axial, &back);
	QTest::mouseRelease(axial, Qt::LeftButton, Qt::ShiftModifier, start + QPoint(-30, -5));
	EXPECT_NEAR(options.window(), window0 - 30.0 * window0 / 256.0, 1e-9);
	EXPECT_NEAR(options.level(), level0 - 5.0 * window0 / 256.0, 1e-9);

	// The "Display" dock shows the volume's 2-D options and follows the drags.
	QCoreApplication::processEvents();
	const std::vector<QWidget*> panels = window->displayOptions()->panels();
	ASSERT_EQ(panels.size(), 1u);
	auto* optionsPanel = qobject_cast<DisplayOptions2dWidget*>(panels.front());
	ASSERT_NE(optionsPanel, nullptr);
	EXPECT_EQ(optionsPanel->displayOptions(), &options);
	EXPECT_NEAR(optionsPanel->windowBox()->value(), options.window(), 1e-3);
	EXPECT_NEAR(optionsPanel->levelBox()->value(), options.level(), 1e-3);

	const double window1 = options.window(), level1 = options.level();
	QTest::mousePress(axial, Qt::LeftButton, Qt::NoModifier, start);
	QMouseEvent plain(QEvent::MouseMove, QPointF(start + QPoint(40, 40)), axial->mapToGlobal(QPointF(start + QPoint(40, 40))),
					  Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
	QApplication::sendEvent(axial, &plain);
	QTest::mouseRelease(axial, Qt::LeftButton, Qt::NoModifier, start + QPoint(40, 40));
	EXPECT_EQ(options.window(), window1);
	EXPECT_EQ(options.level(), level1);
}

// Moving the pointer over the axial view puts the value of the voxel under it, its index and its position
// in the status bar; the value equals the voxel's stored value.
TEST_F(SliceBrowsingTest, StatusBarReadsTheVoxelUnderThePointer)
{
	wheel(1);
	const int z = browsing->sliceIndex();
	for (const QPoint offset : {QPoint(0, 0), QPoint(-60, 25), QPoint(45, -30)})
	{
		const QPoint at = axial->rect().center() + offset;
		QMouseEvent hover(QEvent::MouseMove, QPointF(at), axial->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
						  Qt::NoModifier);
		QApplication::sendEvent(axial, &hover);
		const std::optional<SliceBrowsing::Probe> probe = browsing->probe(QPointF(at) + QPointF(0.5, 0.5));
		ASSERT_TRUE(probe) << offset.x() << "," << offset.y();
		EXPECT_EQ(probe->voxel.z(), z);
		const double expected = voxelValue(probe->voxel.x(), probe->voxel.y(), probe->voxel.z());
		EXPECT_NEAR(probe->value, expected, 1e-5);
		// The voxel's place agrees with its world position.
		const Eigen::Vector3d pixel = volume->get()->worldToPixel(probe->world);
		EXPECT_LE((pixel - probe->voxel.cast<double>()).cwiseAbs().maxCoeff(), 0.5 + 1e-9);
		EXPECT_EQ(window->statusBar()->currentMessage(), browsing->lastReadout());
		EXPECT_TRUE(browsing->lastReadout().startsWith(QString("value %1 ").arg(expected, 0, 'g', 6)))
			<< browsing->lastReadout().toStdString();
	}
}

// The 2-D view of a set of frames draws "frame i/N" for the frame the slider shows; a volume or a single
// frame draws none.
TEST(FrameCaption, FollowsTheFrameSlider)
{
	MainWindowBase window;
	auto set = std::make_unique<SharedImageSet>();
	for (int f = 0; f < 3; ++f)
		set->add(std::unique_ptr<MemImage>(TypedImage<float>::create(6, 5, 1)));
	SharedImageSet* frames = set.get();
	window.dataModel()->add(std::move(set), "frames");
	window.selectData({frames});
	DisplayWidgetMulti* display = window.display();
	EXPECT_EQ(display->frameCaption(), "frame 1/3");
	display->frameSlider()->setValue(2);
	EXPECT_EQ(display->frameCaption(), "frame 3/3");
	auto single = std::make_unique<SharedImageSet>();
	single->add(std::unique_ptr<MemImage>(TypedImage<float>::create(6, 5, 1)));
	SharedImageSet* one = single.get();
	window.dataModel()->add(std::move(single), "one");
	window.selectData({one});
	EXPECT_EQ(display->frameCaption(), "");
}

// With two sets of frames selected, the caption and the read-out name the set the slider steps through
// (the one shown last, which the view is fitted to), not the other. The rows are ordered so that the set
// shown last is the one that lies higher in memory, after the other in any list ordered by address.
TEST(FrameCaption, NamesTheSetTheSliderStepsThrough)
{
	MainWindowBase window;
	window.resize(900, 700);
	std::vector<std::unique_ptr<SharedImageSet>> sets;
	for (int frames : {3, 5})
	{
		sets.push_back(std::make_unique<SharedImageSet>());
		for (int f = 0; f < frames; ++f)
			sets.back()->add(std::unique_ptr<MemImage>(TypedImage<float>::create(6, 5, 1)));
	}
	if (sets[0].get() > sets[1].get())
		std::swap(sets[0], sets[1]);
	SharedImageSet* lower = sets[0].get();
	SharedImageSet* shownLast = sets[1].get();
	const int n = shownLast->size();
	window.dataModel()->add(std::move(sets[0]), "lower");
	window.dataModel()->add(std::move(sets[1]), "higher");
	window.selectData({lower, shownLast});
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	DisplayWidgetMulti* display = window.display();
	ASSERT_EQ(display->frameSlider()->maximum() + 1, n);
	EXPECT_EQ(display->frameCaption().toStdString(), "frame 1/" + std::to_string(n));
	display->frameSlider()->setValue(n - 1);
	EXPECT_EQ(display->frameCaption().toStdString(), "frame " + std::to_string(n) + "/" + std::to_string(n));
	ImageView2D* view = display->view2D(0);
	const QPoint at = view->rect().center();
	QMouseEvent move(QEvent::MouseMove, QPointF(at), view->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
	QApplication::sendEvent(view, &move);
	EXPECT_TRUE(window.statusBar()->currentMessage().endsWith(QString(" of frame %1/%1").arg(n))) << window.statusBar()->currentMessage().toStdString();
}

// Page Up/Down reach the slice view under the pointer without a click in it first: the keys come from the
// window (as a keyboard sends them, to whichever widget has the focus), after the focus sat in the Data
// list where the volume was picked, once the pointer moves over the view. A panel's field keeps its keys.
TEST_F(SliceBrowsingTest, PageKeysReachTheViewUnderThePointerWithoutAClick)
{
	window->activateWindow();
	ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
	QAbstractItemView* list = nullptr;
	for (QAbstractItemView* v : window->findChildren<QAbstractItemView*>())
		if (v->model() == window->dataModel() && v->isVisible())
			list = v;
	ASSERT_NE(list, nullptr);
	auto* field = new QLineEdit(window->statusBar());
	field->show();
	field->setFocus();
	QTest::mouseMove(axial, axial->rect().center());
	QCoreApplication::processEvents();
	EXPECT_EQ(QApplication::focusWidget(), field) << "a field keeps its keys";
	QTest::mouseMove(list, list->rect().center());
	list->setFocus();
	QTest::mouseMove(axial, axial->rect().center());
	QCoreApplication::processEvents();
	wheel(1);
	const int before = browsing->sliceIndex();
	QTest::keyClick(window->windowHandle(), Qt::Key_PageDown);
	EXPECT_EQ(browsing->sliceIndex(), before - 1);
	QTest::keyClick(window->windowHandle(), Qt::Key_PageUp);
	EXPECT_EQ(browsing->sliceIndex(), before);
}

// Page Up/Down and the Up/Down arrows over a slice view step its slice even while a panel's number field
// has the focus (the field once took them and changed its setting unseen: with the field focused and the
// pointer over the axial view, Up twice made 100 into 102 and the slice stayed); the field keeps the focus
// and every other key, and takes the browsing keys again once the pointer is off the views.
TEST_F(SliceBrowsingTest, BrowsingKeysOverAViewStepTheSliceWhileAFieldHasTheFocus)
{
	window->activateWindow();
	ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
	auto* field = new QSpinBox(window->statusBar());
	field->setRange(0, 1000);
	field->setValue(100);
	field->show();
	QTest::mouseClick(field, Qt::LeftButton);
	field->setFocus();
	ASSERT_EQ(QApplication::focusWidget(), field);
	wheel(-1);
	const int before = browsing->sliceIndex();

	QTest::mouseMove(axial, axial->rect().center());
	QTest::keyClick(window->windowHandle(), Qt::Key_Up);
	QTest::keyClick(window->windowHandle(), Qt::Key_Up);
	EXPECT_EQ(browsing->sliceIndex(), before + 2) << "the arrows over the view did not reach it";
	EXPECT_EQ(field->value(), 100) << "the field took the arrows over the view";
	QTest::keyClick(window->windowHandle(), Qt::Key_Down);
	EXPECT_EQ(browsing->sliceIndex(), before + 1);
	QTest::keyClick(window->windowHandle(), Qt::Key_PageUp);
	QTest::keyClick(window->windowHandle(), Qt::Key_PageUp);
	EXPECT_EQ(browsing->sliceIndex(), before + 3) << "the page keys over the view did not reach it";
	QTest::keyClick(window->windowHandle(), Qt::Key_PageDown);
	EXPECT_EQ(browsing->sliceIndex(), before + 2);
	EXPECT_EQ(field->value(), 100) << "the field took the page keys over the view";
	EXPECT_EQ(QApplication::focusWidget(), field) << "the field keeps the focus";
	// Typing goes to the field wherever the pointer is.
	QTest::keyClick(window->windowHandle(), Qt::Key_A, Qt::ControlModifier);
	QTest::keyClick(window->windowHandle(), Qt::Key_7);
	EXPECT_EQ(field->value(), 7);
	EXPECT_EQ(browsing->sliceIndex(), before + 2);

	// Off the views the field has its keys again.
	QTest::mouseMove(field, field->rect().center());
	QTest::keyClick(window->windowHandle(), Qt::Key_PageUp);
	QTest::keyClick(window->windowHandle(), Qt::Key_Up);
	EXPECT_EQ(field->value(), 18);
	EXPECT_EQ(browsing->sliceIndex(), before + 2);

	// With no widget focused the keys reach the view under the pointer too.
	field->clearFocus();
	ASSERT_EQ(QApplication::focusWidget(), nullptr);
	QTest::mouseMove(axial, axial->rect().center());
	QTest::keyClick(window->windowHandle(), Qt::Key_Down);
	EXPECT_EQ(browsing->sliceIndex(), before + 1);
	EXPECT_EQ(field->value(), 18);
}

namespace
{
	/// Pixel (x, y) of frame f holds 100 f + 10 y + x.
	float framePixel(int x, int y, int f) { return float(100 * f + 10 * y + x); }

	class FrameBrowsingTest : public testing::Test
	{
	protected:
		static constexpr int kFrames = 4, kFW = 9, kFH = 7;
		void SetUp() override
		{
			window = std::make_unique<MainWindowBase>();
			window->resize(900, 700);
			auto set = std::make_unique<SharedImageSet>();
			for (int f = 0; f < kFrames; ++f)
			{
				auto image = TypedImage<float>::create(kFW, kFH, 1);
				auto* p = static_cast<float*>(image->data());
				for (int y = 0; y < kFH; ++y)
					for (int x = 0; x < kFW; ++x)
						p[y * kFW + x] = framePixel(x, y, f);
				set->add(std::unique_ptr<MemImage>(std::move(image)));
			}
			frames = set.get();
			window->dataModel()->add(std::move(set), "frames");
			window->selectData({frames});
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
			view = window->display()->view2D(0);
			ASSERT_NE(view, nullptr);
			slider = window->display()->frameSlider();
			ASSERT_EQ(slider->value(), 0);
		}
		void TearDown() override { window.reset(); }
		void wheel(int notches)
		{
			const QPoint at = view->rect().center();
			QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
							  Qt::NoScrollPhase, false);
			QApplication::sendEvent(view, &event);
		}
		void hover(const QPoint& at)
		{
			QMouseEvent move(QEvent::MouseMove, QPointF(at), view->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
							 Qt::NoModifier);
			QApplication::sendEvent(view, &move);
		}
		/// The frame, pixel and value the status bar reads: "value V at pixel (x, y) of frame f/N".
		struct Shown
		{
			double value = -1;
			int x = -1, y = -1, frame = -1;
		};
		Shown shown() const
		{
			const QString text = window->statusBar()->currentMessage();
			const QRegularExpressionMatch m =
				QRegularExpression(R"(^value (\S+) at pixel \((\d+), (\d+)\) of frame (\d+)/(\d+)$)").match(text);
			if (!m.hasMatch())
				return {};
			return {m.captured(1).toDouble(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt() - 1};
		}

		std::unique_ptr<MainWindowBase> window;
		SharedImageSet* frames = nullptr;
		ImageView2D* view = nullptr;
		QSlider* slider = nullptr;
	};
}

// The wheel over the frame view, Page Up/Down and the Up/Down arrows step one frame per notch or key, up
// to the next frame, never beyond the set; the slider, the set's focus and the caption follow.
TEST_F(FrameBrowsingTest, WheelAndPageKeysStepTheFrames)
{
	wheel(1);
	EXPECT_EQ(slider->value(), 1);
	EXPECT_EQ(frames->focusIndex(), 1);
	EXPECT_EQ(window->display()->frameCaption().toStdString(), "frame 2/" + std::to_string(kFrames));
	wheel(2);
	EXPECT_EQ(slider->value(), 3);
	wheel(1);
	EXPECT_EQ(slider->value(), kFrames - 1) << "the last frame stays";
	wheel(-5);
	EXPECT_EQ(slider->value(), 0) << "the first frame stays";
	view->setFocus();
	QTest::keyClick(view, Qt::Key_PageUp);
	EXPECT_EQ(slider->value(), 1);
	QTest::keyClick(view, Qt::Key_PageDown);
	EXPECT_EQ(slider->value(), 0);
	EXPECT_EQ(view->sliceView()->frame(), 0);
	QTest::keyClick(view, Qt::Key_Up);
	QTest::keyClick(view, Qt::Key_Up);
	EXPECT_EQ(slider->value(), 2) << "the arrows step the frames too";
	QTest::keyClick(view, Qt::Key_Down);
	EXPECT_EQ(slider->value(), 1);
}

// The pointer over the frame view reads the pixel under it in the frame on display; the value is the
// frame's own stored value at that pixel, read again when the frame changes under a still pointer, and
// the read-out goes outside the frame.
TEST_F(FrameBrowsingTest, ReadoutShowsThePixelOfTheFrameOnDisplay)
{
	// Where the pixels lie in the view, from the frame's extent: the view fits it, centred.
	const Eigen::Vector3d centre = view->sliceView()->matrix().block<3, 1>(0, 3);
	const Eigen::Vector3d centrePixel = frames->get()->worldToPixel(centre);
	int checked = 0;
	for (const QPoint offset : {QPoint(0, 0), QPoint(-40, 25), QPoint(60, -30), QPoint(-90, -60)})
	{
		const QPoint at = view->rect().center() + offset;
		hover(at);
		const Shown s = shown();
		if (s.frame < 0)
			continue; // outside the frame in this view's shape
		++checked;
		EXPECT_EQ(s.frame, 0);
		EXPECT_NEAR(s.value, framePixel(s.x, s.y, 0), 1e-6) << window->statusBar()->currentMessage().toStdString();
		// Right of and below the centre lie larger column and row numbers (or equal, near the centre).
		if (offset.x() > 30)
		{
			EXPECT_GT(s.x, int(std::floor(centrePixel.x())));
		}
		if (offset.x() < -30)
		{
			EXPECT_LT(s.x, int(std::ceil(centrePixel.x())));
		}
	}
	ASSERT_GE(checked, 2) << "the frame covers the view's centre";

	const QPoint still = view->rect().center() + QPoint(-40, 25);
	hover(still);
	const Shown first = shown();
	ASSERT_EQ(first.frame, 0);
	wheel(2);
	const Shown later = shown();
	EXPECT_EQ(later.frame, 2);
	EXPECT_EQ(later.x, first.x);
	EXPECT_EQ(later.y, first.y);
	EXPECT_NEAR(later.value, framePixel(first.x, first.y, 2), 1e-6);

	// Far outside the frame: zoom the view out and point at its corner.
	view->sliceView()->slice().slice().sizes *= 4.0;
	view->requestUpdate();
	hover(QPoint(2, 2));
	EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty()) << window->statusBar()->currentMessage().toStdString();

	if (!GL::hasCurrentContext())
		return;
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	view->sliceView()->slice().slice().sizes /= 4.0;
	view->requestUpdate();
	hover(still);
	EXPECT_TRUE(window->grab().save(QString::fromStdString(dir + "/frame-browsing.png")));
}

namespace
{
	/// The stored number of voxel (x, y, z) of the stored-values fixture: small enough for every pixel type.
	int storedNumber(int x, int y, int z) { return 100 + 7 * x + 3 * y + 11 * z; }

	/// A 6 x 5 x 4 image of the type holding storedNumber, with its value mapping.
	template <typename T>
	std::unique_ptr<MemImage> storedImage(int slices, double shift, double scale)
	{
		auto image = TypedImage<T>::create(6, 5, slices);
		auto* p = static_cast<T*>(image->data());
		for (int z = 0; z < slices; ++z)
			for (int y = 0; y < 5; ++y)
				for (int x = 0; x < 6; ++x)
					p[(z * 5 + y) * 6 + x] = T(storedNumber(x, y, z));
		image->setShift(shift);
		image->setScale(scale);
		return std::unique_ptr<MemImage>(std::move(image));
	}
}

// The read-out gives the data's values, not the numbers they are stored as: stored = (value + shift) *
// scale, so value = stored / scale - shift (an HU volume of 16-bit numbers kept as (HU + 1024) * 4 reads in
// HU). For every pixel type, in a volume's slice view and in a set of frames.
TEST(StoredValueReadout, TheStatusBarReadsTheValueNotTheStoredNumber)
{
	struct Case
	{
		const char* name;
		std::function<std::unique_ptr<MemImage>(int)> make;
		double shift, scale;
	};
	const std::vector<Case> cases = {
		{"unsigned 8 bit", [](int d) { return storedImage<uint8_t>(d, 10.0, 0.5); }, 10.0, 0.5},
		{"signed 16 bit", [](int d) { return storedImage<int16_t>(d, -3.0, 2.0); }, -3.0, 2.0},
		{"unsigned 16 bit HU", [](int d) { return storedImage<uint16_t>(d, 1024.0, 4.0); }, 1024.0, 4.0},
		{"signed 32 bit", [](int d) { return storedImage<int32_t>(d, 1024.0, 4.0); }, 1024.0, 4.0},
		{"float", [](int d) { return storedImage<float>(d, 0.5, 0.25); }, 0.5, 0.25},
		{"double", [](int d) { return storedImage<double>(d, -7.0, 8.0); }, -7.0, 8.0},
	};
	const QRegularExpression voxelText(R"(^value (\S+) at voxel \((\d+), (\d+), (\d+)\))");
	const QRegularExpression pixelText(R"(^value (\S+) at pixel \((\d+), (\d+)\) of frame (\d+)/2$)");
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		MainWindowBase window;
		window.resize(900, 700);
		auto volumeSet = std::make_unique<SharedImageSet>();
		volumeSet->add(c.make(4));
		SharedImageSet* volume = volumeSet.get();
		window.dataModel()->add(std::move(volumeSet), "volume");
		auto frameSet = std::make_unique<SharedImageSet>();
		frameSet->add(c.make(1));
		frameSet->add(c.make(1));
		SharedImageSet* frames = frameSet.get();
		window.dataModel()->add(std::move(frameSet), "frames");
		window.selectData({volume});
		window.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

		const auto hover = [](QWidget* view, const QPoint& at) {
			QMouseEvent move(QEvent::MouseMove, QPointF(at), view->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
			QApplication::sendEvent(view, &move);
		};
		const auto expectValue = [&](const QString& number, int x, int y, int z) {
			const double expected = double(storedNumber(x, y, z)) / c.scale - c.shift;
			EXPECT_NEAR(number.toDouble(), expected, 1e-5 * std::max(1.0, std::abs(expected)))
				<< "stored " << storedNumber(x, y, z) << ": " << window.statusBar()->currentMessage().toStdString();
		};

		auto* axial = static_cast<ImageView2D*>(window.display()->viewGroup(0)->view(0));
		hover(axial, axial->rect().center());
		const QRegularExpressionMatch v = voxelText.match(window.statusBar()->currentMessage());
		ASSERT_TRUE(v.hasMatch()) << window.statusBar()->currentMessage().toStdString();
		expectValue(v.captured(1), v.captured(2).toInt(), v.captured(3).toInt(), v.captured(4).toInt());

		window.selectData({frames});
		ImageView2D* view = window.display()->view2D(0);
		hover(view, view->rect().center());
		const QRegularExpressionMatch f = pixelText.match(window.statusBar()->currentMessage());
		ASSERT_TRUE(f.hasMatch()) << window.statusBar()->currentMessage().toStdString();
		expectValue(f.captured(1), f.captured(2).toInt(), f.captured(3).toInt(), 0);
	}
}
