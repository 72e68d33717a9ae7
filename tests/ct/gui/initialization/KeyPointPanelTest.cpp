// The key-point initialisation panel and its rows, driven with QTest events on the off-screen views.

#include "tests/ct/gui/initialization/InitializationPanelSupport.h"

#include "ct/data/ProjectionUtils.h"
#include "ct/gui/registration/KeyPointRow.h"
#include "ct/gui/registration/ShotCoordinates.h"
#include "ct/gui/registration/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "host/gl/GlLine.h"
#include "host/gl/GlPoint.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DataModel.h"

#include <QLineEdit>
#include <QPainter>
#include <QValidator>
#include <QPushButton>

#include <filesystem>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::InitializationPanelTest;
using KeyPointsController = XRay2D3DRegistrationInitializationKeyPointsController;
using Row = internal::KeyPointWidgetInternal;

namespace
{
	class KeyPointPanel : public Suite
	{
	protected:
		std::unique_ptr<KeyPointsController> makePanel()
		{
			auto panel = std::make_unique<KeyPointsController>(nullptr, *view, *group, *registration->initKeyPoints(), *window);
			panel->askImportIntoAllShots = [this] { return answerYes; };
			return panel;
		}
		XRay2D3DRegistrationInitializationKeyPoints& store() { return *registration->initKeyPoints(); }
		std::vector<std::string> rowNames(const KeyPointsController& panel) const
		{
			std::vector<std::string> names;
			for (Row* r : panel.rows())
				names.push_back(r->name());
			return names;
		}
		/// Clicks in the 2-D view at the pixel nearest to the world point of the shown shot.
		void clickAt(const Eigen::Vector3d& world) { QTest::mouseClick(view, Qt::LeftButton, {}, widgetOf(world)); }
		/// The world point of shot `frame` where the world point X projects (analytic).
		Eigen::Vector3d detectorPoint(int frame, const Eigen::Vector3d& X)
		{
			return pixelToWorld(registration->shotsWithGeom(), frame, pixelOf(registration->shotsWithGeom(), frame, X));
		}
		bool answerYes = true;
	};
}

// Key names: the field's rule, the automatic numbering and its placeholder, the order and counter of a
// rebuild, and a duplicate name.
TEST_F(KeyPointPanel, KeyNamesAndTheCounter)
{
	auto panel = makePanel();
	QLineEdit* field = panel->nameField();
	ASSERT_NE(field, nullptr);
	for (const QString& refused : {QString("a_b"), QString("a b"), QString::fromUtf8("\xc3\xa9t\xc3\xa9")})
	{
		QString text = refused;
		int pos = 0;
		EXPECT_NE(field->validator()->validate(text, pos), QValidator::Acceptable) << refused.toStdString();
	}
	for (const char* name : {"a_b", "a b", "a/b", "", "\xc3\xa9"})
		EXPECT_FALSE(KeyPointsController::isValidKeyName(name)) << name;
	EXPECT_TRUE(KeyPointsController::isValidKeyName("Tip7"));
	field->clear();
	QTest::keyClicks(field, "a_b c");
	EXPECT_EQ(field->text(), "abc");
	field->clear();

	EXPECT_EQ(field->placeholderText(), "0");
	for (int k = 1; k <= 3; ++k)
	{
		QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
		EXPECT_EQ(field->placeholderText(), QString::number(k));
	}
	EXPECT_EQ(rowNames(*panel), (std::vector<std::string>{"1", "2", "3"}));

	// A duplicate: logged, no row, the typed text stays.
	{
		LogCapture log;
		QTest::keyClicks(field, "2");
		QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
		EXPECT_EQ(log.count(4, KeyPointsController::kCategory, "Key already present"), 1);
		EXPECT_EQ(field->text(), "2");
		EXPECT_EQ(panel->rows().size(), 3u);
	}
	// The next number already exists: the counter still advances, so the following click succeeds.
	field->clear();
	QTest::keyClicks(field, "4");
	QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
	{
		LogCapture log;
		QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
		EXPECT_EQ(log.count(4, KeyPointsController::kCategory, "Key already present"), 1);
	}
	QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
	EXPECT_EQ(rowNames(*panel), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
	EXPECT_EQ(field->placeholderText(), "5");
	panel.reset();

	// Stored keys "5", "b", "007", "12abc": rows in byte order, the counter moved by "5" only.
	store().setShotKeyPoint(0, "b", Eigen::Vector3d(1, 2, 0));
	store().setVolumeKeyPoint("5", Eigen::Vector3d(3, 4, 5));
	store().setVolumeKeyPoint("007", Eigen::Vector3d(0, 0, 0));
	store().setVolumeKeyPoint("12abc", Eigen::Vector3d(0, 0, 0));
	panel = makePanel();
	EXPECT_EQ(rowNames(*panel), (std::vector<std::string>{"007", "12abc", "5", "b"}));
	EXPECT_EQ(panel->keyPointCounter(), 5);
	QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
	EXPECT_EQ(rowNames(*panel).back(), "6");
	// A rebuild drops the fresh key whose points were never placed.
	panel->onSceneChanged();
	EXPECT_EQ(rowNames(*panel), (std::vector<std::string>{"007", "12abc", "5", "b"}));
}

// A click in the shot view stores shot key point 0 and tells the panel; the epipolar line in the second
// shot passes through the projection of the 3-D point that produced the click; the view moves on; the
// shot button unsets the point and its lines; "Clear all" empties the store; destroying the panel keeps
// the stored points.
TEST_F(KeyPointPanel, RowsPlacePointsAndDrawEpipolarLines)
{
	auto panel = makePanel();
	SharedImageSet& s = registration->shotsWithGeom();
	QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
	ASSERT_EQ(panel->rows().size(), 1u);
	Row* row = panel->rows()[0];
	std::vector<int> changed;
	SignalReceiver receiver;
	row->shotKeyPointChanged.connect(&receiver, [&](int shot) { changed.push_back(shot); });
	EXPECT_EQ(s.focus(), 0);

	const Eigen::Vector3d X(30.0, -20.0, 25.0);
	showShot(0);
	clickAt(detectorPoint(0, X));
	ASSERT_TRUE(store().shotKeyPoints().size() > 0 && store().shotKeyPoints()[0].count("1"));
	EXPECT_EQ(changed, (std::vector<int>{0}));
	EXPECT_TRUE(row->settled(0));
	// One key, placed in shot 0 and pending in shot 1: the view moves to shot 1.
	EXPECT_EQ(s.focus(), 1);

	// The 3-D point that produced the click: on the ray of the clicked position, at X's depth.
	const Eigen::Vector3d clicked = row->shotPoint(0)->object()->points().front();
	const Eigen::Vector2d t = ShotCoordinates::viewToTexture(s, 0, clicked);
	const auto rays = CT::Utils::backproject(s, 0, {t}, ImageMath::CoordinateType::Texture);
	ASSERT_EQ(rays.size(), 1u);
	const Eigen::Vector3d d = rays[0].direction().normalized();
	const Eigen::Vector3d Xc = rays[0].start() + d * d.dot(X - rays[0].start());
	EXPECT_LT((Xc - X).norm(), 5.0); // within a view pixel of X
	Row::LineObject* line = row->epipolarLine(1, 0);
	ASSERT_NE(line, nullptr);
	ASSERT_EQ(line->object()->points().size(), 2u);
	EXPECT_TRUE(line->visible());
	EXPECT_EQ(line->object()->color(), Eigen::Vector4f(0, 1, 1, 1));
	EXPECT_TRUE(line->object()->labelVisible());
	EXPECT_EQ(line->object()->labelText(), "1");
	EXPECT_EQ(row->shotPoint(0)->object()->labelText(), "1");
	const Eigen::Vector2d a = worldToPixel(s, 1, line->object()->points()[0]);
	const Eigen::Vector2d b = worldToPixel(s, 1, line->object()->points()[1]);
	EXPECT_LT(lineDistance(pixelOf(s, 1, Xc), a, b), 0.5);

	// Place the point in shot 1, then uncheck shot 2: its point is unset and its line in shot 1 removed.
	showShot(1);
	clickAt(detectorPoint(1, X));
	ASSERT_TRUE(store().shotKeyPoints()[1].count("1"));
	EXPECT_EQ(changed, (std::vector<int>{0, 1}));
	EXPECT_NE(row->epipolarLine(0, 1), nullptr);
	QTest::mouseClick(row->shotButton(1), Qt::LeftButton);
	EXPECT_FALSE(row->shotButton(1)->isChecked());
	EXPECT_EQ(store().shotKeyPoints()[1].count("1"), 0u);
	EXPECT_EQ(row->epipolarLine(0, 1), nullptr);
	EXPECT_EQ(row->shotPoint(1), nullptr);
	// Checked again: a new pending point.
	QTest::mouseClick(row->shotButton(1), Qt::LeftButton);
	ASSERT_NE(row->shotPoint(1), nullptr);
	EXPECT_FALSE(row->settled(1));

	// Two keys: placing both in shot 0 moves the view to shot 1 only after the second.
	panel->onSceneChanged(); // back in line with the store: key "1" with its point in shot 0
	QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
	ASSERT_EQ(panel->rows().size(), 2u);
	Row* second = panel->rows()[1];
	EXPECT_EQ(second->name(), "2");
	s.setFocus(0);
	showShot(0);
	EXPECT_EQ(s.focus(), 0);
	clickAt(detectorPoint(0, Eigen::Vector3d(-20, 10, 0)));
	EXPECT_TRUE(store().shotKeyPoints()[0].count("2"));
	EXPECT_EQ(s.focus(), 1);

	// Clear all: nothing stored, no row; the numbering continues.
	QTest::mouseClick(panel->clearAllButton(), Qt::LeftButton);
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	EXPECT_TRUE(panel->rows().empty());
	for (const auto& map : store().shotKeyPoints())
		EXPECT_TRUE(map.empty());
	EXPECT_TRUE(store().volumeKeyPoints().empty());
	QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
	EXPECT_EQ(rowNames(*panel), (std::vector<std::string>{"3"}));

	// Destroying the panel keeps the stored points and takes every drawing out of the views.
	s.setFocus(0);
	showShot(0);
	clickAt(detectorPoint(0, X));
	ASSERT_TRUE(store().shotKeyPoints()[0].count("3"));
	const size_t before2D = view->glView()->objects().size();
	EXPECT_GT(before2D, 0u);
	panel.reset();
	EXPECT_TRUE(store().shotKeyPoints()[0].count("3"));
	EXPECT_TRUE(view->glView()->objects().empty());
	for (GUI::View* v : group->views())
		EXPECT_TRUE(v->glView()->objects().empty());
}

// The stored coordinates: a shot image placed away from the world origin; the click is stored in the
// image's own coordinates; a new panel draws the point where it was clicked and its ray through it.
TEST_F(KeyPointPanel, StoredShotPointIsInImageCoordinatesAndComesBackToTheSameWorldPoint)
{
	SharedImageSet& s = registration->shotsWithGeom();
	Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
	placed.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	placed.block<3, 1>(0, 3) = Eigen::Vector3d(40.0, -25.0, 7.0);
	s.get(0)->setMatrixToWorld(placed);
	registration->p_initialized.setValue(true);

	auto panel = makePanel();
	QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
	showShot(0);
	const Eigen::Vector3d target = pixelToWorld(s, 0, Eigen::Vector2d(40.0, 21.0));
	clickAt(target);
	Row* row = panel->rows()[0];
	const Eigen::Vector3d clicked = row->shotPoint(0)->object()->points().front();
	EXPECT_LT((clicked - target).norm(), kShotPixel);
	ASSERT_TRUE(store().shotKeyPoints()[0].count("1"));
	const Eigen::Vector3d stored = store().shotKeyPoints()[0].at("1")->value();
	const Eigen::Vector3d expected = (placed.inverse() * clicked.homogeneous()).head<3>();
	EXPECT_LT((stored - expected).norm(), 1e-9);
	ASSERT_NE(row->shotRay(0), nullptr);
	const auto rayBefore = row->shotRay(0)->object()->points();

	panel.reset();
	panel = makePanel();
	ASSERT_EQ(panel->rows().size(), 1u);
	row = panel->rows()[0];
	ASSERT_NE(row->shotPoint(0), nullptr);
	EXPECT_LT((row->shotPoint(0)->object()->points().front() - clicked).norm(), 1e-9);
	ASSERT_NE(row->shotRay(0), nullptr);
	const auto rayAfter = row->shotRay(0)->object()->points();
	ASSERT_EQ(rayAfter.size(), 2u);
	EXPECT_LT((rayAfter[0] - rayBefore[0]).norm(), 1e-9);
	EXPECT_LT((rayAfter[1] - rayBefore[1]).norm(), 1e-9);
	// The ray passes through the back-projection of the stored point: the clicked pixel of the detector.
	const Eigen::Vector4d tex = s.get(0)->imageToTextureMatrix() * stored.homogeneous();
	const auto reference = CT::Utils::backproject(s, 0, {tex.head<2>()}, ImageMath::CoordinateType::Texture);
	ASSERT_EQ(reference.size(), 1u);
	EXPECT_LT((rayAfter[0] - reference[0].end()).norm(), 1e-9);
	EXPECT_LT((rayAfter[1] - reference[0].start()).norm(), 1e-9);
}

// Imported annotations: a name outside the key rule is refused with a message and skipped.
TEST_F(KeyPointPanel, ImportedAnnotationNamesFollowTheKeyRule)
{
	AnnotationModel& model = *window->annotationModel();
	SharedImageSet& s = registration->shotsWithGeom();
	auto add = [&](Data* data, const std::string& name, const Eigen::Vector3d& p) {
		auto point = std::make_unique<GlPoint>(p);
		point->setName(name);
		return static_cast<GlPoint*>(model.add(data, std::move(point)));
	};
	GlPoint* bad = add(&s, "Shot0/keyPoint_x", Eigen::Vector3d(1, 2, 0));
	GlPoint* empty = add(&s, "", Eigen::Vector3d(1, 2, 0));
	GlPoint* good = add(&s, "Tip", Eigen::Vector3d(3, 4, 0));
	GlPoint* volumeGood = add(registration->volumesIn(), "ignored", Eigen::Vector3d(5, 6, 7));
	(void)volumeGood;
	auto panel = makePanel();
	ASSERT_TRUE(panel->loadAnnotationsButton()->isEnabled());
	LogCapture log;
	answerYes = true;
	QTest::mouseClick(panel->loadAnnotationsButton(), Qt::LeftButton);
	EXPECT_EQ(rowNames(*panel), (std::vector<std::string>{"Tip"}));
	EXPECT_TRUE(bad->visible());
	EXPECT_TRUE(empty->visible());
	EXPECT_FALSE(good->visible());
	int refusals = 0;
	for (const auto& r : log.records)
		refusals += r.level == 4 && r.category == KeyPointsController::kCategory && r.text.find("skipped") != std::string::npos;
	EXPECT_EQ(refusals, 2);
	for (const auto& map : store().shotKeyPoints())
		for (const auto& [name, p] : map)
			EXPECT_TRUE(KeyPointsController::isValidKeyName(name)) << name;
	ASSERT_TRUE(store().shotKeyPoints()[1].count("Tip"));
	EXPECT_LT((store().shotKeyPoints()[1].at("Tip")->value() - Eigen::Vector3d(3, 4, 0)).norm(), 1e-12);
}

// The screenshot: one key placed in the first shot; the green point there and the cyan epipolar line in
// the second shot, where the two projection matrices put them.
TEST_F(KeyPointPanel, ScreenshotOfOneKey)
{
	window->dataModel()->add(std::move(shots), "shots");
	SharedImageSet& s = registration->shotsWithGeom();
	view->showData(&s);
	auto panel = makePanel();
	QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
	const Eigen::Vector3d X(30.0, -20.0, 25.0);
	showShot(0);
	const Eigen::Vector3d target = detectorPoint(0, X);
	clickAt(target);
	ASSERT_TRUE(panel->rows()[0]->settled(0));
	EXPECT_EQ(panel->rows()[0]->shotPoint(0)->object()->color(), Eigen::Vector4f(0, 1, 0, 1));
	// The point just placed carries the manipulator's white selection mark; the panel opened again shows
	// the stored key as the user finds it later.
	panel.reset();
	panel = makePanel();
	s.setFocus(0);
	panel->setAnnotationsVisible(true);
	showShot(0);
	const QImage first = view->renderImage();
	s.setFocus(1);
	showShot(1);
	const QImage second = view->renderImage();
	ASSERT_FALSE(first.isNull());
	ASSERT_FALSE(second.isNull());

	// Green at the click, in the first shot.
	const QPoint p = widgetOf(target);
	int green = 0;
	for (int dy = -2; dy <= 2; ++dy)
		for (int dx = -2; dx <= 2; ++dx)
		{
			const QRgb c = first.pixel(p.x() + dx, p.y() + dy);
			green += qGreen(c) > 200 && qRed(c) < 80 && qBlue(c) < 80;
		}
	EXPECT_GT(green, 0);
	// Cyan near the analytic projection of X in the second shot (the line passes within half a pixel).
	showShot(1);
	const QPoint q = widgetOf(detectorPoint(1, X));
	int cyan = 0;
	for (int dy = -3; dy <= 3; ++dy)
		for (int dx = -3; dx <= 3; ++dx)
		{
			const QRgb c = second.pixel(q.x() + dx, q.y() + dy);
			cyan += qGreen(c) > 200 && qBlue(c) > 200 && qRed(c) < 80;
		}
	EXPECT_GT(cyan, 0);

	QImage both(first.width() * 2 + 4, first.height(), QImage::Format_RGB32);
	both.fill(Qt::white);
	{
		QPainter painter(&both);
		painter.drawImage(0, 0, first);
		painter.drawImage(first.width() + 4, 0, second);
	}
	const auto dir = std::filesystem::path(OSTRELAN_BINARY_DIR) / "tests" / "screenshots";
	std::filesystem::create_directories(dir);
	EXPECT_TRUE(both.save(QString::fromStdString((dir / "keypoint-panel.png").string())));
	// The panel itself: the key's row (name, one button per shot, "Volume", reload, clear) above the field.
	panel->resize(520, 200);
	const QPixmap widget = panel->grab();
	EXPECT_FALSE(widget.isNull());
	EXPECT_TRUE(widget.save(QString::fromStdString((dir / "keypoint-panel-widget.png").string())));
	panel.reset();
}

// Load Annotations as Keypoints: "No" imports only the volume point and leaves the shot annotation shown;
// a second annotation of the same name stops the import with "Key already present"; a panel built without
// annotations has the button disabled.
TEST_F(KeyPointPanel, LoadAnnotations)
{
	{
		auto panel = makePanel();
		EXPECT_FALSE(panel->loadAnnotationsButton()->isEnabled());
	}
	AnnotationModel& model = *window->annotationModel();
	auto add = [&](Data* data, const std::string& name, const Eigen::Vector3d& p) {
		auto point = std::make_unique<GlPoint>(p);
		point->setName(name);
		return static_cast<GlPoint*>(model.add(data, std::move(point)));
	};
	GlPoint* shotPoint = add(&registration->shotsWithGeom(), "A", Eigen::Vector3d(3, 4, 0));
	GlPoint* volumePoint = add(registration->volumesIn(), "V", Eigen::Vector3d(5, 6, 7));
	auto panel = makePanel();
	ASSERT_TRUE(panel->loadAnnotationsButton()->isEnabled());
	answerYes = false;
	QTest::mouseClick(panel->loadAnnotationsButton(), Qt::LeftButton);
	EXPECT_EQ(rowNames(*panel), (std::vector<std::string>{"A"}));
	ASSERT_TRUE(store().volumeKeyPoints().count("A"));
	EXPECT_LT((store().volumeKeyPoints().at("A")->value() - Eigen::Vector3d(5, 6, 7)).norm(), 1e-12);
	for (const auto& map : store().shotKeyPoints())
		EXPECT_TRUE(map.empty());
	EXPECT_TRUE(shotPoint->visible());
	EXPECT_FALSE(volumePoint->visible());
	EXPECT_FALSE(panel->rows()[0]->settled(0)); // the shot points stay pending

	// The same names again: the first index already exists, the import stops there.
	{
		LogCapture log;
		QTest::mouseClick(panel->loadAnnotationsButton(), Qt::LeftButton);
		EXPECT_EQ(log.count(4, KeyPointsController::kCategory, "Key already present"), 1);
		EXPECT_EQ(panel->rows().size(), 1u);
	}
	panel.reset();
	// Both lists empty: a message and nothing else.
	model.remove(shotPoint);
	model.remove(volumePoint);
	store().unsetVolumeKeyPoint("A");
	add(&registration->shotsWithGeom(), "B", Eigen::Vector3d(0, 0, 0));
	panel = makePanel();
	model.remove(model.getAnnotations(&registration->shotsWithGeom(), true).front());
	LogCapture log;
	QTest::mouseClick(panel->loadAnnotationsButton(), Qt::LeftButton);
	EXPECT_EQ(log.count(4, KeyPointsController::kCategory, "Could not load points from empty annotation lists."), 1);
	EXPECT_TRUE(panel->rows().empty());
}

// A row after initialisation: a yellow ray in the 3-D view (only there) per placed shot point, a red line
// from the projected volume point; hiding hides every drawing and names the next click; the volume point
// deleted with its manipulator unsets the volume key point and removes the red lines; the reload button
// leaves pending points and nothing stored.
TEST_F(KeyPointPanel, RowDrawingsAfterInitialisationVisibilityAndReset)
{
	SharedImageSet& s = registration->shotsWithGeom();
	const Eigen::Vector3d X(10.0, 5.0, -8.0);
	for (int i = 0; i < 2; ++i)
	{
		const Eigen::Vector3d w = detectorPoint(i, X);
		store().setShotKeyPoint(i, "K", ShotCoordinates::viewToImage(s, i, w));
	}
	store().setVolumeKeyPoint("K", X + Eigen::Vector3d(2, 0, 0));
	auto panel = makePanel();
	Row* row = panel->rows()[0];
	EXPECT_EQ(row->shotRay(0), nullptr); // not initialised yet
	EXPECT_FALSE(row->projectionLine(0) && row->projectionLine(0)->visible());
	registration->p_initialized.setValue(true);
	panel->afterInitialization();
	registration->signalGeometryChanged.emitSignal();
	s.setFocus(0);
	panel->setAnnotationsVisible(true);
	for (int i = 0; i < 2; ++i)
	{
		ASSERT_NE(row->shotRay(i), nullptr);
		EXPECT_EQ(row->shotRay(i)->object()->color(), Eigen::Vector4f(1, 1, 0, 1));
		EXPECT_TRUE(group->view(3)->glView()->hasObject(row->shotRay(i)));
		EXPECT_FALSE(group->view(0)->glView()->hasObject(row->shotRay(i)));
		ASSERT_NE(row->projectionLine(i), nullptr);
		EXPECT_EQ(row->projectionLine(i)->object()->color(), Eigen::Vector4f(1, 0, 0, 1));
	}
	EXPECT_TRUE(row->projectionLine(0)->visible());
	EXPECT_FALSE(row->projectionLine(1)->visible()); // shot 1 is not on display
	// The red line starts at the analytic projection of the volume point.
	const Eigen::Vector2d start = worldToPixel(s, 0, row->projectionLine(0)->object()->points()[0]);
	EXPECT_LT((start - pixelOf(s, 0, X + Eigen::Vector3d(2, 0, 0))).norm(), 1e-6);
	// The ray passes through the volume point's partner: X, up to the one-pixel placement.
	const auto& ray = row->shotRay(0)->object()->points();
	const Eigen::Vector3d d = (ray[1] - ray[0]).normalized();
	EXPECT_LT(((X - ray[0]) - d * d.dot(X - ray[0])).norm(), 1e-6);

	QTest::mouseClick(panel->hideAnnotationsButton(), Qt::LeftButton);
	EXPECT_EQ(panel->hideAnnotationsButton()->text(), "Show annotations");
	for (InteractiveObject* o : std::vector<InteractiveObject*>{row->shotPoint(0), row->volumePoint(), row->shotRay(0), row->shotRay(1),
																 row->projectionLine(0), row->epipolarLine(0, 1)})
	{
		ASSERT_NE(o, nullptr);
		EXPECT_FALSE(o->visible());
	}
	QTest::mouseClick(panel->hideAnnotationsButton(), Qt::LeftButton);
	EXPECT_EQ(panel->hideAnnotationsButton()->text(), "Hide annotations");
	EXPECT_TRUE(row->shotPoint(0)->visible());
	EXPECT_FALSE(row->shotPoint(1)->visible());
	EXPECT_TRUE(row->volumePoint()->visible());
	EXPECT_TRUE(row->epipolarLine(0, 1)->visible());
	EXPECT_FALSE(row->epipolarLine(1, 0)->visible());
	// Adding a key while hidden shows everything again.
	QTest::mouseClick(panel->hideAnnotationsButton(), Qt::LeftButton);
	QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
	EXPECT_TRUE(panel->annotationsVisible());
	EXPECT_EQ(panel->hideAnnotationsButton()->text(), "Hide annotations");
	EXPECT_TRUE(row->volumePoint()->visible());
	panel->onSceneChanged(); // drops the new, unplaced key

	// The volume point deleted with its manipulator (mode 2 and code 0, as the host reports it).
	Manipulator* m = row->volumePoint()->InteractiveObject::manipulator();
	m->setInteractionMode(2, false);
	ManipulatorEvent deleted;
	row->onManipulatorEvent(m, &deleted);
	EXPECT_EQ(row->volumePoint(), nullptr);
	EXPECT_FALSE(row->volumeButton()->isChecked());
	EXPECT_EQ(store().volumeKeyPoints().count("K"), 0u);
	EXPECT_EQ(row->projectionLine(0), nullptr);
	QCoreApplication::sendPostedEvents(); // the retired point goes once the notification is over

	// Reload: the first shot on display, pending points everywhere, nothing stored.
	s.setFocus(1);
	QTest::mouseClick(row->reloadButton(), Qt::LeftButton);
	EXPECT_EQ(s.focus(), 0);
	for (int i = 0; i < 2; ++i)
	{
		ASSERT_NE(row->shotPoint(i), nullptr);
		EXPECT_FALSE(row->settled(i));
		EXPECT_EQ(store().shotKeyPoints()[size_t(i)].count("K"), 0u);
		EXPECT_EQ(row->shotRay(i), nullptr);
	}
	EXPECT_NE(row->volumePoint(), nullptr);
	EXPECT_EQ(store().volumeKeyPoints().count("K"), 0u);
}

// A panel given the other kind of initialisation logs and stays empty.
TEST_F(KeyPointPanel, WrongInitialisationKind)
{
	LogCapture log;
	KeyPointsController panel(nullptr, *view, *group, *registration->initPointDirection(), *window);
	EXPECT_EQ(log.count(4, KeyPointsController::kCategory, "Invalid argument passed to constructor for keypoints initialization"), 1);
	EXPECT_EQ(panel.addKeyPointButton(), nullptr);
	EXPECT_TRUE(panel.rows().empty());
	panel.onSceneChanged();
	EXPECT_EQ(log.count(4, KeyPointsController::kCategory, "Keypoints initialization mis-constructed"), 1);
	EXPECT_EQ(panel.name(), "Key Points");
	EXPECT_EQ(panel.initializationMode(), XRay2D3DRegistrationAlgorithm::InitializationMode::KeyPoints);
}
