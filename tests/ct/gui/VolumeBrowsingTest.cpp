// A head phantom browsed and windowed in the main window as a person does it: a few wheel notches in the
// axial view, a right drag that narrows the window onto the soft tissue, the pointer over the head for the
// read-out. The picture of the whole window stays in tests/screenshots for a look by eye.

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/gui/PhantomInWindow.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "ct/data/GeometryUtils.h"
#include "ct/simulation/SheppLogan.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/SliceBrowsing.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <QApplication>
#include <QSlider>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

using namespace Ostrelan;

// The steps build on each other: the wheel, the right drag and the hover all go to the same axial
// view, and the drag's effect is read from the volume's own display options.
TEST(VolumeBrowsing, PhantomScrolledWindowedAndRead)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	CT::PluginTest::ensurePlugin();
	MainWindowBase window;
	window.resize(1100, 700);
	window.createAlgorithmMenus();
	SharedImageSet* volume = GuiTest::addSelectedPhantom(window, 48, "head phantom");
	ASSERT_NE(volume, nullptr);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

	// The cast is unchecked, so the first view of group 0 has to be an ImageView2D.
	auto* axial = static_cast<ImageView2D*>(window.display()->viewGroup(0)->view(0));
	SliceBrowsing* browsing = nullptr;
	for (Interaction* i : axial->interactions())
		if (auto* b = dynamic_cast<SliceBrowsing*>(i))
			browsing = b;
	ASSERT_NE(browsing, nullptr);
	const QPoint centre = axial->rect().center();
	for (int notch = 0; notch < 6; ++notch)
	{
		// Qt counts wheel angles in eighths of a degree, so 120 is one 15° notch; the pixel delta
		// stays empty, as with a plain mouse wheel.
		QWheelEvent wheel(centre, axial->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
						  Qt::NoScrollPhase, false);
		QApplication::sendEvent(axial, &wheel);
	}
	// For size 48 the centre lies between slices 23 and 24, so browsing starts at 24 and six
	// notches reach 30, short of the last slice, 47.
	EXPECT_EQ(browsing->sliceIndex(), 24 + 6) << "the first slice shown is the voxel above the centre, each notch one more";

	// Held by reference, so the check after the drag reads the live value, while window0 keeps the
	// width from before it.
	DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*volume);
	const double window0 = options.window();
	QTest::mousePress(axial, Qt::RightButton, Qt::NoModifier, centre);
	const QPoint to = centre + QPoint(-120, 40);
	// A move event names no button of its own; the held right button goes into the buttons state,
	// which marks this as a drag.
	QMouseEvent drag(QEvent::MouseMove, QPointF(to), axial->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::RightButton, Qt::NoModifier);
	QApplication::sendEvent(axial, &drag);
	QTest::mouseRelease(axial, Qt::RightButton, Qt::NoModifier, to);
	EXPECT_LT(options.window(), window0);

	const QPoint over = centre + QPoint(10, -20);
	QMouseEvent hover(QEvent::MouseMove, QPointF(over), axial->mapToGlobal(QPointF(over)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
	QApplication::sendEvent(axial, &hover);
	// The pointer position is a whole pixel; adding 0.5 asks for the middle of that pixel.
	const std::optional<SliceBrowsing::Probe> probe = browsing->probe(QPointF(over) + QPointF(0.5, 0.5));
	ASSERT_TRUE(probe);
	EXPECT_TRUE(window.statusBar()->currentMessage().startsWith("value ")) << window.statusBar()->currentMessage().toStdString();
	// Runs the event loop for 50 ms so that pending repaints can be handled before the grab.
	QTest::qWait(50);

	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	// Saving a picture does not create missing folders, so the folder has to exist first.
	std::filesystem::create_directories(dir);
	EXPECT_TRUE(window.grab().save(QString::fromStdString(dir + "/ostrelan-gui-volume.png")));
}

