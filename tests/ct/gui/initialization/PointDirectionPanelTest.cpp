// The point-and-direction initialisation panel, driven with QTest events on the off-screen views.

#include "tests/ct/gui/initialization/InitializationPanelSupport.h"

#include "ct/gui/registration/XRay2D3DRegistrationInitializationPointDirectionController.h"
#include "host/gl/GlArrow.h"
#include "host/gl/GlLine.h"

#include <QPushButton>
#include <QSlider>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::InitializationPanelTest;
using PointDirectionController = XRay2D3DRegistrationInitializationPointDirectionController;

namespace
{
	class PointDirectionPanel : public Suite
	{
	protected:
		std::unique_ptr<PointDirectionController> makePanel()
		{
			return std::make_unique<PointDirectionController>(nullptr, *view, *group, *registration->initPointDirection(), *window);
		}
		XRay2D3DRegistrationInitializationPointDirection& init() { return *registration->initPointDirection(); }
		void clickAt(const Eigen::Vector3d& world) { QTest::mouseClick(view, Qt::LeftButton, {}, widgetOf(world)); }
		Eigen::Vector3d pixelPoint(int frame, double u, double v)
		{
			return pixelToWorld(registration->shotsWithGeom(), frame, Eigen::Vector2d(u, v));
		}
		Eigen::Matrix4d iso() { return ConeBeamMetadata::get(registration->shotsWithGeom()).geometry().isoMatrix(); }
	};
}

// Arrows in the shots: one point writes nothing; the second moves the view to the next shot without an
// arrow; the epipolar line of each shot's target point is drawn, cyan, only in the other shot while it is
// in focus; "Unset all" clears the shots and the rays.
TEST_F(PointDirectionPanel, ShotArrowsAdvanceTheViewAndDrawEpipolarLines)
{
	SharedImageSet& s = registration->shotsWithGeom();
	auto panel = makePanel();
	ASSERT_NE(panel->arrow("shotTargetPoints", 0), nullptr);
	ASSERT_NE(panel->arrow("shotTargetPoints", 1), nullptr);
	ASSERT_NE(panel->arrow("volTargetPoints"), nullptr);
	// Right after construction nothing is visible.
	EXPECT_FALSE(panel->arrow("shotTargetPoints", 0)->visible());
	EXPECT_FALSE(panel->arrow("volTargetPoints")->visible());
	panel->setAnnotationsVisible(true);
	EXPECT_TRUE(panel->arrow("shotTargetPoints", 0)->visible());
	EXPECT_FALSE(panel->arrow("shotTargetPoints", 1)->visible());

	showShot(0);
	clickAt(pixelPoint(0, 20, 30));
	EXPECT_TRUE(init().p_shotTargetPoints(0).value().empty());
	EXPECT_FALSE(panel->shotTargetSet(0));
	EXPECT_EQ(s.focus(), 0);
	clickAt(pixelPoint(0, 40, 30));
	ASSERT_EQ(init().p_shotTargetPoints(0).value().size(), 2u);
	EXPECT_TRUE(panel->shotTargetSet(0));
	EXPECT_EQ(s.focus(), 1);
	ASSERT_NE(panel->epipolarLine(1, 0), nullptr);
	EXPECT_TRUE(panel->epipolarLine(1, 0)->visible());
	EXPECT_EQ(panel->epipolarLine(1, 0)->object()->color(), Eigen::Vector4f(0, 1, 1, 1));

	showShot(1);
	clickAt(pixelPoint(1, 32, 30));
	clickAt(pixelPoint(1, 32, 10));
	ASSERT_EQ(init().p_shotTargetPoints(1).value().size(), 2u);
	EXPECT_EQ(s.focus(), 1); // shot 0 is already set
	panel->onSceneChanged();
	ASSERT_NE(panel->epipolarLine(0, 1), nullptr);
	EXPECT_FALSE(panel->epipolarLine(0, 1)->visible()); // shot 0 is not in focus
	EXPECT_EQ(panel->epipolarLine(0, 0), nullptr);
	EXPECT_EQ(panel->epipolarLine(1, 1), nullptr);
	s.setFocus(0);
	EXPECT_TRUE(panel->epipolarLine(0, 1)->visible());
	EXPECT_FALSE(panel->epipolarLine(1, 0)->visible());
	// Rays exist once both shots hold arrows, hidden until the registration is initialised.
	ASSERT_NE(panel->targetRay(0), nullptr);
	EXPECT_FALSE(panel->targetRay(0)->visible());
	registration->p_initialized.setValue(true);
	panel->setAnnotationsVisible(true);
	EXPECT_TRUE(panel->targetRay(0)->visible());

	QTest::mouseClick(panel->unsetShotsButton(), Qt::LeftButton);
	EXPECT_TRUE(init().p_shotTargetPoints(0).value().empty());
	EXPECT_TRUE(init().p_shotTargetPoints(1).value().empty());
	EXPECT_EQ(panel->targetRay(0), nullptr);
	EXPECT_EQ(panel->epipolarLine(0, 1), nullptr);
	EXPECT_EQ(panel->epipolarLine(1, 0), nullptr);
	EXPECT_TRUE(group->view(3)->glView()->objects().size() <= 2u); // at most the view-direction arrow and the volume arrow
	panel.reset();
	EXPECT_TRUE(view->glView()->objects().empty());
	for (GUI::View* v : group->views())
		EXPECT_TRUE(v->glView()->objects().empty());
}

// The slider: 0 and 360 give the same iso matrix, which keeps the target point's image and the direction;
// with one volume point it logs and changes nothing; the optional direction disables it.
TEST_F(PointDirectionPanel, RotationSlider)
{
	auto panel = makePanel();
	QSlider* slider = panel->rotationSlider();
	EXPECT_FALSE(slider->isEnabled());
	const Eigen::Vector3d p0(10, -5, 8), p1(30, 5, 8);
	init().p_volumeTargetPoints.setValue({p0, p1});
	panel->onSceneChanged();
	EXPECT_TRUE(slider->isEnabled());
	const Eigen::Matrix4d I0 = iso();
	const Eigen::Vector4d c0 = I0 * p0.homogeneous();
	slider->setValue(90);
	const Eigen::Matrix4d I90 = iso();
	slider->setValue(0);
	const Eigen::Matrix4d Izero = iso();
	slider->setValue(360);
	const Eigen::Matrix4d I360 = iso();
	EXPECT_LT((Izero - I360).norm(), 1e-9);
	EXPECT_GT((I90 - Izero).norm(), 1e-3);
	for (const Eigen::Matrix4d& I : {I90, Izero, I360})
	{
		const Eigen::Vector4d c = I * p0.homogeneous();
		EXPECT_LT((c.head<3>() / c.w() - c0.head<3>() / c0.w()).norm(), 1e-6);
		// The direction keeps its image direction.
		const Eigen::Vector3d d = (I.block<3, 3>(0, 0) * (p1 - p0)).normalized();
		EXPECT_LT((d - (I0.block<3, 3>(0, 0) * (p1 - p0)).normalized()).norm(), 1e-6);
	}

	init().p_volumeTargetPoints.setValue({p0});
	{
		LogCapture log;
		const Eigen::Matrix4d before = iso();
		panel->rotateAroundVolumeAnnotation(45);
		EXPECT_EQ(log.count(4, PointDirectionController::kCategory, "Cannot rotate volume without volume target points"), 1);
		EXPECT_EQ(iso(), before);
	}
	init().p_volumeTargetPoints.setValue({p0, p1});
	QTest::mouseClick(panel->addDirectionButton(), Qt::LeftButton);
	EXPECT_FALSE(slider->isEnabled());
	QTest::mouseClick(panel->unsetDirectionButton(), Qt::LeftButton);
	EXPECT_TRUE(slider->isEnabled());
	QTest::mouseClick(panel->unsetVolumeButton(), Qt::LeftButton);
	EXPECT_FALSE(slider->isEnabled());
	QTest::mouseClick(panel->addDirectionButton(), Qt::LeftButton);
	QTest::mouseClick(panel->unsetDirectionButton(), Qt::LeftButton);
	EXPECT_FALSE(slider->isEnabled()); // no volume target points
}

// "Hide annotations" names the next click's effect and hides or shows every drawing together.
TEST_F(PointDirectionPanel, HideAnnotationsTogglesEverything)
{
	SharedImageSet& s = registration->shotsWithGeom();
	init().p_shotTargetPoints(0).setValue({pixelPoint(0, 20, 30), pixelPoint(0, 40, 30)});
	init().p_shotTargetPoints(1).setValue({pixelPoint(1, 32, 30), pixelPoint(1, 32, 10)});
	init().p_volumeTargetPoints.setValue({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 0, 0)});
	registration->p_initialized.setValue(true);
	s.setFocus(1);
	auto panel = makePanel();
	panel->onSceneChanged();
	auto drawings = [&] {
		return std::vector<InteractiveObject*>{panel->arrow("shotTargetPoints", 1), panel->arrow("volTargetPoints"),
											   panel->epipolarLine(1, 0), panel->targetRay(0), panel->targetRay(3),
											   panel->viewDirectionArrow()};
	};
	for (InteractiveObject* o : drawings())
	{
		ASSERT_NE(o, nullptr);
		EXPECT_TRUE(o->visible());
	}
	EXPECT_EQ(panel->hideButton()->text(), "Hide annotations");
	QTest::mouseClick(panel->hideButton(), Qt::LeftButton);
	EXPECT_EQ(panel->hideButton()->text(), "Show annotations");
	for (InteractiveObject* o : drawings())
		EXPECT_FALSE(o->visible());
	QTest::mouseClick(panel->hideButton(), Qt::LeftButton);
	EXPECT_EQ(panel->hideButton()->text(), "Hide annotations");
	for (InteractiveObject* o : drawings())
		EXPECT_TRUE(o->visible());
	// The view-direction arrow starts at shot 0's detector centre and points to its source.
	const auto& a = panel->viewDirectionArrow()->object()->points();
	ASSERT_EQ(a.size(), 2u);
	EXPECT_NEAR((a[1] - a[0]).norm(), kShotPixels * kShotPixel / 5.0, 1e-9);
}

// A panel given the key-point initialisation logs and stays empty; scene changes and visibility do nothing.
TEST_F(PointDirectionPanel, WrongInitialisationKind)
{
	LogCapture log;
	PointDirectionController panel(nullptr, *view, *group, *registration->initKeyPoints(), *window);
	EXPECT_EQ(log.count(4, PointDirectionController::kCategory, "Point + direction controller used with different initialization"), 1);
	EXPECT_EQ(panel.rotationSlider(), nullptr);
	EXPECT_EQ(panel.arrow("volTargetPoints"), nullptr);
	panel.onSceneChanged();
	panel.setAnnotationsVisible(true);
	EXPECT_TRUE(view->glView()->objects().empty());
	EXPECT_EQ(panel.name(), "Point + Direction");
	EXPECT_EQ(panel.initializationMode(), XRay2D3DRegistrationAlgorithm::InitializationMode::PointDirection);
}
