// Panels and what they put in the display are told apart by their names: the cost plot carries its panel's
// name as its title, also when it joins the display after the panel opened, and the reconstruction
// sub-panel of a second decorator panel carries that panel's number.

#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"

#include "ct/gui/AlgorithmReconstructionDecoratorController.h"
#include "ct/gui/ReconstructionAlgorithmController.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"
#include "host/lib/SharedImageSet.h"

#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	class PanelNames : public testing::Test
	{
	protected:
		void SetUp() override
		{
			PluginTest::ensurePlugin();
			window = std::make_unique<MainWindowBase>();
			window->resize(900, 700);
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
			ScanFixture::CircularScan scan;
			scan.frames = 6;
			scan.width = scan.height = 16;
			auto set = scan.makeProjections(PixelType::Float, false, [](int, size_t) { return 0.0; });
			SharedImageSet* raw = set.get();
			window->dataModel()->add(std::move(set), "scan");
			window->selectData({raw});
		}
		void TearDown() override { window.reset(); }

		std::unique_ptr<MainWindowBase> window;
	};
}

// Two reconstruction panels whose solver is switched to an iterative one after they opened: each cost plot
// shows in the display titled with its own panel's name.
TEST_F(PanelNames, ACostPlotShownLaterIsTitledWithItsPanelsName)
{
	for (int k = 0; k < 2; ++k)
	{
		auto* panel = dynamic_cast<ReconstructionAlgorithmController*>(window->openAlgorithm("CT.Reconstruction"));
		ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
		panel->reconstructionAlgorithm()->p_solver = std::string("SART");
		QTest::qWait(50);
		ASSERT_NE(panel->costPlot(), nullptr);
		ASSERT_TRUE(panel->costPlot()->isVisible());
		EXPECT_EQ(panel->costPlot()->view()->title(), panel->title());
	}
	EXPECT_EQ(window->display()->plotWidgets().size(), 2u);
}

// The second of two decorator panels is numbered, and so is its reconstruction sub-panel.
TEST_F(PanelNames, TheSubPanelOfASecondPanelIsNumberedLikeIt)
{
	auto* first = dynamic_cast<AlgorithmReconstructionDecoratorController*>(window->openAlgorithm("CT.BeamHardeningCompensation"));
	ASSERT_NE(first, nullptr) << window->lastError().toStdString();
	auto* second = dynamic_cast<AlgorithmReconstructionDecoratorController*>(window->openAlgorithm("CT.BeamHardeningCompensation"));
	ASSERT_NE(second, nullptr) << window->lastError().toStdString();
	ASSERT_NE(first->reconstructionPanel(), nullptr);
	ASSERT_NE(second->reconstructionPanel(), nullptr);
	EXPECT_EQ(second->title(), first->title() + " 2");
	EXPECT_EQ(first->reconstructionPanel()->title(), first->title() + " - Reconstruction");
	EXPECT_EQ(second->reconstructionPanel()->title(), second->title() + " - Reconstruction");
}
