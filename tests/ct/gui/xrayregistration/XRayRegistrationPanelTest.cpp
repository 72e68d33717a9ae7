// The X-ray registration panel opened on the registration fixture (a CT volume of ellipsoids and analytic
// shots in the legacy geometry, one resolution level where a run is needed): which views it takes or makes,
// the initialisation modes and sub-panel slots, the parameter panel, masks around Compute, the optimisation
// dialog, data removal, closing, the mesh registration panel, and a picture of the DRR beside the shot.

#include "ct/data/ConeBeamDisplayOptions.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/gui/ConeBeamGeometryVisualisation.h"
#include "host/gl/GlRenderTarget.h"
#include "host/lib/GlContextQuery.h"
#include "ct/gui/registration/Gl2D3DRegistrationController.h"
#include "ct/data/GeometryUtils.h"
#include "ct/gui/GlProjectiveObject.h"
#include "ct/gui/HostDisplayValues.h"
#include "ct/gui/registration/HistoryEntryTableModel.h"
#include "ct/gui/registration/KeyPointRow.h"
#include "ct/gui/registration/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "ct/gui/registration/XRay2D3DRegistrationInitializationPointDirectionController.h"
#include "ct/gui/registration/XRay2D3DRegistrationManualInitializationController.h"
#include "ct/gui/registration/Mesh2D3DRegistrationController.h"
#include "ct/gui/registration/XRay2D3DRegistrationAlgorithmController.h"
#include "ct/gui/registration/XRay2D3DRegistrationInitializationController.h"
#include "ct/registration/Gl2D3DRegistration.h"
#include "ct/registration/Mesh2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationInitialization.h"
#include "host/core/Log.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlSliceView.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/GuiThread.h"
#include "host/gui/Interaction.h"
#include "host/gui/Manipulator.h"
#include "host/gl/GlView.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayOptionsDock.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/MaskEditorController.h"
#include "host/gui/OptimizationDialog.h"
#include "host/gui/View.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/CostFunction.h"
#include "host/lib/ImagePyramid.h"
#include "host/lib/Mesh.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
// After the plug-in headers: the fixture brings names of its own into Ostrelan::CT::Utils.
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"
#include "tests/common/LogCapture.h"
#include "tests/common/XvfbServer.h"
#include "tests/common/FileText.h"
#include "tests/ct/gui/PhantomInWindow.h"
#include "tests/ct/gui/PictureColours.h"
#include "tests/ct/gui/RunWatch.h"

#include <QApplication>

#include <atomic>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <unistd.h>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Fixture = Ostrelan::CT::RegistrationFixture;

namespace
{
	using Panel = XRay2D3DRegistrationAlgorithmController;
	using Mode = XRay2D3DRegistrationAlgorithm::InitializationMode;
	constexpr const char* kCategory = "CT.XRay2D3DRegistration.Controller";

	/// A log capture that counts the panel's records of any level.
	class LogCapture : public Ostrelan::TestSupport::LogCapture
	{
	public:
		int count(const std::string& text) const
		{
			int n = 0;
			for (const Log::Record& r : records)
				n += r.category == kCategory && r.text == text;
			return n;
		}
	};

	/// A sub-panel that only names itself: everything else is the base's.
	class NameOnly : public XRay2D3DRegistrationInitializationController
	{
	public:
		using XRay2D3DRegistrationInitializationController::XRay2D3DRegistrationInitializationController;
		using XRay2D3DRegistrationInitializationController::groupView;
		std::string name() const override { return "Only a name"; }
	};

	/// A sub-panel that counts the calls of the registration panel.
	class Counting : public XRay2D3DRegistrationInitializationController
	{
	public:
		using XRay2D3DRegistrationInitializationController::XRay2D3DRegistrationInitializationController;
		std::string name() const override { return "Counting"; }
		void afterInitialization() override { ++initialised; }
		void onSceneChanged() override { ++sceneChanges; }
		int initialised = 0;
		int sceneChanges = 0;
	};

	/// A client strategy that is ready or not and finds a fixed shift or nothing.
	class FixedStrategy : public XRay2D3DRegistrationInitialization
	{
	public:
		using XRay2D3DRegistrationInitialization::XRay2D3DRegistrationInitialization;
		std::optional<InitializationResult> initialize(ConeBeamGeometry&, SharedImageSet&, const SharedImageSet&, MaskEditor*) override
		{
			if (!finds)
				return std::nullopt;
			InitializationResult r;
			r.transformation(0, 3) = 2.0;
			return r;
		}
		bool canInitialize() const override { return ready; }
		bool ready = false;
		bool finds = false;
	};

	int maskingMode(SharedImageSet& set) { return LazyInstantiatedDataComponent<DisplayOptions2d>::get(set).maskingMode(); }

	/// Objects drawn in every view of the display (2-D views and all groups), in display order.
	std::vector<size_t> sceneRecords(DisplayWidgetMulti& display)
	{
		std::vector<size_t> out;
		for (int i = 0; display.view2D(i); ++i)
			out.push_back(display.view2D(i)->glView()->objects().size());
		for (int g = 0; display.viewGroup(g); ++g)
			for (GUI::View* view : display.viewGroup(g)->views())
				out.push_back(view->glView()->objects().size());
		return out;
	}

	/// A closed box mesh (outward triangles) centred at the origin.
	std::unique_ptr<Mesh> boxMesh(float half)
	{
		std::vector<Eigen::Vector3f> v;
		for (int i = 0; i < 8; ++i)
			v.emplace_back(i & 1 ? half : -half, i & 2 ? half : -half, i & 4 ? half : -half);
		const std::vector<Eigen::Vector3i> t = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
												{2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
		return std::make_unique<Mesh>(v, t, "box");
	}

	/// The search of a registration level with its cost evaluations counted, and among them those that
	/// began after the run's progress had seen a cancel request: a search that stops on Cancel makes at
	/// most the one that was under way when the request came, however fast the machine is.
	class CountedSearch : public OptimizerNL
	{
	public:
		/// The same method and settings as the level's search (its own or its default).
		static std::shared_ptr<CountedSearch> like(const Gl2D3DRegistration& level)
		{
			std::shared_ptr<Optimizer> own = level.optimizer() ? level.optimizer() : level.createDefaultOptimizer();
			const auto* nl = dynamic_cast<const OptimizerNL*>(own.get());
			if (!nl)
				return nullptr;
			auto counted = std::make_shared<CountedSearch>(nl->dimension(), nl->type(), nl->paramNames());
			Properties settings;
			nl->configuration(&settings);
			counted->configure(&settings);
			counted->setSelection(nl->selection());
			for (int i = 0; i < nl->dimension(); ++i)
				counted->setScale(i, nl->scale(i));
			counted->setMaxRestarts(nl->maxRestarts());
			counted->setProgress(nl->progress());
			return counted;
		}
		CountedSearch(int dimension, int type, const std::vector<std::string>& names)
			: OptimizerNL(dimension, type, nullptr, names)
		{
		}
		double execute(double* x) override
		{
			CostFunction* cost = costFunction();
			Counter counter(cost, progress(), *this);
			setCostFunction(&counter);
			const double best = OptimizerNL::execute(x);
			setCostFunction(cost);
			return best;
		}
		int evaluations = 0;
		int evaluationsAfterCancel = 0;

	private:
		struct Counter : CostFunction
		{
			Counter(CostFunction* inner, Progress* progress, CountedSearch& search)
				: inner(inner)
				, progress(progress)
				, search(search)
			{
			}
			double evaluate(int n, const double* x, double* gradient) override
			{
				++search.evaluations;
				search.evaluationsAfterCancel += progress && progress->wasCanceled();
				return inner->evaluate(n, x, gradient);
			}
			CostFunction* inner;
			Progress* progress;
			CountedSearch& search;
		};
	};

	class XRayPanel : public testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			s_volume = Fixture::makeVolume().release();
			s_shots3 = Fixture::makeShots(3, 90.0).release();
		}
		static void TearDownTestSuite()
		{
			delete s_volume;
			delete s_shots3;
			s_volume = s_shots3 = nullptr;
		}
		void SetUp() override
		{
			PluginTest::ensurePlugin();
			window = std::make_unique<MainWindowBase>();
			window->resize(1100, 800);
		}
		void TearDown() override { window.reset(); }

		/// A copy of the fixture's shots (the first `frames` of three) in the data model.
		SharedImageSet* addShots(int frames = 2)
		{
			std::unique_ptr<SharedImageSet> set = s_shots3->clone();
			while (int(set->size()) > frames)
				set->remove(int(set->size()) - 1);
			SharedImageSet* raw = set.get();
			window->dataModel()->add(std::move(set), "shots");
			return raw;
		}
		SharedImageSet* addVolume()
		{
			std::unique_ptr<SharedImageSet> set = s_volume->clone();
			SharedImageSet* raw = set.get();
			window->dataModel()->add(std::move(set), "volume");
			return raw;
		}
		/// A scan of `frames` frames of size² pixels (frame i holds the value i + 1) on the fixture's circular
		/// geometry, added to the data list.
		SharedImageSet* addScan(int frames, int size)
		{
			auto set = std::make_unique<SharedImageSet>();
			ImageDescriptor d(PixelType::Float, size, size);
			d.setSpacing(Fixture::kDetectorSize / size, Fixture::kDetectorSize / size, 1.0, true);
			for (int i = 0; i < frames; ++i)
			{
				std::unique_ptr<MemImage> image(TypedImage<float>::create(d));
				std::fill_n(static_cast<TypedImage<float>*>(image.get())->pointer(), size * size, float(i + 1));
				set->add(std::move(image));
			}
			CT::Utils::makeConeBeamData(*set);
			ConeBeamGeometry& geometry = ConeBeamMetadata::get(*set).geometry();
			Fixture::setGeometry(geometry, 360.0, Fixture::kTruth);
			geometry.m_framePars.resize(frames);
			SharedImageSet* raw = set.get();
			window->dataModel()->add(std::move(set), "scan");
			return raw;
		}
		/// The registration opened from the catalogue on volume and shots, with its panel.
		Panel* open(SharedImageSet* volume, SharedImageSet* shots)
		{
			window->selectData({volume, shots});
			AlgorithmController* opened = window->openAlgorithm("CT.XRay2D3DRegistration");
			EXPECT_NE(opened, nullptr) << window->lastError().toStdString();
			auto* panel = dynamic_cast<Panel*>(opened);
			EXPECT_NE(panel, nullptr) << "the factory gives the registration its own panel";
			return panel;
		}
		/// A panel made directly on a registration and handed to the main window like the host does.
		Panel* adopt(XRay2D3DRegistrationAlgorithm& registration)
		{
			auto panel = std::make_unique<Panel>(&registration);
			Panel* raw = panel.get();
			raw->setMainWindow(window.get());
			raw->init();
			EXPECT_NE(window->addController(std::move(panel)), nullptr);
			return raw;
		}

		static SharedImageSet* s_volume;
		static SharedImageSet* s_shots3;
		std::unique_ptr<MainWindowBase> window;
	};
	SharedImageSet* XRayPanel::s_volume = nullptr;
	SharedImageSet* XRayPanel::s_shots3 = nullptr;
}

// Which views the panel takes or makes, and which it hides: no view given × owned level-0 shots × volumes
// of its own (compounded); closing removes exactly the views it made and shows the hidden ones' data as before.
TEST_F(XRayPanel, ViewChoiceTable)
{
	struct Case
	{
		bool ownedShots;
		bool twoVolumes;
	};
	for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}})
	{
		SCOPED_TRACE(testing::Message() << "owned shots " << c.ownedShots << ", two volumes " << c.twoVolumes);
		DisplayWidgetMulti& display = *window->display();
		ImageView2D* first2D = display.view2D(0);
		ViewGroup* firstGroup = display.viewGroup(0);
		SharedImageSet two;
		two.add(s_volume->get(0)->clone());
		two.add(s_volume->get(0)->clone());
		Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
		shift(0, 3) = 10.0;
		two.get(1)->setMatrixToWorld(shift);
		two.setModality(Data::CT);
		SharedImageSet& volumes = c.twoVolumes ? two : *s_volume;
		std::unique_ptr<SharedImageSet> shotCopy = s_shots3->clone();
		std::unique_ptr<XRay2D3DRegistrationAlgorithm> registration =
			c.ownedShots ? std::make_unique<XRay2D3DRegistrationAlgorithm>(s_shots3->clone(), volumes)
						 : std::make_unique<XRay2D3DRegistrationAlgorithm>(*shotCopy, volumes);
		ASSERT_TRUE(registration->complete());
		EXPECT_EQ(registration->ownedShotsWithGeom(0) != nullptr, c.ownedShots);
		EXPECT_EQ(registration->volumesIn() != &registration->volumes(), c.twoVolumes);

		Panel* panel = adopt(*registration);
		EXPECT_EQ(panel->ownsShotsView(), c.ownedShots);
		EXPECT_EQ(panel->ownsRegViewGroup(), c.twoVolumes);
		EXPECT_EQ(panel->shotsView(), c.ownedShots ? display.view2D(1) : first2D);
		EXPECT_EQ(panel->regViewGroup(), c.twoVolumes ? display.viewGroup(1) : firstGroup);
		EXPECT_EQ(first2D->isHidden(), c.ownedShots) << "the first 2-D view is hidden only for a view of its own";
		for (GUI::View* view : firstGroup->views())
			EXPECT_EQ(view->isHidden(), c.twoVolumes);
		EXPECT_TRUE(panel->shotsView()->showsData(&registration->shotsWithGeom()));
		EXPECT_EQ(ConeBeamDisplayOptions::getOrCreate(registration->shotsWithGeom()).p_renderMode3d.value(),
				  ConeBeamDisplayOptions::Everything);
		for (GUI::View* view : panel->regViewGroup()->views())
		{
			EXPECT_TRUE(view->showsData(&registration->volumes()));
			EXPECT_EQ(view->showsData(&registration->shotsWithGeom()), HostDisplay::isVolumeView(*view))
				<< "the shots in the 3-D view only";
			EXPECT_FALSE(view->isHidden());
		}

		ASSERT_TRUE(window->removeController(panel));
		EXPECT_EQ(display.view2D(0), first2D) << "views the panel did not make stay";
		EXPECT_EQ(display.viewGroup(0), firstGroup);
		EXPECT_EQ(display.view2D(1), nullptr) << "the panel's own views go";
		EXPECT_EQ(display.viewGroup(1), nullptr);
		EXPECT_TRUE(window->controllers().empty()) << "the nested panels go with it";
		EXPECT_FALSE(first2D->isHidden()) << "the views the panel hid come back";
		for (GUI::View* view : firstGroup->views())
			EXPECT_FALSE(view->isHidden());
		registration.reset();
	}
}

// Annotations on the shots switch the registration to key points, with the key-point slot the visible one.
TEST_F(XRayPanel, AnnotationsChooseKeyPoints)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	window->annotationModel()->add(shots, std::make_unique<GlPoint>(Eigen::Vector3d(1, 2, 0)));
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	auto* registration = panel->registration();
	EXPECT_EQ(registration->p_initializationMode.value(), Mode::KeyPoints);
	EXPECT_EQ(panel->modeCombo()->currentIndex(), 2);
	for (int i = 0; i < 3; ++i)
	{
		ASSERT_NE(panel->initializationController(i), nullptr) << i;
		EXPECT_EQ(panel->initializationController(i)->isVisibleTo(panel), i == 2) << i;
	}
	EXPECT_EQ(panel->initializationController(3), nullptr);
}

// The mode box: its four entries, "Custom" without a client sub-panel hides every sub-panel; a client
// sub-panel before init stays with the caller, after init it sits below the box and shows only in mode 3.
TEST_F(XRayPanel, ModesAndTheCustomSlot)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	{
		// Before init.
		XRay2D3DRegistrationAlgorithm registration(*shots, *volume);
		Panel early(&registration);
		LogCapture log;
		std::unique_ptr<XRay2D3DRegistrationInitializationController> custom = std::make_unique<NameOnly>(
			nullptr, *window->display()->view2D(0), *window->display()->viewGroup(0), *registration.initKeyPoints(), *window);
		early.setCustomInitializationController(std::move(custom));
		EXPECT_EQ(log.count("init() needs to be called before setting a custom ini controller"), 1);
		EXPECT_NE(custom, nullptr) << "the sub-panel stays with the caller";
		EXPECT_EQ(early.initializationController(3), nullptr);
	}
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	XRay2D3DRegistrationAlgorithm* registration = panel->registration();
	QComboBox* combo = panel->modeCombo();
	ASSERT_EQ(combo->count(), 4);
	EXPECT_EQ(combo->itemText(0), "Manual registration");
	EXPECT_EQ(combo->itemText(1), "Point + Direction");
	EXPECT_EQ(combo->itemText(2), "Key Points");
	EXPECT_EQ(combo->itemText(3), "Custom");
	EXPECT_EQ(combo->currentIndex(), 0);
	EXPECT_TRUE(panel->initializationController(0)->isVisibleTo(panel));

	combo->setCurrentIndex(3);
	EXPECT_EQ(registration->p_initializationMode.value(), Mode::Custom);
	for (int i = 0; i < 3; ++i)
		EXPECT_FALSE(panel->initializationController(i)->isVisibleTo(panel)) << i;

	LogCapture log;
	panel->setCustomInitializationController(nullptr);
	EXPECT_EQ(log.count("Passed nullptr as custom controller"), 1);

	combo->setCurrentIndex(0);
	std::unique_ptr<XRay2D3DRegistrationInitializationController> custom =
		std::make_unique<NameOnly>(nullptr, *panel->shotsView(), *panel->regViewGroup(), *registration->initKeyPoints(), *window);
	XRay2D3DRegistrationInitializationController* raw = custom.get();
	panel->setCustomInitializationController(std::move(custom));
	EXPECT_EQ(custom, nullptr);
	EXPECT_EQ(panel->initializationController(3), raw);
	auto* layout = qobject_cast<QVBoxLayout*>(panel->initializationPage()->layout());
	ASSERT_NE(layout, nullptr);
	EXPECT_EQ(layout->itemAt(0)->widget(), combo);
	EXPECT_EQ(layout->itemAt(1)->widget(), raw) << "directly below the mode box";
	EXPECT_FALSE(raw->isVisibleTo(panel)) << "mode 0";
	combo->setCurrentIndex(3);
	EXPECT_TRUE(raw->isVisibleTo(panel));
	EXPECT_EQ(combo->itemText(3), "Custom") << "the entry keeps its text";
	combo->setCurrentIndex(1);
	EXPECT_FALSE(raw->isVisibleTo(panel));
	EXPECT_TRUE(panel->initializationController(1)->isVisibleTo(panel));
	EXPECT_EQ(registration->p_initializationMode.value(), Mode::PointDirection);
	// The mode set in code comes back to the box and the sub-panels with the next scene change.
	registration->p_initializationMode = Mode::Custom;
	emit panel->sceneChanged();
	EXPECT_EQ(combo->currentIndex(), 3);
	EXPECT_TRUE(raw->isVisibleTo(panel));
	EXPECT_FALSE(panel->initializationController(1)->isVisibleTo(panel));
}

// The parameter panel leaves out exactly the blocks of shots 0 to 2, the nested, history and volume blocks
// and the current history entry; everything else of the configuration stays.
TEST_F(XRayPanel, PropertiesLeaveOutThePerShotAndNestedBlocks)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots(3);
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	panel->updatePropertiesWidget();
	Properties full("");
	panel->registration()->configuration(&full);
	const Properties& shown = panel->shownConfiguration();
	const std::set<std::string> dropped = {"Shot0", "Shot1", "Shot2", "NestedGl2D3DRegistration", "History", "Volume"};
	ASSERT_NE(full.subProperties("NestedGl2D3DRegistration"), nullptr);
	ASSERT_NE(full.subProperties("History"), nullptr);
	int kept = 0;
	for (const Properties* block : full.subPropertiesAll())
	{
		const bool gone = dropped.count(block->name()) > 0;
		EXPECT_EQ(shown.subProperties(block->name()) == nullptr, gone) << block->name();
		kept += !gone;
	}
	EXPECT_EQ(int(shown.numSubProperties()), kept);
	std::vector<std::string> expected = full.paramNames();
	expected.erase(std::remove(expected.begin(), expected.end(), "currentHistoryEntry"), expected.end());
	EXPECT_EQ(shown.paramNames(), expected);
	EXPECT_EQ(panel->editorOf("currentHistoryEntry"), nullptr);
	EXPECT_NE(panel->editorOf("numResolutionLevels"), nullptr);
}

// Compute (one level, from the truth): the optimisation dialog is made and its optimiser used; afterwards
// the masks are hidden in the shots and "Toggle show masks" reads off.
TEST_F(XRayPanel, ComputeHidesTheMasks)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	XRay2D3DRegistrationAlgorithm* registration = panel->registration();
	registration->p_numResolutionLevels = 1;
	ASSERT_NE(panel->computeButton(), nullptr);
	EXPECT_FALSE(panel->computeButton()->isEnabled()) << "not initialised yet";
	QTest::mouseClick(panel->initializeButton(), Qt::LeftButton);
	EXPECT_TRUE(registration->hasInitialized());
	EXPECT_TRUE(panel->computeButton()->isEnabled());

	QTest::mouseClick(panel->toggleMasksButton(), Qt::LeftButton);
	EXPECT_TRUE(panel->showMasks());
	EXPECT_EQ(maskingMode(*shots), 1);
	EXPECT_EQ(panel->onCompute(), 0);
	ASSERT_NE(panel->optimizationDialog(), nullptr);
	EXPECT_EQ(registration->nestedRegAlg(0).optimizer(), panel->optimizationDialog()->optimizer());
	EXPECT_EQ(maskingMode(*shots), 0);
	EXPECT_FALSE(panel->showMasks());
	EXPECT_FALSE(panel->toggleMasksButton()->isChecked());
}

// Compute runs on a worker thread: the window's event loop keeps turning while the GUI thread holds no GL
// context (it is lent to the worker that does the work), and Cancel pressed in the middle stops the
// optimisation: the run ends as cancelled, joins no history and adds nothing to the data list. What is
// checked is what the code controls, not the machine's speed: the timer ticks again and again while the
// work is on the worker, and the search begins no evaluation once it has seen the Cancel.
TEST_F(XRayPanel, ComputeKeepsTheWindowLiveAndCancelEndsIt)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	XRay2D3DRegistrationAlgorithm* registration = panel->registration();
	registration->p_numResolutionLevels = 1;
	QTest::mouseClick(panel->initializeButton(), Qt::LeftButton);
	ASSERT_TRUE(registration->hasInitialized());
	QTest::qWait(50);
	const int rows = window->dataModel()->size();
	const size_t runs = window->history().size();

	// The level's search, counted: Compute hands it the dialog's search, which then is this one.
	Gl2D3DRegistration& level = registration->nestedRegAlg(0);
	std::shared_ptr<CountedSearch> search = CountedSearch::like(level);
	ASSERT_NE(search, nullptr);
	level.setOptimizer(search);
	if (panel->optimizationDialog())
		panel->optimizationDialog()->setOptimizer(search);

	GuiTest::RunWatch watch(*window, 300);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	watch.stop();
	EXPECT_TRUE(watch.cancelPressed()) << "the run ended before Cancel could be pressed";
	EXPECT_GE(watch.ticksDuringRun(), 3);
	EXPECT_GE(watch.ticksWithWorkOffTheGuiThread(), 1) << "the work was not on a worker thread";
	EXPECT_GE(watch.ticksWithWorkOffTheGuiThread(), GuiTest::RunWatch::kTicksBeforeCancel)
		<< "the GUI thread's timer stood still while the work went on (longest pause " << watch.longestGapMs() << " ms)";
	// The search stopped on the Cancel, not at its end, and began no evaluation after it had seen the request
	// (one may have been under way when it came).
	EXPECT_EQ(level.optimizer(), search) << "the run used another search";
	EXPECT_GT(search->evaluations, 0);
	EXPECT_TRUE(search->wasCanceled()) << "the search ended by itself after " << search->evaluations << " evaluations";
	EXPECT_LE(search->evaluationsAfterCancel, 1) << "the optimisation went on after Cancel, " << search->evaluationsAfterCancel
												 << " of " << search->evaluations << " evaluations";
	EXPECT_EQ(registration->status(), Algorithm::Cancelled);
	EXPECT_TRUE(window->statusBar()->currentMessage().contains("cancelled")) << window->statusBar()->currentMessage().toStdString();
	EXPECT_EQ(window->dataModel()->size(), rows) << "a cancelled run added output";
	EXPECT_EQ(window->history().size(), runs);
	EXPECT_TRUE(panel->computeButton()->isEnabled()) << "the panel is usable again";
}

// Opened from the catalogue, the registration's wide panel (tabs, matrix, buttons) gets a Controllers
// dock as wide as its minimum, up to half the window, once the window has settled: nothing is cut off.
TEST_F(XRayPanel, TheControllerDockShowsThePanelWhole)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	window->resize(1400, 900);
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	auto* dock = window->findChild<QDockWidget*>("controllerDock");
	ASSERT_NE(dock, nullptr);
	const int before = dock->width();
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	QTest::qWait(100);
	const int needed = panel->minimumSizeHint().width();
	const int half = window->width() / 2;
	EXPECT_GT(needed, before) << "the panel is wider than the dock before it opens";
	EXPECT_GE(dock->width(), std::min(needed, half)) << "needed " << needed;
	if (needed < half)
	{
		EXPECT_GE(panel->width(), needed) << "the panel is cut off";
	}
}

// The dialog: an invalid level makes none; two level changes give the list of parameters once; a run from
// the dialog leaves the level's DRR mode as it was; an invalid current level is refused.
TEST_F(XRayPanel, OptimisationDialogLevelsAndRun)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	XRay2D3DRegistrationAlgorithm* registration = panel->registration();
	panel->onResolutionLevelChanged(3);
	panel->onResolutionLevelChanged(-1);
	EXPECT_EQ(panel->optimizationDialog(), nullptr) << "invalid levels change nothing";
	EXPECT_EQ(panel->regController()->regDRR(), &registration->nestedRegAlg(0));
	// Fewer levels: the registration announces level 0, which makes the dialog.
	registration->p_numResolutionLevels = 2;
	ASSERT_NE(panel->optimizationDialog(), nullptr);
	registration->nestedRegAlg(0).p_parameterMode = Gl2D3DRegistration::ParameterMode::Detector;
	panel->onResolutionLevelChanged(1);
	ASSERT_NE(panel->optimizationDialog(), nullptr);
	EXPECT_EQ(panel->regController()->regDRR(), &registration->nestedRegAlg(1));
	EXPECT_EQ(panel->regController()->regOptimize(), &registration->nestedRegAlg(1));
	panel->onResolutionLevelChanged(0);
	EXPECT_EQ(panel->optimizationDialog()->parameterNames(), (std::vector<std::string>{"tx", "ty", "tz", "rx", "ry", "rz"}))
		<< "the rigid list once, not twice";
	EXPECT_EQ(panel->optimizationDialog()->optimizer(), registration->nestedRegAlg(0).optimizer()) << "level 0's optimiser";
	registration->nestedRegAlg(0).p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
	panel->onResolutionLevelChanged(0);
	panel->onResolutionLevelChanged(0);
	EXPECT_EQ(panel->optimizationDialog()->parameterNames().size(), 17u);
	EXPECT_EQ(panel->optimizationDialog()->parameterNames().front(), ConeBeamGeometry::parName(0));
	registration->nestedRegAlg(0).p_parameterMode = Gl2D3DRegistration::ParameterMode::Iso;
	panel->onResolutionLevelChanged(0);

	registration->p_numResolutionLevels = 1;
	ASSERT_EQ(registration->p_currentResolutionLevel.value(), 0);
	for (auto before : {Gl2D3DRegistration::DRRMode::Masked, Gl2D3DRegistration::DRRMode::Full})
	{
		registration->nestedRegAlg(0).p_drrMode = before;
		emit panel->optimizationDialog()->run();
		EXPECT_EQ(registration->nestedRegAlg(0).p_drrMode.value(), before) << "the mode the level had comes back";
	}
	LogCapture log;
	registration->p_currentResolutionLevel.setAttribute("max", "7");
	registration->p_currentResolutionLevel = 5;
	emit panel->optimizationDialog()->run();
	EXPECT_EQ(log.count("Invalid resolution configuration"), 1);
}

// The initialisation base: a sub-panel naming itself only reports Custom and ignores the calls; its
// initialisation object never changes; deleting it leaves views and window as they were; the group's views
// by index are checked.
TEST_F(XRayPanel, InitialisationBase)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	XRay2D3DRegistrationAlgorithm registration(*shots, *volume);
	DisplayWidgetMulti& display = *window->display();
	ImageView2D* view = display.view2D(0);
	ViewGroup* group = display.viewGroup(0);
	XRay2D3DRegistrationInitialization& init = *registration.initPointDirection();
	auto panel = std::make_unique<NameOnly>(nullptr, *view, *group, init, *window);
	EXPECT_EQ(panel->initializationMode(), Mode::Custom);
	EXPECT_EQ(panel->initAlg(), &init);
	const bool hidden = panel->isHidden();
	const std::vector<size_t> before = sceneRecords(display);
	panel->afterInitialization();
	panel->onSceneChanged();
	panel->setAnnotationsVisible(true);
	panel->setAnnotationsVisible(false);
	EXPECT_EQ(panel->isHidden(), hidden);
	EXPECT_TRUE(panel->children().empty());
	EXPECT_EQ(sceneRecords(display), before);
	EXPECT_EQ(panel->initAlg(), &init) << "the same object all along";

	EXPECT_EQ(panel->groupView(3), group->view(3)) << "index 3 is the 3-D view";
	LogCapture log;
	EXPECT_EQ(panel->groupView(4), nullptr);
	EXPECT_EQ(panel->groupView(-1), nullptr);
	EXPECT_EQ(log.count("The registration's view group has 4 views; there is no view 4"), 1);

	panel.reset();
	EXPECT_EQ(display.view2D(0), view);
	EXPECT_EQ(display.viewGroup(0), group);
	EXPECT_EQ(group->views().size(), 4u);
	EXPECT_EQ(sceneRecords(display), before);
	EXPECT_EQ(registration.initPointDirection(), &init);
}

// Closing the panel (the window closes the registration) leaves no view, view group, nested panel or drawn
// object behind, also after one DRR per shot.
TEST_F(XRayPanel, ClosingLeavesNothingBehind)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots(3);
	DisplayWidgetMulti& display = *window->display();
	// The window shows what is selected: the count is taken once the selection is shown.
	window->selectData({volume, shots});
	QApplication::processEvents();
	const std::vector<size_t> before = sceneRecords(display);
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	EXPECT_EQ(window->controllers().size(), 4u) << "geometry editor, DRR panel, mask editor, the panel";
	for (GUI::View* view : panel->regViewGroup()->views())
	{
		EXPECT_TRUE(view->showsData(volume)) << "still shown after the DRR panel selected the shots";
		EXPECT_EQ(view->showsData(shots), HostDisplay::isVolumeView(*view));
	}
	ASSERT_NE(panel->geometryController(), nullptr);
	ASSERT_NE(panel->regController(), nullptr);
	ASSERT_NE(panel->maskController(), nullptr);
	for (AlgorithmController* nested : {static_cast<AlgorithmController*>(panel->geometryController()),
										static_cast<AlgorithmController*>(panel->regController()),
										static_cast<AlgorithmController*>(panel->maskController())})
	{
		auto* frame = dynamic_cast<DefaultControllerDecorator*>(nested->getDecorator());
		ASSERT_NE(frame, nullptr);
		EXPECT_FALSE(frame->isExpanded()) << "nested panels start collapsed";
	}
	QTest::mouseClick(panel->multipleDrrButton(), Qt::LeftButton);
	EXPECT_TRUE(panel->multipleDrrButton()->isChecked());
	EXPECT_EQ(panel->regController()->views().size(), 3u) << "one DRR view per shot";
	QTest::mouseClick(panel->toggleMasksButton(), Qt::LeftButton);
	// A refresh of the parameter panel still pending when the panel goes must not run.
	panel->registration()->p_anatomyName = "knee";
	ASSERT_TRUE(window->closeAlgorithm(panel->registration()));
	QApplication::processEvents();
	EXPECT_TRUE(window->controllers().empty());
	EXPECT_EQ(display.view2D(1), nullptr);
	EXPECT_EQ(display.viewGroup(1), nullptr);
	// The embedded DRR panel selected the shots alone; with the first selection back the views hold what
	// they held before the panel.
	window->selectData({volume, shots});
	QApplication::processEvents();
	EXPECT_EQ(sceneRecords(display), before) << "no drawn object left in any view";
	EXPECT_TRUE(window->openAlgorithms().empty());
}

// A closed panel's views go with it, whatever the selection did meanwhile: the registration, opened on the
// volume and the shots, shows both in the first group's four views; its DRR panel selects the shots alone.
// Closed with its button, the display shows what it shows for the shots alone (no slice view, the volume
// in no view), without a click on the shots' row, which is selected already.
TEST_F(XRayPanel, AClosedPanelLeavesTheViewsToTheSelection)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots(2);
	DisplayWidgetMulti& display = *window->display();
	// The views for the shots alone, as the selection shows them.
	window->selectData({shots});
	QApplication::processEvents();
	const auto sliceViewsShown = [&]() {
		int shown = 0;
		for (int i = 0; i < 3; ++i)
			shown += display.viewGroup(0)->view(i)->isVisibleTo(&display);
		return shown;
	};
	const int shownForShots = sliceViewsShown();
	ASSERT_EQ(shownForShots, 0);

	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	QApplication::processEvents();
	ASSERT_EQ(panel->regViewGroup(), display.viewGroup(0));
	EXPECT_EQ(sliceViewsShown(), 3) << "the registration shows its volume in the slice views";
	auto* decorator = dynamic_cast<DefaultControllerDecorator*>(panel->getDecorator());
	ASSERT_NE(decorator, nullptr);
	auto* close = decorator->findChild<QToolButton*>("controllerClose");
	ASSERT_NE(close, nullptr);
	close->click();
	ASSERT_TRUE(QTest::qWaitFor([&] { return window->openAlgorithms().empty(); }, 5000));
	QApplication::processEvents();
	ASSERT_EQ(window->selectedData(), std::vector<Data*>{shots});

	EXPECT_EQ(sliceViewsShown(), shownForShots) << "the registration's slice views stayed after it closed";
	for (GUI::View* view : display.allViews())
		EXPECT_FALSE(view->showsData(volume)) << view->objectName().toStdString() << " still shows the volume, which is not selected";
	EXPECT_TRUE(display.view2D(0)->showsData(shots));
}

// The round's sequence with the real panels: geometry self-calibration stays open on the shots and the
// volume; the registration, opened on both and closed again, leaves its DRR panel's selection (the shots
// alone). The volume, which only the self-calibration still works on, leaves every view: a panel that
// switches to the slice views next (a reconstruction's) finds them empty, and the Display dock is on the
// shots.
TEST_F(XRayPanel, AVolumeAnotherPanelUsesLeavesTheViewsOfTheShots)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots(2);
	DisplayWidgetMulti& display = *window->display();
	window->selectData({shots, volume});
	AlgorithmController* selfCalibration = window->openAlgorithm("CT.GeometrySelfCalibration");
	ASSERT_NE(selfCalibration, nullptr) << window->lastError().toStdString();
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	QApplication::processEvents();
	ASSERT_TRUE(window->closePanel(panel));
	ASSERT_TRUE(QTest::qWaitFor([&] { return window->openAlgorithms().size() == 1; }, 5000));
	const auto volumeInAView = [&]() {
		for (GUI::View* view : display.allViews())
			if (view->showsData(volume))
				return true;
		return false;
	};
	EXPECT_TRUE(QTest::qWaitFor([&] { return !volumeInAView(); }, 5000)) << "the volume stayed in the views of the shots";
	ASSERT_EQ(window->selectedData(), std::vector<Data*>{shots});
	display.showMPRViews();
	QApplication::processEvents();
	for (int i = 0; i < 3; ++i)
		EXPECT_TRUE(display.viewGroup(0)->view(i)->visibleData().empty()) << "slice view " << i;
	EXPECT_EQ(window->displayOptions()->data(), shots);
	EXPECT_TRUE(window->closePanel(selfCalibration));
}

// Removing the shots drops the nested panels at once and closes the registration on the next turn of the
// event loop, once; a close already done by then is not repeated.
TEST_F(XRayPanel, RemovingTheShotsClosesTheRegistration)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	panel->dataRemoved(volume);
	panel->dataRemoved(nullptr);
	EXPECT_NE(panel->regController(), nullptr) << "an input volume is not the panel's business";
	// The window closes a registration whose data goes at once; the panel's own close, due on the next
	// turn, then finds the panel gone and does nothing.
	ASSERT_TRUE(window->dataModel()->remove(shots));
	QApplication::processEvents();
	EXPECT_TRUE(window->openAlgorithms().empty());
	EXPECT_TRUE(window->controllers().empty());

	// Closed by the window before the deferred close: nothing runs twice.
	SharedImageSet* again = addShots();
	panel = open(volume, again);
	ASSERT_NE(panel, nullptr);
	panel->dataRemoved(again);
	EXPECT_EQ(panel->regController(), nullptr);
	EXPECT_EQ(panel->geometryController(), nullptr);
	EXPECT_EQ(panel->maskController(), nullptr);
	EXPECT_EQ(window->controllers().size(), 1u);
	QTest::mouseClick(panel->multipleDrrButton(), Qt::LeftButton);
	QTest::mouseClick(panel->toggleMasksButton(), Qt::LeftButton);
	panel->registration()->signalGeometryChanged.emitSignal();
	ASSERT_TRUE(window->closeAlgorithm(panel->registration()));
	QApplication::processEvents();
	EXPECT_TRUE(window->openAlgorithms().empty());
}

// The mesh registration: the synthetic-CT panel joins the controller area first, collapsed; closing removes
// it and hides the synthetic CT.
TEST_F(XRayPanel, MeshPanel)
{
	std::unique_ptr<Mesh> mesh = boxMesh(20.f);
	Mesh* rawMesh = mesh.get();
	window->dataModel()->add(std::move(mesh), "mesh");
	SharedImageSet* shots = addShots();
	window->selectData({rawMesh, shots});
	AlgorithmController* opened = window->openAlgorithm("CT.Mesh2D3DRegistration");
	ASSERT_NE(opened, nullptr) << window->lastError().toStdString();
	auto* panel = dynamic_cast<Mesh2D3DRegistrationController*>(opened);
	ASSERT_NE(panel, nullptr);
	ASSERT_TRUE(panel->meshRegistration()->complete());
	EXPECT_EQ(panel->registration(), panel->meshRegistration()->registration());
	DefaultAlgorithmController* synthetic = panel->syntheticCTController();
	ASSERT_NE(synthetic, nullptr);
	EXPECT_EQ(synthetic->algorithm(), &panel->meshRegistration()->syntheticCTFromMeshAlgorithm());
	const std::vector<Controller*> controllers = window->controllers();
	ASSERT_EQ(controllers.size(), 5u);
	EXPECT_EQ(controllers[0], synthetic) << "before the nested panels";
	EXPECT_EQ(controllers[1], panel->geometryController());
	EXPECT_EQ(controllers[4], panel);
	auto* frame = dynamic_cast<DefaultControllerDecorator*>(synthetic->getDecorator());
	ASSERT_NE(frame, nullptr);
	EXPECT_FALSE(frame->isExpanded());

	SharedImageSet* ct = panel->meshRegistration()->syntheticCT();
	ASSERT_NE(ct, nullptr);
	window->display()->showData(ct);
	bool shown = false;
	for (GUI::View* view : window->display()->allViews())
		shown |= view->showsData(ct);
	EXPECT_TRUE(shown);
	// The panel goes before the registration: the closing panel hides the synthetic CT it still finds.
	Mesh2D3DRegistrationAlgorithm* meshRegistration = panel->meshRegistration();
	std::vector<GUI::View*> showing;
	QObject::connect(panel, &QObject::destroyed, [&] {
		for (GUI::View* view : window->display()->allViews())
			if (view->showsData(ct))
				showing.push_back(view);
	});
	ASSERT_TRUE(window->closeAlgorithm(meshRegistration));
	EXPECT_TRUE(showing.empty()) << "no view shows the synthetic CT once the panel is gone";
	EXPECT_TRUE(window->controllers().empty());
}

// The picture: the panel on the fixture at the known pose, the DRR view beside the shot. The DRR has
// structure, and where the shot is bright the DRR is too (the volume projects where the pose puts it).
TEST_F(XRayPanel, ScreenshotOfTheDrrBesideTheShot)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	ASSERT_NE(panel->regController(), nullptr);
	panel->regController()->selectionChanged();
	window->show();
	QApplication::processEvents();
	ImageView2D* shotView = panel->shotsView();
	ImageView2D* drrView = panel->regController()->view();
	ASSERT_NE(drrView, nullptr);
	shotView->resize(256, 256);
	drrView->resize(256, 256);
	const QImage shot = shotView->renderImage();
	const QImage drr = drrView->renderImage();
	ASSERT_FALSE(shot.isNull());
	ASSERT_FALSE(drr.isNull());
	std::set<int> levels;
	int both = 0, either = 0;
	for (int y = 0; y < drr.height(); ++y)
		for (int x = 0; x < drr.width(); ++x)
		{
			levels.insert(qGray(drr.pixel(x, y)));
			const bool a = qGray(drr.pixel(x, y)) > 60, b = qGray(shot.pixel(x, y)) > 60;
			both += a && b;
			either += a || b;
		}
	EXPECT_GT(levels.size(), 20u) << "the DRR is not uniform";
	ASSERT_GT(either, 0);
	EXPECT_GT(double(both) / either, 0.5) << "DRR and shot overlap where the pose projects the volume";

	QImage picture(shot.width() + drr.width(), std::max(shot.height(), drr.height()), QImage::Format_RGB32);
	picture.fill(Qt::black);
	{
		QPainter painter(&picture);
		painter.drawImage(0, 0, shot);
		painter.drawImage(shot.width(), 0, drr);
	}
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	EXPECT_TRUE(picture.save(QString::fromStdString(dir + "/xray-registration-drr-beside-shot.png")));
	EXPECT_TRUE(window->grab().save(QString::fromStdString(dir + "/xray-registration-panel.png")));
}

// ostrelan-gui on a private X server with the fixture's volume and shots in one file and the registration
// opened from the command line: the panel and its nested panels come up without an error, with the shots
// and the DRR on the screen.
TEST_F(XRayPanel, OstrelanGuiOpensTheRegistration)
{
	const std::string bin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
	if (!std::filesystem::exists(bin + "/ostrelan-gui"))
		GTEST_SKIP() << "build the target ostrelan-gui";
	if (!TestSupport::XvfbServer::available())
		GTEST_SKIP() << TestSupport::XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	const std::string folder = testing::TempDir() + "/xray-registration-gui-" + std::to_string(::getpid());
	std::filesystem::remove_all(folder);
	std::filesystem::create_directories(folder);
	ASSERT_TRUE(window->saveFile(QString::fromStdString(folder + "/fixture.ost"), {volume, shots}))
		<< window->lastError().toStdString();
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	const std::string shot = dir + "/ostrelan-gui-xray-registration.png";
	std::filesystem::remove(shot);
	TestSupport::XvfbServer server;
	ASSERT_FALSE(server.display().empty()) << server.error();
	EXPECT_EQ(server.run(bin + "/ostrelan-gui -platform xcb " + folder + "/fixture.ost --open CT.XRay2D3DRegistration --screenshot " +
						 shot + " >" + folder + "/open.log 2>&1"),
			  0);
	const std::string text = Ostrelan::TestSupport::readFile(folder + "/open.log");
	EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
	const QImage picture(QString::fromStdString(shot));
	ASSERT_FALSE(picture.isNull()) << text;
	const std::set<QRgb> colours = GuiTest::coloursOf(picture, 2);
	EXPECT_GT(colours.size(), 30u) << "panel, shots and DRR make a picture of many colours";
	std::filesystem::remove_all(folder);
}

// The tabs: the iso-matrix editor writes the shots' geometry and refreshes the panel; the history table
// follows the registration's history, and selecting one cell restores that entry. A nested registration
// with one DRR per shot opens with the button checked and one DRR view per shot.
TEST_F(XRayPanel, TabsHistoryAndOneDrrPerShot)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	XRay2D3DRegistrationAlgorithm* registration = panel->registration();
	ASSERT_EQ(panel->tabs()->count(), 3);
	EXPECT_EQ(panel->tabs()->tabText(0), "Initialization");
	EXPECT_EQ(panel->tabs()->tabText(1), "Edit X-Ray Geometry");
	EXPECT_EQ(panel->tabs()->tabText(2), "History");

	// A change of the masks refreshes the mask editor's panel once.
	const int refreshes = panel->maskController()->selectionChangedCount();
	registration->signalMasksChanged.emitSignal();
	EXPECT_EQ(panel->maskController()->selectionChangedCount(), refreshes + 1);

	ConeBeamGeometry& geometry = registration->shotsWithGeomGeom();
	const double original = geometry.m_pars[9];
	Eigen::Matrix4d moved = geometry.isoMatrix();
	moved(0, 3) += 5.0;
	panel->isoMatrixWidget()->setMatrix(moved);
	EXPECT_LT((geometry.isoMatrix() - moved).norm(), 1e-9) << "the editor writes the shots' geometry";
	EXPECT_NE(geometry.m_pars[9], original);
	const double afterEdit = geometry.m_pars[9];

	const int id = registration->saveCurrentConfigurationToHistory(XRay2D3DRegistrationHistoryEntry::ComputationPhase::Initialization, "moved");
	ASSERT_EQ(registration->history().size(), 2u);
	EXPECT_EQ(panel->historyModel()->rowCount(), 2);
	Eigen::Matrix4d further = geometry.isoMatrix();
	further(1, 3) += 7.0;
	panel->isoMatrixWidget()->setMatrix(further);
	QTableView* table = panel->historyView();
	table->selectionModel()->select(panel->historyModel()->index(1, 2), QItemSelectionModel::ClearAndSelect);
	EXPECT_EQ(registration->history()[1].id(), id);
	EXPECT_NEAR(geometry.m_pars[9], afterEdit, 1e-9) << "row 1 restored";
	EXPECT_LT((geometry.isoMatrix() - moved).norm(), 1e-6);
	EXPECT_LT((panel->isoMatrixWidget()->matrix() - geometry.isoMatrix()).norm(), 1e-9) << "the editor follows";
	table->selectionModel()->select(panel->historyModel()->index(0, 0), QItemSelectionModel::ClearAndSelect);
	EXPECT_NEAR(geometry.m_pars[9], original, 1e-9) << "row 0: the original";
	ASSERT_TRUE(window->closeAlgorithm(registration));

	// One DRR per shot from the start.
	std::unique_ptr<SharedImageSet> shotCopy = s_shots3->clone();
	XRay2D3DRegistrationAlgorithm three(*shotCopy, *s_volume);
	three.nestedRegAlg(0).p_multipleDRRs = true;
	Panel* multiple = adopt(three);
	ASSERT_NE(multiple->regController(), nullptr);
	EXPECT_TRUE(multiple->multipleDrrButton()->isChecked());
	EXPECT_EQ(multiple->regController()->views().size(), 3u);
	QTest::mouseClick(multiple->multipleDrrButton(), Qt::LeftButton);
	EXPECT_FALSE(multiple->multipleDrrButton()->isChecked());
	EXPECT_EQ(multiple->regController()->views().size(), 1u);
	ASSERT_TRUE(window->removeController(multiple));
}

// "(Re-) Initialize Registration": a strategy that is not ready is tried all the same (with a warning); only
// a successful initialisation reaches the current mode's sub-panel; every press refreshes all sub-panels and
// applies the masks display to the shots.
TEST_F(XRayPanel, ReinitialiseReachesTheCurrentSubPanel)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	XRay2D3DRegistrationAlgorithm* registration = panel->registration();
	auto strategy = std::make_unique<FixedStrategy>(*registration);
	FixedStrategy* fixed = strategy.get();
	registration->setCustomInitialization(std::move(strategy));
	std::unique_ptr<XRay2D3DRegistrationInitializationController> sub =
		std::make_unique<Counting>(nullptr, *panel->shotsView(), *panel->regViewGroup(), *fixed, *window);
	auto* counting = static_cast<Counting*>(sub.get());
	panel->setCustomInitializationController(std::move(sub));
	panel->modeCombo()->setCurrentIndex(3);
	QTest::mouseClick(panel->toggleMasksButton(), Qt::LeftButton);
	const int scenesBefore = counting->sceneChanges;

	{
		LogCapture log;
		QTest::mouseClick(panel->initializeButton(), Qt::LeftButton);
		EXPECT_EQ(log.count("Algorithm not ready for initialization"), 1);
		EXPECT_EQ(counting->initialised, 0) << "nothing found: no afterInitialization";
		EXPECT_EQ(counting->sceneChanges, scenesBefore + 1);
		EXPECT_EQ(maskingMode(*shots), 1);
	}
	fixed->ready = fixed->finds = true;
	const double before = registration->shotsWithGeomGeom().isoMatrix()(0, 3);
	{
		LogCapture log;
		QTest::mouseClick(panel->initializeButton(), Qt::LeftButton);
		EXPECT_EQ(log.count("Algorithm not ready for initialization"), 0);
	}
	EXPECT_EQ(counting->initialised, 1);
	EXPECT_GE(counting->sceneChanges, scenesBefore + 2) << "the moved geometry refreshes the scene once more";
	EXPECT_NE(registration->shotsWithGeomGeom().isoMatrix()(0, 3), before) << "the found shift was applied";
	EXPECT_TRUE(registration->hasInitialized());
	EXPECT_TRUE(panel->computeButton()->isEnabled());
	QTest::mouseClick(panel->toggleMasksButton(), Qt::LeftButton);
	EXPECT_EQ(maskingMode(*shots), 0);
	for (int j = 0; j < registration->nestedRegAlg(0).numDRRs(); ++j)
		if (SharedImageSet* drr = registration->nestedRegAlg(0).drr(j))
		{
			EXPECT_EQ(maskingMode(*drr), 0) << j;
		}
}

namespace
{
	using ManualInteraction = XRay2D3DRegistrationManualInitializationController::ManualInitializationViewInteraction;

	std::vector<ManualInteraction*> manualInteractions(InteractiveView& view)
	{
		std::vector<ManualInteraction*> out;
		for (Interaction* i : view.interactions())
			if (auto* m = dynamic_cast<ManualInteraction*>(i))
				out.push_back(m);
		return out;
	}

	/// Pixel position (u right, v down, pixel centres at integers) of a world point in a frame, analytic
	/// from the frame's projection matrix.
	Eigen::Vector2d pixelOf(const SharedImageSet& shots, int frame, const Eigen::Vector3d& X)
	{
		const Eigen::Vector4d c = GeometryUtils::matrixGlToImage(shots, frame) * X.homogeneous();
		const double x = c.x() / c.w(), y = c.y() / c.w();
		return Eigen::Vector2d((x + 1.0) / 2.0 * Fixture::kDetector - 0.5, (1.0 - y) / 2.0 * Fixture::kDetector - 0.5);
	}

	/// Makes a 2-D view show frame i of the shots, the whole frame in the view.
	void showShot(ImageView2D& view, SharedImageSet& shots, int i)
	{
		GlSliceView* slice = view.sliceView();
		slice->slice().slice().pose = shots.get(i)->matrixToWorld();
		const double half = Fixture::kDetector * Fixture::kPixel / 2.0;
		slice->slice().slice().sizes = Eigen::Vector2d(half, half);
		slice->setFrame(i);
		view.requestUpdate();
	}

	/// The widget position of a world point of the shown shot (nearest pixel).
	QPoint widgetOf(ImageView2D& view, const Eigen::Vector3d& world)
	{
		GlSliceView* slice = view.sliceView();
		slice->resize(view.width(), view.height());
		slice->updateViewState();
		const Eigen::Vector3d w = slice->viewState().project(world);
		return QPoint(int(std::floor(w.x())), view.height() - 1 - int(std::floor(w.y())));
	}
}

// The built-in slots hold the real sub-panels, and the mode box shows the one of the chosen mode (none for
// "Custom" without a client panel). Every DRR view carries the manual placement interaction (inert until
// space), for the shots' focus with one view and for its own shot with one view per shot; the shots view,
// where key points and arrows are placed, carries none.
TEST_F(XRayPanel, RealSubPanelsAndTheManualInteraction)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	XRay2D3DRegistrationAlgorithm* registration = panel->registration();
	EXPECT_NE(dynamic_cast<XRay2D3DRegistrationManualInitializationController*>(panel->initializationController(0)), nullptr);
	EXPECT_NE(dynamic_cast<XRay2D3DRegistrationInitializationPointDirectionController*>(panel->initializationController(1)), nullptr);
	EXPECT_NE(dynamic_cast<XRay2D3DRegistrationInitializationKeyPointsController*>(panel->initializationController(2)), nullptr);
	EXPECT_EQ(panel->initializationController(3), nullptr);
	for (int mode : {2, 1, 0, 3, 2})
	{
		SCOPED_TRACE(mode);
		panel->modeCombo()->setCurrentIndex(mode);
		EXPECT_EQ(int(registration->p_initializationMode.value()), mode);
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(panel->initializationController(i)->isVisibleTo(panel), i == mode) << i;
	}

	EXPECT_TRUE(manualInteractions(*panel->shotsView()).empty());
	ASSERT_NE(panel->regController(), nullptr);
	window->show();
	QApplication::processEvents();
	std::vector<ImageView2D*> views = panel->regController()->views();
	ASSERT_EQ(views.size(), 1u);
	ASSERT_EQ(manualInteractions(*views[0]).size(), 1u);
	ManualInteraction* manual = manualInteractions(*views[0])[0];
	EXPECT_EQ(views[0]->interactions().front(), manual) << "first in the view";
	EXPECT_EQ(manual->centerProjection()->which(), -1);
	EXPECT_FALSE(manual->active());
	EXPECT_FALSE(manual->centerPoint()->visible());
	QTest::keyClick(views[0], Qt::Key_Space);
	EXPECT_TRUE(manual->active());
	EXPECT_TRUE(manual->centerPoint()->visible());
	QTest::keyClick(views[0], Qt::Key_Space);
	EXPECT_FALSE(manual->active());

	QTest::mouseClick(panel->multipleDrrButton(), Qt::LeftButton);
	views = panel->regController()->views();
	ASSERT_EQ(views.size(), 2u);
	for (size_t i = 0; i < views.size(); ++i)
	{
		ASSERT_EQ(manualInteractions(*views[i]).size(), 1u) << i;
		EXPECT_EQ(manualInteractions(*views[i])[0]->centerProjection()->which(), int(i)) << "the view's own shot";
	}
	EXPECT_EQ(manualInteractions(*views[0])[0], manual) << "the first view keeps its interaction";
	QTest::mouseClick(panel->multipleDrrButton(), Qt::LeftButton);
	views = panel->regController()->views();
	ASSERT_EQ(views.size(), 1u);
	ASSERT_EQ(manualInteractions(*views[0]).size(), 1u);
	EXPECT_EQ(manualInteractions(*views[0])[0]->centerProjection()->which(), -1) << "back to the focus";
	// The drag of the active interaction moves the shots' geometry.
	const Eigen::Matrix4d before = registration->shotsWithGeomGeom().isoMatrix();
	views[0]->resize(128, 128);
	QTest::keyClick(views[0], Qt::Key_Space);
	QTest::mousePress(views[0], Qt::LeftButton, {}, QPoint(60, 64));
	QTest::mouseMove(views[0], QPoint(70, 64));
	QTest::mouseRelease(views[0], Qt::LeftButton, {}, QPoint(70, 64));
	EXPECT_GT((registration->shotsWithGeomGeom().isoMatrix() - before).norm(), 1e-6) << "a drag in the DRR view moves the volume";
	ASSERT_TRUE(window->closeAlgorithm(registration));
}

// End to end: key points placed through the key-point panel (clicks in the registration's shots view,
// the volume points through their point's manipulator), then "(Re-) Initialize Registration" brings a
// perturbed pose back to the fixture's known one. Closing then leaves the shots view (which outlives the
// panel) as it was, and events in it do nothing.
TEST_F(XRayPanel, KeyPointsThroughThePanelRecoverTheKnownPose)
{
	using KeyPanel = XRay2D3DRegistrationInitializationKeyPointsController;
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	DisplayWidgetMulti& display = *window->display();
	window->selectData({volume, shots});
	QApplication::processEvents();
	const std::vector<size_t> before = sceneRecords(display);
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	XRay2D3DRegistrationAlgorithm* registration = panel->registration();
	panel->modeCombo()->setCurrentIndex(2);
	auto* keyPanel = dynamic_cast<KeyPanel*>(panel->initializationController(2));
	ASSERT_NE(keyPanel, nullptr);
	ASSERT_TRUE(keyPanel->isVisibleTo(panel));
	ImageView2D& view = *panel->shotsView();
	view.resize(256, 256);
	SharedImageSet& s = registration->shotsWithGeom();
	ConeBeamGeometry& geometry = registration->shotsWithGeomGeom();
	const Eigen::Matrix4d truth = geometry.isoMatrix();

	// Points inside the phantom's box, not coplanar.
	const std::vector<Eigen::Vector3d> points = {{20, -15, 10}, {-18, 12, -14}, {12, 20, -8}, {-10, -20, 16}, {4, 6, 22}};
	for (size_t k = 0; k < points.size(); ++k)
	{
		SCOPED_TRACE(k);
		QTest::mouseClick(keyPanel->addKeyPointButton(), Qt::LeftButton);
		ASSERT_EQ(keyPanel->rows().size(), k + 1);
		internal::KeyPointWidgetInternal* row = keyPanel->rows().back();
		for (int frame = 0; frame < 2; ++frame)
		{
			s.setFocus(frame);
			showShot(view, s, frame);
			const Eigen::Vector2d p = pixelOf(s, frame, points[k]);
			const Eigen::Vector3d w = (s.get(frame)->pixelToWorldMatrix() * Eigen::Vector4d(p.x(), p.y(), 0.0, 1.0)).head<3>();
			QTest::mouseClick(&view, Qt::LeftButton, {}, widgetOf(view, w));
			ASSERT_TRUE(row->settled(frame)) << frame;
			if (frame == 0)
			{
				// The panel moves on to the next shot; the shots view and the display's slider follow.
				EXPECT_EQ(s.focusIndex(), 1);
				EXPECT_EQ(view.sliceView()->frame(), 1);
				EXPECT_EQ(display.frameSlider()->value(), 1);
			}
		}
		// The volume point: the pending point is moved there, as its manipulator reports a placement.
		ASSERT_NE(row->volumePoint(), nullptr);
		row->volumePoint()->object()->setPoints({points[k]});
		ManipulatorEvent placed;
		placed.code = 2;
		placed.position = points[k];
		row->onManipulatorEvent(row->volumePoint()->InteractiveObject::manipulator(), &placed);
	}
	// The slider moves the focus back, so the drawings for the focused shot match the picture.
	display.frameSlider()->setValue(0);
	EXPECT_EQ(s.focusIndex(), 0);
	EXPECT_EQ(view.sliceView()->frame(), 0);
	XRay2D3DRegistrationInitializationKeyPoints& store = *registration->initKeyPoints();
	EXPECT_EQ(store.volumeKeyPoints().size(), points.size());
	ASSERT_EQ(store.shotKeyPoints().size(), 2u);
	EXPECT_EQ(store.shotKeyPoints()[0].size(), points.size());
	EXPECT_EQ(store.shotKeyPoints()[1].size(), points.size());

	// Away from the known pose by 6 mm and 4°, then initialised from the key points.
	Eigen::Matrix4d away = Eigen::Matrix4d::Identity();
	away.block<3, 3>(0, 0) = Eigen::AngleAxisd(4.0 * std::numbers::pi / 180.0, Eigen::Vector3d(1, 2, 0.5).normalized()).toRotationMatrix();
	away.block<3, 1>(0, 3) = Eigen::Vector3d(4, -3, 3);
	geometry.setIsoMatrix(truth * away);
	registration->signalGeometryChanged.emitSignal();
	QTest::mouseClick(panel->initializeButton(), Qt::LeftButton);
	EXPECT_TRUE(registration->hasInitialized());
	const Eigen::Matrix4d found = geometry.isoMatrix();
	// The clicks are placed to a third of a shot pixel: the fit's error is that of noisy key points.
	EXPECT_LT(Fixture::translationError(found, truth), 1.0);
	EXPECT_LT(Fixture::rotationError(found, truth), 1.0);
	EXPECT_GT(Fixture::translationError(truth * away, truth), 4.0) << "the start was away from the truth";
	std::cout << "key points through the panel: " << Fixture::translationError(found, truth) << " mm, "
			  << Fixture::rotationError(found, truth) << " deg from the known pose\n";
	EXPECT_TRUE(panel->computeButton()->isEnabled());

	// The panel with the key-point sub-panel, after the initialisation.
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	s.setFocus(0);
	showShot(view, s, 0);
	// The layout requests climb one widget per turn of the event loop, up to the controller area.
	for (int i = 0; i < 20; ++i)
		QApplication::processEvents();
	EXPECT_TRUE(window->grab().save(QString::fromStdString(dir + "/xray-registration-keypoints.png")));

	// Closing: the shots view (the display's own) outlives the panel with nothing of it left behind, and
	// events in it reach no sub-panel or interaction.
	ImageView2D* shotsView = &view;
	ASSERT_TRUE(window->closeAlgorithm(registration));
	QApplication::processEvents();
	EXPECT_TRUE(window->controllers().empty());
	EXPECT_EQ(display.view2D(0), shotsView);
	EXPECT_TRUE(manualInteractions(*shotsView).empty());
	QTest::keyClick(shotsView, Qt::Key_Space);
	QTest::mouseClick(shotsView, Qt::LeftButton, {}, QPoint(100, 100));
	QTest::mouseDClick(shotsView, Qt::LeftButton, {}, QPoint(100, 100));
	window->selectData({volume, shots});
	QApplication::processEvents();
	EXPECT_EQ(sceneRecords(display), before) << "no drawn object left in any view";
}

namespace
{
	/// Records every report of a run and asks it to stop once the search has reported `cancelAt`
	/// evaluations; afterwards it counts the evaluations still reported and whether the fine level began.
	class CancellingProgress : public Progress
	{
	public:
		explicit CancellingProgress(int cancelAt)
			: m_cancelAt(cancelAt)
		{
		}
		void onTaskUpdated(const Task* task) override
		{
			const bool search = task->text() == "Computing 2D-3D registration...";
			if (wasCanceled())
			{
				evaluationsAfterCancel += search;
				fineLevelBegun = fineLevelBegun || task->text() == "Registering";
				return;
			}
			if (search && ++evaluationsBeforeCancel >= m_cancelAt)
				cancel();
		}
		int evaluationsBeforeCancel = 0;
		int evaluationsAfterCancel = 0;
		bool fineLevelBegun = false;

	private:
		int m_cancelAt;
	};
}

// One Cancel ends a registration over two resolution levels whatever level it is on: cancelled while the
// coarse level searches (after its third reported evaluation), the run ends as cancelled, the fine level is
// never begun and at most the evaluation under way is still reported. On the way every evaluation of the
// search was reported to the run's progress.
TEST_F(XRayPanel, OneCancelEndsEveryResolutionLevel)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	XRay2D3DRegistrationAlgorithm* registration = panel->registration();
	registration->p_numResolutionLevels = 2;
	QTest::mouseClick(panel->initializeButton(), Qt::LeftButton);
	ASSERT_TRUE(registration->hasInitialized());

	CancellingProgress progress(3);
	Progress* before = registration->progress();
	registration->setProgress(&progress);
	registration->compute();
	registration->setProgress(before);
	EXPECT_EQ(progress.evaluationsBeforeCancel, 3) << "the coarse level's search did not report its evaluations";
	EXPECT_EQ(registration->status(), Algorithm::Cancelled);
	EXPECT_FALSE(progress.fineLevelBegun) << "the fine level ran after Cancel";
	EXPECT_LE(progress.evaluationsAfterCancel, 1);
}

// "(Re-) Initialize Registration" is a background run of the window, as Compute is: the initialisation
// works off the GUI thread (its change of the initialised flag is announced there) with the window's bar
// and Cancel, and the status says it finished.
TEST_F(XRayPanel, InitializationIsABackgroundRunOfTheWindow)
{
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addShots();
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	XRay2D3DRegistrationAlgorithm* registration = panel->registration();
	ASSERT_FALSE(registration->hasInitialized());
	std::atomic<int> onGuiThread{0}, offGuiThread{0};
	auto connection = registration->p_initialized.signalValueChanged.connect(nullptr, [&]() {
		(GuiThread::isCurrent() ? onGuiThread : offGuiThread)++;
	});
	QTest::mouseClick(panel->initializeButton(), Qt::LeftButton);
	connection->disconnect();
	ASSERT_TRUE(registration->hasInitialized());
	EXPECT_GT(offGuiThread.load(), 0) << "the initialisation ran on the GUI thread";
	EXPECT_EQ(onGuiThread.load(), 0);
	EXPECT_TRUE(window->statusBar()->currentMessage().contains("Initialization of")) << window->statusBar()->currentMessage().toStdString();
	EXPECT_EQ(window->runningAlgorithm(), nullptr);
}

// The 3-D views draw the projection image of every shot of a registration's few shots, but of a scan of
// many frames only the focused frame's: a texture and a textured quad per frame on every repaint of every
// 3-D view held the window for half a minute on a 360-frame scan.
TEST_F(XRayPanel, A3DViewDrawsTheImagesOfFewShotsOnlyAndOfAScanItsFocus)
{
	for (const int frames : {3, 40})
	{
		SCOPED_TRACE(testing::Message() << frames << " frames");
		SharedImageSet* volume = addVolume();
		SharedImageSet* shots = addScan(frames, 16);
		Panel* panel = open(volume, shots);
		ASSERT_NE(panel, nullptr);
		ASSERT_TRUE(GL::hasCurrentContext());
		shots->setFocus(frames - 1);
		const std::vector<int> expected = frames == 3 ? std::vector<int>{0, 1, 2} : std::vector<int>{frames - 1};
		int drawn = 0;
		for (GUI::View* view : panel->regViewGroup()->views())
			for (GlObject* object : view->glView()->objects())
				if (auto* vis = dynamic_cast<ConeBeamGeometryVisualisation*>(object))
				{
					GlRenderTarget target;
					target.render(*view->glView(), 32, 32, Eigen::Vector4f(0, 0, 0, 1));
					EXPECT_EQ(vis->lastDraw().imageFrames, expected);
					++drawn;
				}
		EXPECT_GT(drawn, 0) << "no 3-D view of the registration shows the shots";
		window->closeAlgorithm(panel->registration());
	}
}

// Opening the registration on a scan downsamples none of its frames on the GUI thread, however many frames
// the scan has (the window stood frozen for half a minute on a long scan): the levels are built by the
// first run that needs them. A downsampled level chosen in the panel before any run is prepared by a
// background run of the window with its bar and Cancel; the levels then exist whole, the level chosen is
// the one shown, and the scan and its geometry are as before.
TEST_F(XRayPanel, OpeningDownsamplesNoFrameAndALevelIsPreparedByARunOfTheWindow)
{
	for (const int frames : {4, 12})
	{
		SCOPED_TRACE(testing::Message() << frames << " frames");
		SharedImageSet* volume = addVolume();
		SharedImageSet* shots = addScan(frames, 32);
		const Eigen::Matrix4d iso = ConeBeamMetadata::get(*shots).geometry().isoMatrix();
		const int rows = window->dataModel()->size();

		const std::uint64_t beforeOpening = ImagePyramid::levelsComputed();
		Panel* panel = open(volume, shots);
		ASSERT_NE(panel, nullptr);
		XRay2D3DRegistrationAlgorithm* registration = panel->registration();
		EXPECT_EQ(ImagePyramid::levelsComputed() - beforeOpening, 0u) << "frames were downsampled while the panel opened";
		ASSERT_EQ(registration->p_numResolutionLevels.value(), 3);
		EXPECT_FALSE(registration->resolutionLevelsBuilt());
		EXPECT_EQ(registration->ownedShotsWithGeom(1), nullptr);

		// The level chosen in the parameter panel: prepared off the GUI thread in a run of the window.
		std::atomic<int> offGuiThread{0};
		auto connection = registration->signalMasksChanged.connect(nullptr, [&]() { offGuiThread += !GuiThread::isCurrent(); });
		QStringList messages;
		const QMetaObject::Connection status =
			QObject::connect(window->statusBar(), &QStatusBar::messageChanged, [&](const QString& message) { messages << message; });
		const std::uint64_t beforeChoice = ImagePyramid::levelsComputed();
		registration->p_currentResolutionLevel = 2;
		connection->disconnect();
		QObject::disconnect(status);
		EXPECT_EQ(ImagePyramid::levelsComputed() - beforeChoice, std::uint64_t(2 * frames)) << "levels 1 and 2 of every frame, once";
		EXPECT_GT(offGuiThread.load(), 0) << "the levels were built on the GUI thread";
		EXPECT_FALSE(messages.filter(QRegularExpression("^Preparing the resolution levels of .* finished$")).isEmpty())
			<< messages.join(" | ").toStdString();
		EXPECT_EQ(window->runningAlgorithm(), nullptr);
		ASSERT_TRUE(registration->resolutionLevelsBuilt());
		for (int level : {1, 2})
		{
			ASSERT_NE(registration->ownedShotsWithGeom(level), nullptr) << level;
			EXPECT_EQ(registration->ownedShotsWithGeom(level)->size(), frames);
			EXPECT_EQ(registration->ownedShotsWithGeom(level)->get(frames - 1)->dimensions(), Eigen::Vector3i(32 >> level, 32 >> level, 1));
		}
		EXPECT_EQ(registration->p_currentResolutionLevel.value(), 2);
		EXPECT_EQ(panel->regController()->regDRR(), &registration->nestedRegAlg(2));
		EXPECT_EQ(shots->size(), frames);
		EXPECT_TRUE(ConeBeamMetadata::get(*shots).geometry().isoMatrix().isApprox(iso)) << "the scan's geometry changed";
		EXPECT_EQ(window->dataModel()->size(), rows);
		window->closeAlgorithm(registration);
	}
}

// Cancelling the preparation of the levels leaves the panel on level 0, and the chosen level goes back to
// it: the level shown and the level chosen never differ. (Cancel is clicked once the run is seen; on a
// machine so slow that the run ended first, the levels were built and level 2 is shown and chosen.)
TEST_F(XRayPanel, ACancelledPreparationLeavesTheChosenLevelTheShownOne)
{
	constexpr int frames = 24, size = 256;
	SharedImageSet* volume = addVolume();
	SharedImageSet* shots = addScan(frames, size);
	Panel* panel = open(volume, shots);
	ASSERT_NE(panel, nullptr);
	XRay2D3DRegistrationAlgorithm* registration = panel->registration();
	ASSERT_FALSE(registration->resolutionLevelsBuilt());

	bool clicked = false;
	QTimer cancel;
	cancel.setInterval(5);
	QObject::connect(&cancel, &QTimer::timeout, [&]() {
		if (!clicked && window->runningAlgorithm())
		{
			clicked = true;
			QTest::mouseClick(window->progress()->cancelButton(), Qt::LeftButton);
		}
	});
	cancel.start();
	registration->p_currentResolutionLevel = 2;
	cancel.stop();
	QCoreApplication::processEvents();
	EXPECT_EQ(window->runningAlgorithm(), nullptr);
	EXPECT_TRUE(clicked) << "the preparation ran as a window run";
	const bool built = registration->resolutionLevelsBuilt();
	RecordProperty("cancelledInTime", built ? "no" : "yes");
	const int chosen = registration->p_currentResolutionLevel.value();
	EXPECT_EQ(chosen, built ? 2 : 0) << "the chosen level is not the one shown";
	if (!built)
	{
		EXPECT_EQ(panel->regController()->regDRR(), &registration->nestedRegAlg(0));
	}
	EXPECT_EQ(shots->size(), frames);
	window->closeAlgorithm(registration);
}

namespace
{
	/// An EOS pair as it comes from a file, in the data list: two X-ray images of photon counts (values far
	/// above the 0 to 1 of a new set's window) rising from 1,000 at the left to 50,000 at the right, 96 × 64
	/// pixels of 5 mm, 480 × 320 mm, more than a 2-D view frames before it is fitted.
	SharedImageSet* addEosPair(MainWindowBase& window)
	{
		auto pair = std::make_unique<SharedImageSet>();
		constexpr int width = 96, height = 64;
		for (int frame = 0; frame < 2; ++frame)
		{
			ImageDescriptor d(PixelType::Float, width, height);
			d.setSpacing(5.0, 5.0, 1.0, true);
			std::unique_ptr<TypedImage<float>> image(TypedImage<float>::create(d));
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					image->pointer()[y * width + x] = 1000.0f + 49000.0f * float(x) / float(width - 1);
			pair->add(std::unique_ptr<MemImage>(std::move(image)));
		}
		pair->setModality(Data::XRay);
		SharedImageSet* raw = pair.get();
		window.dataModel()->add(std::move(pair), "eos");
		return raw;
	}

	/// The pictures the first view group's slice views draw now, at one size (the panel's views change the
	/// layout).
	std::vector<QImage> slicePictures(DisplayWidgetMulti& display)
	{
		std::vector<QImage> pictures;
		for (GUI::View* view : display.viewGroup(0)->views())
			if (!HostDisplay::isVolumeView(*view))
			{
				view->resize(160, 160);
				pictures.push_back(view->renderImage());
			}
		return pictures;
	}

	int differingPixels(const QImage& a, const QImage& b)
	{
		if (a.size() != b.size())
			return a.width() * a.height();
		int count = 0;
		for (int y = 0; y < a.height(); ++y)
			for (int x = 0; x < a.width(); ++x)
				count += a.pixel(x, y) != b.pixel(x, y);
		return count;
	}
}

// With the registration open on a volume and its shots the slice views of the volume draw what they drew
// for the volume alone, in the volume's window: the shots belong to the 3-D view. Drawn in a slice view a
// shot covered every section with its image in its own window (an EOS pair's photon counts under the 0 to 1
// of a new set: a white square where the phantom should be). The X-ray panel drew the fixture's shots
// under the volume, seen where the volume is half transparent (the Display dock's opacity).
TEST_F(XRayPanel, TheSliceViewsOfTheVolumeDrawTheVolumeAlone)
{
	struct Case
	{
		const char* id;
		bool eos;
		double opacity;
	};
	for (const Case c : {Case{"CT.XRay2D3DRegistration", false, 0.5}, Case{"CT.Eos2D3DRegistration", true, 1.0}})
	{
		SCOPED_TRACE(c.id);
		window = std::make_unique<MainWindowBase>();
		window->resize(1100, 800);
		window->show();
		SharedImageSet* volume = GuiTest::addSelectedPhantom(*window, 32, "phantom");
		ASSERT_NE(volume, nullptr);
		QApplication::processEvents();
		LazyInstantiatedDataComponent<DisplayOptions2d>::get(*volume).setAlpha(c.opacity);
		DisplayWidgetMulti& display = *window->display();
		const std::vector<QImage> alone = slicePictures(display);
		ASSERT_EQ(alone.size(), 3u);
		for (const QImage& picture : alone)
		{
			ASSERT_FALSE(picture.isNull());
			EXPECT_GT(GuiTest::coloursOf(picture).size(), 3u) << "the phantom's sections have structure";
		}

		SharedImageSet* shots = c.eos ? addEosPair(*window) : addShots();
		window->selectData({volume, shots});
		auto* panel = dynamic_cast<Panel*>(window->openAlgorithm(c.id));
		ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
		QApplication::processEvents();
		ASSERT_EQ(panel->regViewGroup(), display.viewGroup(0));
		EXPECT_EQ(panel->ownsShotsView(), c.eos) << "the EOS registration works on shots of its own";
		const std::vector<QImage> open = slicePictures(display);
		ASSERT_EQ(open.size(), alone.size());
		for (size_t i = 0; i < open.size(); ++i)
			EXPECT_EQ(differingPixels(open[i], alone[i]), 0) << "slice view " << i;
		ASSERT_TRUE(window->closeAlgorithm(panel->registration()));
	}
}

// The shots the EOS registration makes of a pair are drawn windowed onto their values and whole in the
// panel's own 2-D view: its picture runs from black to white across the pair's rise. The made shots had
// the 0 to 1 window of a new set (drawn white all over, in the 2-D view, the DRR view under the DRR and the
// 3-D view) and the view framed 200 mm of the 480 mm shot.
TEST_F(XRayPanel, TheShotsOfAnEosPairAreDrawnWindowedAndWhole)
{
	window->show();
	SharedImageSet* volume = GuiTest::addSelectedPhantom(*window, 32, "phantom");
	ASSERT_NE(volume, nullptr);
	SharedImageSet* pair = addEosPair(*window);
	window->selectData({volume, pair});
	auto* panel = dynamic_cast<Panel*>(window->openAlgorithm("CT.Eos2D3DRegistration"));
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	QApplication::processEvents();
	ASSERT_TRUE(panel->ownsShotsView());
	const QImage picture = panel->shotsView()->renderImage();
	ASSERT_FALSE(picture.isNull());
	std::set<int> greys;
	int dark = 0, bright = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
		{
			const int grey = qGray(picture.pixel(x, y));
			greys.insert(grey);
			dark += grey > 0 && grey < 40;
			bright += grey > 215;
		}
	EXPECT_GT(greys.size(), 50u) << "the rise of the counts shows as a ramp of greys";
	EXPECT_GT(dark, 0) << "the low end of the shot is in the picture, near black";
	EXPECT_GT(bright, 0) << "the high end too, near white";
	EXPECT_LT(bright, picture.width() * picture.height() / 4) << "not a white square";
	ASSERT_TRUE(window->closeAlgorithm(panel->registration()));
}
