// Cone-beam Simulation's Compute on a small phantom in the main window: its projections join the Data list
// selected, as every run's result does, so that the views and the Display dock are about them; a second
// run selects its own.

#include "ct/gui/ConeBeamSimulationController.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "ct/simulation/SheppLogan.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/gui/PhantomInWindow.h"

#include "host/gui/DataModel.h"
#include "host/gui/DisplayOptionsDock.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::CT;

TEST(SimulationResult, EachRunSelectsItsProjections)
{
	PluginTest::ensurePlugin();
	MainWindowBase window;
	window.resize(900, 700);
	SharedImageSet* volume = GuiTest::addSelectedPhantom(window, 16, "phantom");
	ASSERT_NE(volume, nullptr);
	auto* panel = dynamic_cast<ConeBeamSimulationController*>(window.openAlgorithm("CT.ConeBeamSimulation"));
	ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	panel->findChild<QSpinBox*>("spinBoxWidth")->setValue(16);
	panel->findChild<QSpinBox*>("spinBoxHeight")->setValue(16);
	panel->findChild<QSpinBox*>("spinBoxFrames")->setValue(6);
	auto* compute = panel->findChild<QPushButton*>("pushButtonCompute");
	ASSERT_NE(compute, nullptr);

	for (int run = 1; run <= 2; ++run)
	{
		SCOPED_TRACE(run);
		QTest::mouseClick(compute, Qt::LeftButton);
		ASSERT_EQ(panel->simulation()->status(), 0);
		ASSERT_EQ(window.dataModel()->size(), 1 + run);
		auto* projections = dynamic_cast<SharedImageSet*>(window.dataModel()->dataAt(run));
		ASSERT_NE(projections, nullptr);
		EXPECT_EQ(projections->size(), 6);
		EXPECT_EQ(window.selectedData(), std::vector<Data*>{projections}) << "the new projections are not selected";
		EXPECT_TRUE(window.display()->view2D(0)->showsData(projections));
		EXPECT_EQ(window.displayOptions()->data(), projections);
	}
}
