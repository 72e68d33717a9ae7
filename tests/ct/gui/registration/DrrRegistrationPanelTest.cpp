// The DRR registration panel in a main window (offscreen, GL on llvmpipe) on the shared registration
// fixture: the extra 2-D views with DRR, shots and weight image, the similarity in the status bar, one view
// per shot and back, Reset with a geometry editor open, the volume matrix switch, Copy DRR, the
// optimisation dialog's parameters, a DRR registration with more shots than the panel's, and closing.

#include "ct/gui/ConeBeamGeometryController.h"
#include "ct/gui/GeometryAlgorithmController.h"
#include "ct/gui/registration/Gl2D3DRegistrationController.h"
#include "ct/registration/Gl2D3DRegistration.h"

// After the plug-in headers: the fixture names the host's Utils inside the CT namespace.
#include "tests/ct/registration/RegistrationFixture.h"
#include "tests/ct/gui/PluginSuite.h"

#include "host/core/Log.h"
#include "host/lib/GlImage.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/OptimizationDialog.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/MemImage.h"
#include "host/lib/Optimizer.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/reg/SimilarityMeasure.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Fx = Ostrelan::CT::RegistrationFixture;

namespace
{
	const std::string kScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";

	std::vector<float> pixels(const SharedImageSet& set)
	{
		TypedImage<float> mem(set.gl(0)->descriptor());
		EXPECT_TRUE(set.gl(0)->download(mem));
		return std::vector<float>(mem.pointer(), mem.pointer() + mem.size());
	}

	/// The plug-in loaded once; per test a main window holding the fixture's CT volume.
	class DrrRegistrationPanel : public PluginTest::PluginSuite
	{
	protected:
		static void SetUpTestSuite()
		{
			PluginSuite::SetUpTestSuite();
			volumeTemplate = Fx::makeVolume().release();
		}
		static void TearDownTestSuite()
		{
			delete volumeTemplate;
			volumeTemplate = nullptr;
			PluginSuite::TearDownTestSuite();
		}
		void SetUp() override
		{
			ASSERT_TRUE(pluginError.empty()) << pluginError;
			window = std::make_unique<MainWindowBase>();
			window->resize(900, 800);
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
			auto v = volumeTemplate->clone();
			volume = v.get();
			window->dataModel()->add(std::move(v), "volume");
		}
		void TearDown() override { window.reset(); }

		/// Shots of the fixture (at the true pose) in the data model, and the panel opened on them.
		Gl2D3DRegistrationController* open(int count)
		{
			auto s = Fx::makeShots(count, 90.0);
			shots = s.get();
			window->dataModel()->add(std::move(s), "shots");
			window->selectData({shots, volume});
			auto* panel = dynamic_cast<Gl2D3DRegistrationController*>(window->openAlgorithm("CT.Gl2D3DRegistration"));
			EXPECT_NE(panel, nullptr) << window->lastError().toStdString();
			if (panel)
				reg = dynamic_cast<Gl2D3DRegistration*>(panel->algorithm());
			return panel;
		}

		static bool shows(const ImageView2D* view, const Data* data) { return view && view->showsData(data); }

		static SharedImageSet* volumeTemplate;
		std::unique_ptr<MainWindowBase> window;
		SharedImageSet* volume = nullptr;
		SharedImageSet* shots = nullptr;
		Gl2D3DRegistration* reg = nullptr;
	};
	SharedImageSet* DrrRegistrationPanel::volumeTemplate = nullptr;
}

// A registration whose shots are in the data model opens with one extra 2-D view showing the DRR of the
// focused shot, the shots and the weight image; the shots are selected; the status bar shows the focused
// shot's similarity at full precision; the weight refresh ticks "Show weights".
TEST_F(DrrRegistrationPanel, OpensOneViewWithDrrShotsAndWeightAndTheSimilarity)
{
	auto* panel = open(2);
	ASSERT_NE(panel, nullptr);
	ASSERT_NE(reg, nullptr);
	ASSERT_EQ(panel->views().size(), 1u);
	ImageView2D* view = panel->view();
	ASSERT_NE(view, nullptr);
	EXPECT_EQ(window->display()->extraViews(), std::vector<QWidget*>{view});
	const std::vector<Data*> selected = window->selectedData();
	EXPECT_NE(std::find(selected.begin(), selected.end(), shots), selected.end());

	SharedImageSet* drr = reg->drr(-1);
	ASSERT_NE(drr, nullptr);
	EXPECT_EQ(drr->name(), "DRR");
	EXPECT_TRUE(shows(view, drr));
	EXPECT_TRUE(shows(view, shots));
	// The DRR is the volume's picture, not a blank: it varies over the detector.
	const std::vector<float> values = pixels(*drr);
	const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
	EXPECT_GT(*hi - *lo, 0.1f);

	// No weights yet: the box is off, no weight set.
	EXPECT_FALSE(panel->showWeightsBox()->isChecked());
	EXPECT_EQ(panel->weightImage(0), nullptr);

	// A weight image given to the registration: one weight set, shown, and the box says so.
	ImageDescriptor d(PixelType::Float, Fx::kDetector, Fx::kDetector);
	d.setSpacing(Fx::kPixel, Fx::kPixel, 1.0, true);
	std::unique_ptr<TypedImage<float>> ones(TypedImage<float>::create(d));
	std::fill(ones->pointer(), ones->pointer() + ones->size(), 1.0f);
	auto weight = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(ones)));
	reg->setWeightImages({weight.get()});
	ASSERT_NE(panel->weightImage(0), nullptr);
	EXPECT_EQ(panel->weightImage(0)->name(), "Weight");
	EXPECT_EQ(panel->weightImage(0)->get(0), weight.get());
	EXPECT_EQ(panel->weightImage(-1), nullptr);
	EXPECT_EQ(panel->weightImage(1), nullptr);
	EXPECT_TRUE(panel->showWeightsBox()->isChecked());
	EXPECT_FALSE(panel->showSimilarityBox()->isChecked());
	EXPECT_TRUE(shows(view, panel->weightImage(0)));

	// Unticking hides the weight set; ticking shows it again.
	panel->showWeightsBox()->click();
	EXPECT_FALSE(shows(view, panel->weightImage(0)));
	panel->showWeightsBox()->click();
	EXPECT_TRUE(shows(view, panel->weightImage(0)));

	// The similarity of the focused shot alone, printed at full precision. The shots are at the true pose,
	// so the DRR matches them well.
	shots->setFocus(1);
	const Selection all = shots->selection();
	Selection focusOnly;
	focusOnly.setSingle(1);
	shots->setSelection(focusOnly);
	const double similarity = reg->evaluate();
	shots->setSelection(all);
	EXPECT_GT(similarity, 0.9);
	// The line says which measure compares which images, not a bare figure.
	const QString expected = QString("Similarity (normalised cross-correlation) of shot 2 of 2 and its DRR: %1").arg(similarity, 0, 'g', -1);
	EXPECT_EQ(window->statusBar()->currentMessage(), expected);
	EXPECT_EQ(shots->selection(), all) << "the refresh puts the selection back";

	// The picture: a radial weight over the DRR over the shot.
	{
		auto* w = static_cast<TypedImage<float>*>(weight->mem());
		for (int y = 0; y < Fx::kDetector; ++y)
			for (int x = 0; x < Fx::kDetector; ++x)
				w->pointer()[size_t(y * Fx::kDetector + x)] =
					float(std::hypot(x - Fx::kDetector / 2.0, y - Fx::kDetector / 2.0) / Fx::kDetector);
		weight->setDirtyMem();
		reg->setWeightImages({weight.get()});
		view->setMinimumSize(300, 300);
		QTest::qWait(50);
		view->requestUpdate();
		QTest::qWait(100);
		std::filesystem::create_directories(kScreens);
		EXPECT_TRUE(view->grab().toImage().save(QString::fromStdString(kScreens + "/drr-registration-view.png")));
	}

	// Removing the weights removes the set and unticks the box.
	reg->setWeightImages({});
	EXPECT_EQ(panel->weightImage(0), nullptr);
	EXPECT_FALSE(panel->showWeightsBox()->isChecked());

	// The picture: with the geometry 20 mm off, the half-transparent DRR lies beside the shot's shadows.
	// The view follows a new rendering of the DRR (drawn on the GPU into the same image).
	view->requestUpdate();
	QTest::qWait(100);
	const QImage atTruth = view->grab().toImage();
	ConeBeamMetadata::get(*shots).geometry().m_pars[10] += 20.0;
	panel->selectionChanged();
	view->requestUpdate();
	QTest::qWait(100);
	const QImage moved = view->grab().toImage();
	EXPECT_NE(moved, atTruth);
	EXPECT_TRUE(moved.save(QString::fromStdString(kScreens + "/drr-over-shot.png")));

}

// One view per shot, flipped like the display's first 2-D view, each with that shot's DRR and shot; and
// back to one view.
TEST_F(DrrRegistrationPanel, MultipleDrrViewsFollowTheFirstViewsFlip)
{
	window->display()->view2D(0)->setFlip(true, false);
	auto* panel = open(5);
	ASSERT_NE(panel, nullptr);
	panel->setMultipleDRRs(true);
	EXPECT_TRUE(panel->multipleDRRs());
	EXPECT_TRUE(reg->p_multipleDRRs.value());
	const std::vector<ImageView2D*> views = panel->views();
	ASSERT_EQ(views.size(), 5u);
	EXPECT_EQ(window->display()->extraViews().size(), 5u);
	for (int i = 0; i < 5; ++i)
	{
		SCOPED_TRACE(i);
		EXPECT_EQ(views[size_t(i)]->flip(), std::make_pair(true, false));
		ASSERT_NE(reg->drr(i), nullptr);
		EXPECT_TRUE(shows(views[size_t(i)], reg->drr(i)));
		ASSERT_NE(panel->shotSet(i), nullptr);
		EXPECT_EQ(panel->shotSet(i)->get(0), shots->get(i));
		EXPECT_EQ(panel->shotSet(i)->name(), "Projection");
		EXPECT_TRUE(shows(views[size_t(i)], panel->shotSet(i)));
	}
	// The same call again changes nothing.
	panel->setMultipleDRRs(true);
	EXPECT_EQ(panel->views(), views);

	panel->setMultipleDRRs(false);
	EXPECT_FALSE(reg->p_multipleDRRs.value());
	ASSERT_EQ(panel->views().size(), 1u);
	EXPECT_EQ(panel->view(), views.front());
	EXPECT_EQ(window->display()->extraViews().size(), 1u);
	EXPECT_TRUE(shows(panel->view(), reg->drr(-1)));
}

// "Reset" puts back the geometry the registration started from, renders the DRR again and refreshes the
// open geometry editor.
TEST_F(DrrRegistrationPanel, ResetRestoresTheStartGeometryAndRefreshesDrrAndEditor)
{
	auto s = Fx::makeShots(2, 90.0);
	shots = s.get();
	window->dataModel()->add(std::move(s), "shots");
	window->selectData({shots});
	auto* editor = dynamic_cast<ConeBeamGeometryController*>(window->openAlgorithm("CT.ConeBeamGeometry"));
	ASSERT_NE(editor, nullptr) << window->lastError().toStdString();
	window->selectData({shots, volume});
	auto* panel = dynamic_cast<Gl2D3DRegistrationController*>(window->openAlgorithm("CT.Gl2D3DRegistration"));
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	reg = dynamic_cast<Gl2D3DRegistration*>(panel->algorithm());
	auto* sdd = editor->findChild<QDoubleSpinBox*>("doubleSpinBoxGeomSD");
	ASSERT_NE(sdd, nullptr);

	ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
	const auto start = g.m_pars;
	const std::vector<float> before = pixels(*reg->drr(-1));
	g.m_pars[ConeBeamGeometry::SourceDetDistance] = 1040.0;
	g.m_pars[9] += 6.0;
	editor->updateGUI();
	panel->selectionChanged();
	EXPECT_DOUBLE_EQ(sdd->value(), 1040.0);
	EXPECT_NE(pixels(*reg->drr(-1)), before);

	QSignalSpy changed(panel, &Gl2D3DRegistrationController::geometryChanged);
	QTest::mouseClick(panel->resetButton(), Qt::LeftButton);
	EXPECT_EQ(changed.count(), 1);
	EXPECT_EQ(g.m_pars, start);
	EXPECT_EQ(pixels(*reg->drr(-1)), before);
	EXPECT_DOUBLE_EQ(sdd->value(), 1000.0);
}

// With "useVolumeMatrix" off, moving the volume leaves the views alone; with it on, the views refresh.
TEST_F(DrrRegistrationPanel, MovingTheVolumeRefreshesOnlyWithTheVolumeMatrix)
{
	auto* panel = open(2);
	ASSERT_NE(panel, nullptr);
	Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
	moved(0, 3) = 10.0;
	reg->p_useVolumeMatrix = false;
	window->statusBar()->showMessage("marker");
	volume->setMatrixToWorld(moved);
	volume->signalTransformationChanged.emitSignal(volume);
	EXPECT_EQ(window->statusBar()->currentMessage(), "marker");

	reg->p_useVolumeMatrix = true;
	window->statusBar()->showMessage("marker");
	moved(0, 3) = 20.0;
	volume->setMatrixToWorld(moved);
	volume->signalTransformationChanged.emitSignal(volume);
	EXPECT_TRUE(window->statusBar()->currentMessage().startsWith("Similarity ")) << window->statusBar()->currentMessage().toStdString();
}

// The status bar's similarity names its measure and the images it compares, for each measure and for one
// view (the focused shot) or one view per shot (the mean over the selected shots); the figure is the one
// the registration computes for them.
TEST_F(DrrRegistrationPanel, TheSimilarityInTheStatusBarSaysOfWhat)
{
	auto* panel = open(3);
	ASSERT_NE(panel, nullptr);
	struct Case
	{
		int mode;
		bool perShot;
		const char* words;
	};
	for (const Case& c : {Case{2, false, "Similarity (normalised cross-correlation) of shot 2 of 3 and its DRR: "},
			 Case{3, false, "Similarity (local normalised cross-correlation) of shot 2 of 3 and its DRR: "},
			 Case{2, true, "Similarity (normalised cross-correlation) of the mean over 2 of the 3 shots, each with its DRR: "}})
	{
		SCOPED_TRACE(c.words);
		const Selection two(std::vector<int>{0, 1});
		shots->setSelection(two);
		shots->setFocus(1);
		ASSERT_TRUE(reg->similarityMeasure().setMode(c.mode));
		reg->similarityMeasureChanged();
		panel->setMultipleDRRs(c.perShot);
		panel->selectionChanged();
		const QString line = window->statusBar()->currentMessage();
		ASSERT_TRUE(line.startsWith(c.words)) << line.toStdString();
		double expected = 0.0;
		if (c.perShot)
			expected = reg->evaluate();
		else
		{
			Selection focusOnly;
			focusOnly.setSingle(1);
			shots->setSelection(focusOnly);
			expected = reg->evaluate();
			shots->setSelection(two);
		}
		EXPECT_EQ(line.mid(int(std::strlen(c.words))), QString("%1").arg(expected, 0, 'g', -1)) << line.toStdString();
	}
	panel->setMultipleDRRs(false);
}

// "Copy DRR" adds a copy of the focused shot's DRR to the data model.
TEST_F(DrrRegistrationPanel, CopyDrrAddsACopyToTheDataModel)
{
	auto* panel = open(2);
	ASSERT_NE(panel, nullptr);
	const int before = window->dataModel()->size();
	QTest::mouseClick(panel->copyDrrButton(), Qt::LeftButton);
	ASSERT_EQ(window->dataModel()->size(), before + 1);
	auto* copy = dynamic_cast<SharedImageSet*>(window->dataModel()->dataAt(before));
	ASSERT_NE(copy, nullptr);
	EXPECT_NE(copy, reg->drr(-1));
	EXPECT_EQ(pixels(*copy), pixels(*reg->drr(-1)));
}

// The dialog holds the parameters of the geometry mode: the 17 legacy parameters in Global, the six rigid
// ones in Detector and Iso. Changing the mode back and forth replaces them instead of adding them again.
TEST_F(DrrRegistrationPanel, TheDialogFollowsTheParameterModeWithoutDuplicates)
{
	auto* panel = open(2);
	ASSERT_NE(panel, nullptr);
	OptimizationDialog* dialog = panel->optimizationDialog();
	ASSERT_NE(dialog, nullptr);
	EXPECT_FALSE(dialog->isVisible());
	EXPECT_FALSE(dialog->alwaysUpdateGUI());
	EXPECT_EQ(dialog->parameterNames(), (std::vector<std::string>{"tx", "ty", "tz", "rx", "ry", "rz"}));
	ASSERT_NE(dialog->optimizer(), nullptr);
	EXPECT_EQ(dialog->optimizer()->dimension(), 6);

	for (int round = 0; round < 2; ++round)
	{
		reg->p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
		const std::vector<std::string> names = dialog->parameterNames();
		ASSERT_EQ(names.size(), 17u);
		for (int i = 0; i < 17; ++i)
			EXPECT_EQ(names[size_t(i)], ConeBeamGeometry::parName(i));
		EXPECT_EQ(dialog->optimizer()->dimension(), 17);
		reg->p_parameterMode = Gl2D3DRegistration::ParameterMode::Iso;
		EXPECT_EQ(dialog->parameterNames().size(), 6u);
	}
}

// Compute runs the optimised registration with the dialog's optimiser (its unticked parameters stay where
// they are) and announces the geometry change.
TEST_F(DrrRegistrationPanel, ComputeRunsWithTheDialogsOptimiser)
{
	auto* panel = open(2);
	ASSERT_NE(panel, nullptr);
	reg->p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
	OptimizationDialog* dialog = panel->optimizationDialog();
	for (int i = 0; i < 17; ++i)
		dialog->addParameter(QString::fromUtf8(ConeBeamGeometry::parName(i)), false, i == 9);
	ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
	g.m_pars[9] += 4.0;
	const auto start = g.m_pars;
	dialog->optimizer()->setMaxEvaluations(30);
	QSignalSpy changed(panel, &Gl2D3DRegistrationController::geometryChanged);
	panel->onCompute();
	EXPECT_EQ(changed.count(), 1);
	EXPECT_EQ(reg->optimizer(), dialog->optimizer());
	EXPECT_EQ(reg->optimizer()->selection()[9], true);
	EXPECT_EQ(reg->optimizer()->selection()[10], false);
	for (int i = 0; i < 17; ++i)
		EXPECT_TRUE(i == 9 || g.m_pars[size_t(i)] == start[size_t(i)]) << i;
	EXPECT_LT(std::abs(g.m_pars[9] - Fx::kTruth[0]), 2.0) << "moved towards the truth from 4 mm off";
}

// A DRR registration with more shots than the panel's registration: only the panel's shots are used, with
// a warning; views, shot sets and similarity stay within the sets (the sanitiser watches the reads).
TEST_F(DrrRegistrationPanel, ADrrRegistrationWithMoreShotsUsesOnlyTheShotsThatExist)
{
	auto* panel = open(2);
	ASSERT_NE(panel, nullptr);
	auto more = Fx::makeShots(4, 90.0);
	Gl2D3DRegistration other(more.get(), volume);
	std::vector<std::string> warnings;
	const int sink = Log::addSink([&](const Log::Record& r) {
		if (r.level == 3)
			warnings.push_back(r.text);
	});
	panel->setRegDRR(other);
	panel->setMultipleDRRs(true);
	Log::removeSink(sink);
	EXPECT_EQ(panel->regDRR(), &other);
	EXPECT_EQ(panel->views().size(), 2u);
	EXPECT_EQ(panel->shotSet(1)->get(0), more->get(1));
	EXPECT_EQ(panel->shotSet(2), nullptr);
	EXPECT_NE(std::find_if(warnings.begin(), warnings.end(), [](const std::string& w) { return w.find("4 shots") != std::string::npos; }),
			  warnings.end());
	panel->setMultipleDRRs(false);
	panel->setRegDRR(*reg);
	EXPECT_EQ(panel->regDRR(), reg);
}

// Closing the panel takes its views away and leaves the shots in the data model.
TEST_F(DrrRegistrationPanel, ClosingLeavesNoViewBehind)
{
	auto* panel = open(3);
	ASSERT_NE(panel, nullptr);
	panel->setMultipleDRRs(true);
	EXPECT_EQ(window->display()->extraViews().size(), 3u);
	const size_t allViews = window->display()->allViews().size();
	EXPECT_TRUE(window->closeAlgorithm(reg));
	EXPECT_TRUE(window->display()->extraViews().empty());
	EXPECT_EQ(window->display()->allViews().size(), allViews - 3);
	EXPECT_TRUE(window->dataModel()->contains(shots));
	EXPECT_TRUE(window->controllers().empty());
}

// "Show similarity" with a local measure: the view shows the registration's similarity map alone; a
// registration that keeps one DRR per shot still shows it, with a warning; unticking brings the DRR back.
TEST_F(DrrRegistrationPanel, ShowSimilarityShowsTheLocalMapAlone)
{
	auto* panel = open(2);
	ASSERT_NE(panel, nullptr);
	ASSERT_TRUE(reg->similarityMeasure().setMode(3));
	reg->similarityMeasureChanged();
	panel->showSimilarityBox()->click();
	ASSERT_TRUE(panel->showSimilarityBox()->isChecked());
	SharedImageSet* map = reg->similarityImage();
	ASSERT_NE(map, nullptr);
	ASSERT_FALSE(map->empty());
	EXPECT_EQ(panel->view()->visibleData(), std::vector<Data*>{map});

	std::vector<std::string> warnings;
	const int sink = Log::addSink([&](const Log::Record& r) {
		if (r.level == 3 && r.category == "CT.Gl2D3DRegistration.Controller")
			warnings.push_back(r.text);
	});
	reg->p_multipleDRRs = true;
	Log::removeSink(sink);
	EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Similarity images per view not yet supported"), warnings.end());
	EXPECT_TRUE(shows(panel->view(), reg->similarityImage()));
	reg->p_multipleDRRs = false;

	panel->showSimilarityBox()->click();
	EXPECT_EQ(reg->similarityImage(), nullptr);
	EXPECT_TRUE(shows(panel->view(), reg->drr(-1)));
	EXPECT_TRUE(shows(panel->view(), shots));
}

// With modern geometry and an open "Geometry" panel, a compute through the panel lets that panel refresh
// once, not at every step.
TEST_F(DrrRegistrationPanel, ComputeWithALinkedGeometryPanelRefreshesItOnce)
{
	auto s = Fx::makeShots(2, 90.0);
	shots = s.get();
	ConeBeamMetadata::get(*shots).enableModernGeometry();
	window->dataModel()->add(std::move(s), "shots");
	window->selectData({shots});
	AlgorithmController* geometryPanel = window->openAlgorithm("CT.ConeBeamGeometryAlgorithm");
	ASSERT_NE(geometryPanel, nullptr) << window->lastError().toStdString();
	window->selectData({shots, volume});
	auto* panel = dynamic_cast<Gl2D3DRegistrationController*>(window->openAlgorithm("CT.Gl2D3DRegistration"));
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	ASSERT_NE(panel->linkedGeometryController(), nullptr);
	EXPECT_EQ(static_cast<AlgorithmController*>(panel->linkedGeometryController()), geometryPanel);
	int refreshes = 0;
	SignalReceiver receiver;
	geometryPanel->algorithm()->signalParametersChanged.connect(&receiver, [&] { ++refreshes; });
	panel->onCompute();
	EXPECT_EQ(refreshes, 1);
}

// The shots' display options reach the panel's shot sets, and their masking mode the DRRs; "Show weights"
// without a weight set warns once per view and changes nothing.
TEST_F(DrrRegistrationPanel, DisplayOptionsFollowTheShotsAndMissingWeightsWarn)
{
	auto* panel = open(2);
	ASSERT_NE(panel, nullptr);
	panel->setMultipleDRRs(true);
	DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*shots);
	options.setWindow(0.25);
	options.setMaskingMode(1);
	for (int i = 0; i < 2; ++i)
	{
		SCOPED_TRACE(i);
		const DisplayOptions2d* copied = LazyInstantiatedDataComponent<DisplayOptions2d>::find(*panel->shotSet(i));
		ASSERT_NE(copied, nullptr);
		EXPECT_EQ(*copied, options);
		const DisplayOptions2d* drr = LazyInstantiatedDataComponent<DisplayOptions2d>::find(*reg->drr(i));
		ASSERT_NE(drr, nullptr);
		EXPECT_EQ(drr->maskingMode(), 1);
		EXPECT_NE(drr->window(), 0.25) << "only the masking mode reaches the DRR";
	}

	std::vector<std::string> warnings;
	const int sink = Log::addSink([&](const Log::Record& r) {
		if (r.level == 3 && r.category == "CT.Gl2D3DRegistration.Controller")
			warnings.push_back(r.text);
	});
	const std::vector<Data*> before = panel->view()->visibleData();
	panel->showWeights(true);
	Log::removeSink(sink);
	EXPECT_EQ(warnings, (std::vector<std::string>{"Empty weight image.", "Empty weight image."}));
	EXPECT_EQ(panel->view()->visibleData(), before);
}
