// The display and its views on Qt's off-screen platform: handlers, view groups, index accessors, data
// deletion, the 2-D options panel, and a screenshot of the multi-view display grabbed with QWidget::grab.

#include "host/gl/GlArrow.h"
#include "host/gl/GlBox.h"
#include "host/gl/GlCircle.h"
#include "host/gl/GlLine.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlObjectFactory.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlPolyLine.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/DataDisplayHandler.h"
#include "host/gui/DataDisplayHandlerFactory.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ViewGroup.h"
#include "host/gui/DisplayOptions2dWidget.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Mesh.h"
#include "host/lib/PointCloud.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace Ostrelan;

namespace
{
	/// Logs what the display asks of it for data named "mine".
	class RecordingHandler : public DataDisplayHandler
	{
	public:
		static inline std::vector<std::tuple<std::string, const Data*, const GUI::View*>> calls;
		bool handlesType(const Data* data) const override { return data && data->name() == "mine"; }
		void show(Data* data, GUI::View& view) override { calls.emplace_back("show", data, &view); }
		void hide(Data* data, GUI::View& view) override { calls.emplace_back("hide", data, &view); }
		void onViewDeleted(GUI::View& view) override { calls.emplace_back("viewDeleted", nullptr, &view); }
	};

	std::unique_ptr<SharedImageSet> imageSet(int w, int h, int d, const std::string& name, int frames = 1)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < frames; ++f)
		{
			auto image = TypedImage<float>::create(w, h, d);
			for (size_t i = 0; i < image->size(); ++i)
				static_cast<float*>(image->data())[i] = float(i % 7) + float(f);
			set->add(std::unique_ptr<MemImage>(std::move(image)));
		}
		set->setName(name);
		return set;
	}

	/// Mean of one colour channel (0 red, 1 green, 2 blue) over a square of half size r around (x, y).
	double regionMean(const QImage& image, int x, int y, int r, int channel)
	{
		double sum = 0;
		int n = 0;
		for (int j = y - r; j <= y + r; ++j)
			for (int i = x - r; i <= x + r; ++i)
			{
				const QRgb p = image.pixel(i, j);
				sum += channel == 0 ? qRed(p) : channel == 1 ? qGreen(p) : qBlue(p);
				++n;
			}
		return sum / n;
	}
}

// Index accessors give null outside their range; a group's views are three slice views and a volume
// view (index 3); objects added to the group reach all four, removing twice is harmless.
TEST(Display, AccessorsViewGroupsAndObjects)
{
	DisplayWidgetMulti display;
	for (int i : {-1, 1, 99})
	{
		EXPECT_EQ(display.view2D(i), nullptr) << i;
		EXPECT_EQ(display.viewGroup(i), nullptr) << i;
		EXPECT_EQ(display.view3D(i), nullptr) << i;
	}
	ViewGroup* group = display.viewGroup(0);
	ASSERT_NE(group, nullptr);
	EXPECT_EQ(group->view(-1), nullptr);
	EXPECT_EQ(group->view(4), nullptr);
	for (int i = 0; i < 3; ++i)
	{
		ASSERT_NE(dynamic_cast<GlSliceView*>(group->view(i)->glView()), nullptr);
		EXPECT_EQ(group->view(i)->glView()->type(), 0);
	}
	EXPECT_EQ(group->view(3)->glView()->type(), 1);
	EXPECT_EQ(display.view3D(0), group->view(3));

	ImageView2D* second = display.addView2D();
	EXPECT_EQ(display.view2D(1), second);
	ViewGroup* another = display.addViewGroup3D();
	EXPECT_EQ(display.viewGroup(1), another);

	GlBox box;
	GlPoint point;
	group->addObject(&box);
	group->addObject(&point);
	group->addObject(&box);
	for (GUI::View* view : group->views())
		EXPECT_EQ(view->glView()->objects(), std::vector<GlObject*>({&box, &point}));
	for (GUI::View* view : another->views())
		EXPECT_TRUE(view->glView()->objects().empty());
	group->removeObject(&box);
	group->removeObject(&box);
	for (GUI::View* view : group->views())
		EXPECT_EQ(view->glView()->objects(), std::vector<GlObject*>({&point}));
	group->removeObject(&point);

	ImageView2D* view = display.view2D(0);
	EXPECT_EQ(view->flip(), std::make_pair(false, false));
	view->setFlip(true, false);
	EXPECT_EQ(view->flip(), std::make_pair(true, false));

	QWidget extra, plot;
	display.addExtraView(&extra);
	display.addPlotWidget(&plot);
	EXPECT_EQ(display.extraViews(), std::vector<QWidget*>({&extra}));
	EXPECT_TRUE(display.takeExtraView(&extra));
	EXPECT_FALSE(display.takeExtraView(&extra));
	EXPECT_TRUE(display.takePlotWidget(&plot));
	EXPECT_EQ(extra.parentWidget(), nullptr);
	EXPECT_EQ(plot.parentWidget(), nullptr);

	display.show3DView();
	EXPECT_EQ(display.layoutMode(), 1);
	display.showMPRViews();
	EXPECT_EQ(display.layoutMode(), 2);
	display.show2DView();
	EXPECT_EQ(display.layoutMode(), 0);
}

// A registered handler hears show, hide and a view's deletion for its data only; data it does not
// handle are shown by the views themselves. Deleting data hides them from every view first.
TEST(Display, HandlersSeeTheirDataOnlyAndDeletedDataLeaveEveryView)
{
	RecordingHandler::calls.clear();
	ASSERT_TRUE(DataDisplayHandlerFactory::get().registerHandler(
		"Test.RecordingHandler", [] { return std::make_unique<RecordingHandler>(); }));
	{
		DisplayWidgetMulti display;
		auto mine = imageSet(4, 4, 1, "mine");
		auto other = imageSet(4, 4, 1, "other");
		ImageView2D* view = display.view2D(0);
		view->showData(mine.get());
		view->showData(other.get());
		view->showData(mine.get());
		ASSERT_EQ(RecordingHandler::calls.size(), 1u);
		EXPECT_EQ(RecordingHandler::calls[0], std::make_tuple(std::string("show"), (const Data*)mine.get(), (const GUI::View*)view));
		// The handler took its data; the view showed the other set itself.
		ASSERT_EQ(view->sliceView()->slice().data().size(), 1u);
		EXPECT_EQ(view->sliceView()->slice().data()[0].first, other.get());
		EXPECT_EQ(view->sliceView()->slice().data()[0].second, LazyInstantiatedDataComponent<DisplayOptions2d>::find(*other));

		view->hideData(other.get());
		view->hideData(mine.get());
		ASSERT_EQ(RecordingHandler::calls.size(), 2u);
		EXPECT_EQ(std::get<0>(RecordingHandler::calls[1]), "hide");
		EXPECT_TRUE(view->sliceView()->slice().data().empty());

		ImageView2D* extra = display.addView2D();
		delete extra;
		ASSERT_EQ(RecordingHandler::calls.size(), 3u);
		EXPECT_EQ(RecordingHandler::calls[2], std::make_tuple(std::string("viewDeleted"), (const Data*)nullptr, (const GUI::View*)extra));
		EXPECT_EQ(display.allViews().size(), 5u);

		// A volume shown in the group, then deleted: every view hides it (the handler hears each hide)
		// and the volume view's box for it is gone before the data.
		RecordingHandler::calls.clear();
		auto volume = imageSet(4, 4, 4, "mine");
		auto plain = imageSet(4, 4, 4, "plain");
		for (GUI::View* v : display.viewGroup(0)->views())
		{
			v->showData(volume.get());
			v->showData(plain.get());
		}
		EXPECT_EQ(RecordingHandler::calls.size(), 4u);
		GUI::View* view3D = display.view3D(0);
		ASSERT_NE(view3D->boxOf(plain.get()), nullptr);
		EXPECT_EQ(view3D->glView()->objects().size(), 1u);
		RecordingHandler::calls.clear();
		volume.reset();
		plain.reset();
		EXPECT_EQ(RecordingHandler::calls.size(), 4u);
		for (const auto& call : RecordingHandler::calls)
			EXPECT_EQ(std::get<0>(call), "hide");
		for (GUI::View* v : display.allViews())
			EXPECT_TRUE(v->visibleData().empty());
		EXPECT_TRUE(view3D->glView()->objects().empty());
		RecordingHandler::calls.clear();
	}
	// The display's views leave it (and its handlers hear of it) when it goes.
	EXPECT_EQ(RecordingHandler::calls.size(), 5u);
	DataDisplayHandlerFactory::get().unregisterHandler("Test.RecordingHandler");
}

// The main window shows the selection and hides data from every view before removing them.
TEST(Display, MainWindowShowsTheSelectionAndHidesRemovedData)
{
	MainWindowBase window;
	DisplayWidgetMulti* display = window.display();
	ASSERT_NE(display, nullptr);
	auto frames = imageSet(8, 6, 1, "frames", 3);
	SharedImageSet* set = frames.get();
	window.dataModel()->add(std::move(frames));
	window.selectData({set});
	EXPECT_TRUE(display->view2D(0)->showsData(set));
	EXPECT_EQ(display->frameSlider()->maximum(), 2);
	EXPECT_FALSE(display->frameSlider()->isHidden());
	// Frame k holds (i mod 7) + k: a later frame is brighter under the window set on the first show.
	auto meanGrey = [&]() {
		ImageView2D* view = display->view2D(0);
		view->resize(40, 30);
		const QImage picture = view->renderImage();
		double sum = 0;
		for (int y = 5; y < 25; ++y)
			for (int x = 10; x < 30; ++x)
				sum += qRed(picture.pixel(x, y));
		return sum / 400.0;
	};
	const double first = meanGrey();
	display->frameSlider()->setFocus();
	QTest::keyClick(display->frameSlider(), Qt::Key_Right);
	QTest::keyClick(display->frameSlider(), Qt::Key_Right);
	EXPECT_EQ(display->view2D(0)->sliceView()->frame(), 2);
	if (GL::hasCurrentContext())
	{
		EXPECT_GT(meanGrey(), first + 20.0);
	}
	window.dataModel()->remove(set);
	EXPECT_TRUE(display->view2D(0)->sliceView()->slice().data().empty());
	EXPECT_TRUE(display->view2D(0)->visibleData().empty());
}

// The options panel edits the set's component; the automatic window spans the 1st to 99th percentile.
TEST(Display, OptionsPanelEditsTheComponent)
{
	DisplayWidgetMulti display;
	auto set = imageSet(10, 10, 1, "ramp");
	auto* image = static_cast<float*>(set->mem(0)->data());
	for (int i = 0; i < 100; ++i)
		image[i] = float(i);
	DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set);
	DisplayOptions2dWidget panel(&display, display.view2D(0));
	EXPECT_FALSE(panel.isEnabled());
	panel.setDisplayOptions(&options, set.get());
	EXPECT_TRUE(panel.isEnabled());
	panel.levelBox()->setValue(12.5);
	panel.windowBox()->setValue(40.0);
	panel.alphaSlider()->setValue(30);
	EXPECT_EQ(options.level(), 12.5);
	EXPECT_EQ(options.window(), 40.0);
	EXPECT_DOUBLE_EQ(options.alpha(), 0.3);
	QTest::mouseClick(panel.autoButton(), Qt::LeftButton);
	// Percentiles of 0..99 at 1% and 99%: the values 1 and 98.
	EXPECT_DOUBLE_EQ(options.window(), 97.0);
	EXPECT_DOUBLE_EQ(options.level(), 49.5);
	EXPECT_DOUBLE_EQ(panel.windowBox()->value(), 97.0);
}

// A 32³ volume with three bright cubes (value 1000, window 0 to 1000) shown in the display, with a
// magenta box around it; grabbed with QWidget::grab. Each slice view shows the cubes that its plane
// through the centre cuts, where the view's orientation puts them; the 3-D view shows the box colour.
TEST(Display, ScreenshotOfTheMultiViewDisplay)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	auto volume = imageSet(32, 32, 32, "cubes");
	auto* v = static_cast<float*>(volume->mem(0)->data());
	std::fill(v, v + 32 * 32 * 32, 0.f);
	// Voxel k has its centre at k − 15.5 mm; each cube spans 8 voxels per axis.
	auto cube = [&](int x0, int y0, int z0) {
		for (int z = z0; z < z0 + 8; ++z)
			for (int y = y0; y < y0 + 8; ++y)
				for (int x = x0; x < x0 + 8; ++x)
					v[(z * 32 + y) * 32 + x] = 1000.f;
	};
	cube(4, 12, 12);	// A: x −12..−4, y −4..4, z −4..4: axial and coronal views
	cube(12, 20, 12);	// B: x −4..4, y 4..12, z −4..4: axial and sagittal views
	cube(12, 12, 22);	// C: x −4..4, y −4..4, z 6..14: coronal and sagittal views
	DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*volume);
	options.setLevel(500.0);
	options.setWindow(1000.0);

	DisplayWidgetMulti display;
	display.resize(258, 258);
	GlBox box(Eigen::Vector3d::Zero(), Eigen::Vector3d(36, 36, 36));
	box.setWireframeColor(Eigen::Vector4f(1, 0, 1, 1));
	box.setCrossSectionColor(Eigen::Vector4f(1, 0, 1, 1));
	display.showData(volume.get());
	display.viewGroup(0)->addObject(&box);
	display.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&display));
	const QImage shot = display.grab().toImage().convertToFormat(QImage::Format_RGB32);
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	EXPECT_TRUE(shot.save(QString::fromStdString(dir + "/display-mpr.png")));

	// Screen position of a point given in a view's own axes (right, down) in mm from the volume centre.
	auto at = [&](int index, double right, double down) {
		GUI::View* view = display.viewGroup(0)->view(index);
		const QPoint origin = view->mapTo(&display, QPoint(0, 0));
		const double scale = std::min(view->width(), view->height()) / 32.0;
		return QPoint(origin.x() + int(view->width() / 2.0 + right * scale), origin.y() + int(view->height() / 2.0 + down * scale));
	};
	struct Spot
	{
		int view;
		double right, down;
		bool bright;
	};
	// Axial: right = x, down = y. Coronal: right = x, down = −z. Sagittal: right = y, down = −z.
	const std::vector<Spot> spots = {
		{0, -8, 0, true}, {0, 0, 8, true}, {0, 8, 0, false}, {0, 0, -8, false},
		{1, -8, 0, true}, {1, 0, -10, true}, {1, 8, 0, false}, {1, 0, 10, false},
		{2, 8, 0, true}, {2, 0, -10, true}, {2, -8, 0, false}, {2, 0, 10, false},
	};
	for (const Spot& s : spots)
	{
		const QPoint p = at(s.view, s.right, s.down);
		const double mean = regionMean(shot, p.x(), p.y(), 3, 0);
		if (s.bright)
			EXPECT_GT(mean, 240) << "view " << s.view << " at " << s.right << "," << s.down;
		else
			EXPECT_LT(mean, 10) << "view " << s.view << " at " << s.right << "," << s.down;
	}
	// The 3-D view: magenta lines of the box.
	GUI::View* view3D = display.view3D(0);
	const QPoint origin = view3D->mapTo(&display, QPoint(0, 0));
	int magenta = 0;
	for (int y = 2; y < view3D->height() - 2; ++y)
		for (int x = 2; x < view3D->width() - 2; ++x)
		{
			const QRgb p = shot.pixel(origin.x() + x, origin.y() + y);
			if (qRed(p) > 200 && qBlue(p) > 200 && qGreen(p) < 60)
				++magenta;
		}
	EXPECT_GT(magenta, 100);
	display.viewGroup(0)->removeObject(&box);
}

// An interactive view paints its view's picture, then its border; at zero size it renders nothing.
TEST(Display, InteractiveViewPaintsPictureAndBorderAndNothingAtZeroSize)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	InteractiveView view(std::make_unique<GlVolumeView>());
	view.setBackgroundColor(QColor(0, 0, 255));
	view.setBorderColor(QColor(255, 0, 0));
	view.setBorderWidth(2);
	view.resize(0, 20);
	EXPECT_TRUE(view.renderImage().isNull());
	EXPECT_EQ(view.renderCount(), 0);
	view.resize(20, 16);
	const QImage picture = view.grab().toImage();
	ASSERT_EQ(picture.size(), QSize(20, 16));
	EXPECT_EQ(picture.pixel(0, 0), qRgb(255, 0, 0));
	EXPECT_EQ(picture.pixel(1, 8), qRgb(255, 0, 0));
	EXPECT_EQ(picture.pixel(19, 15), qRgb(255, 0, 0));
	EXPECT_EQ(picture.pixel(10, 8), qRgb(0, 0, 255));
	EXPECT_EQ(view.renderCount(), 1);
}

// Scene objects are made by type name for data; unknown names give null.
TEST(Display, ObjectFactoryMakesObjectsByTypeName)
{
	GlObjectFactory& factory = GlObjectFactory::get();
	factory.registerType("Test.Box", [](const std::vector<Data*>& data) -> std::unique_ptr<GlObject> {
		if (data.size() != 1)
			return nullptr;
		return std::make_unique<GlBox>();
	});
	auto set = imageSet(2, 2, 1, "one");
	auto object = factory.create("Test.Box", {set.get()});
	ASSERT_NE(object, nullptr);
	EXPECT_EQ(object->typeName(), "GlBox");
	EXPECT_EQ(factory.create("Test.Box", {}), nullptr);
	EXPECT_EQ(factory.create("Test.Unknown", {set.get()}), nullptr);
	EXPECT_TRUE(factory.unregisterType("Test.Box"));
	EXPECT_EQ(factory.create("Test.Box", {set.get()}), nullptr);
}

// The scene record through a view group, for every kind of object: one add reaches the four views, each
// view records the object (visibility included) and draws it when visible, and removing twice is harmless.
TEST(Display, SceneRecordThroughAViewGroup)
{
	Mesh mesh({{0, 0, 0}, {10, 0, 0}, {0, 10, 0}}, {{0, 1, 2}});
	PointCloud cloud({{1, 2, 0}, {3, 4, 0}});
	const std::vector<std::function<std::unique_ptr<GlObject>()>> kinds = {
		[] { return std::make_unique<GlPoint>(Eigen::Vector3d(1, 2, 0)); },
		[] { return std::make_unique<GlLine>(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(5, 5, 0)); },
		[] { return std::make_unique<GlPolyLine>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {5, 0, 0}}); },
		[] { return std::make_unique<GlCircle>(Eigen::Vector3d::Zero(), 5.0); },
		[] { return std::make_unique<GlArrow>(Eigen::Vector3d::Zero(), Eigen::Vector3d(8, 0, 0)); },
		[] { return std::make_unique<GlBox>(Eigen::Vector3d::Zero(), Eigen::Vector3d(10, 10, 10)); },
		[&] { return std::make_unique<GlMesh>(&mesh); },
		[&] { return std::make_unique<GlPointCloud>(&cloud); },
	};
	DisplayWidgetMulti display;
	ViewGroup* group = display.viewGroup(0);
	for (const auto& make : kinds)
	{
		auto object = make();
		SCOPED_TRACE(object->typeName());
		group->addObject(object.get());
		object->setVisible(false);
		for (GUI::View* view : group->views())
		{
			view->resize(16, 16);
			ASSERT_EQ(view->glView()->sceneRecord().size(), 1u);
			EXPECT_EQ(view->glView()->sceneRecord()[0].typeName, object->typeName());
			EXPECT_FALSE(view->glView()->sceneRecord()[0].visible);
			if (GL::hasCurrentContext())
			{
				view->renderImage();
				EXPECT_TRUE(view->glView()->lastDrawOrder().empty());
			}
		}
		object->setVisible(true);
		if (GL::hasCurrentContext())
			for (GUI::View* view : group->views())
			{
				view->renderImage();
				EXPECT_EQ(view->glView()->lastDrawOrder(), std::vector<const GlObject*>({object.get()}));
			}
		group->removeObject(object.get());
		group->removeObject(object.get());
		for (GUI::View* view : group->views())
			EXPECT_TRUE(view->glView()->sceneRecord().empty());
	}
}
