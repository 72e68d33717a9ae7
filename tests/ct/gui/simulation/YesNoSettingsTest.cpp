// Yes/no settings (the modern geometry editor's, those in nested blocks) are offered as check boxes, not as
// 0/1 number boxes: in what describe prints, in the panel's widgets, and a click on one is what the geometry
// then holds.

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/gui/simulation/PanelTestSupport.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryAlgorithm.h"
#include "ct/gui/GeometryAlgorithmController.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

TEST(YesNoSettings, GeometryEditorSwitchesAreCheckBoxes)
{
	PluginTest::ensurePlugin();
	std::unique_ptr<SharedImageSet> set = PanelTest::legacySet(6);
	GeometryAlgorithm algorithm(*set);
	ASSERT_EQ(algorithm.runAction("switchToModernGeometry"), Algorithm::Success);
	Properties configuration;
	algorithm.configuration(&configuration);
	// Where each switch sits in the tree ("block/key"), as describe names it.
	std::vector<std::string> found;
	for (const ParameterDescription& d : describeParameters(configuration))
		for (const char* name : {"generatorUsesSelection", "keepSourceFixedRelativeToDetector", "useIsoCenterParameters"})
			if (d.key == name || d.key.ends_with(std::string("/") + name))
			{
				EXPECT_EQ(d.type, "yes/no") << d.key;
				found.push_back(d.key);
			}
	for (const char* name : {"generatorUsesSelection", "keepSourceFixedRelativeToDetector", "useIsoCenterParameters"})
		EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& k) { return k.ends_with(name); })) << name;

	GeometryAlgorithmController panel(&algorithm);
	panel.init();
	for (const std::string& key : found)
	{
		if (!panel.editorOf(key))
			continue; // hidden in the panel for this generator
		EXPECT_NE(qobject_cast<QCheckBox*>(panel.editorOf(key)), nullptr) << key << " is not a check box";
	}
	auto* uses = qobject_cast<QCheckBox*>(panel.editorOf("generatorUsesSelection"));
	ASSERT_NE(uses, nullptr);
	ASSERT_TRUE(uses->isChecked());
	uses->click();
	QCoreApplication::processEvents();
	EXPECT_FALSE(ConeBeamMetadata::get(*set).p_generatorUsesSelection.value());
}

// The projection pre-processing block inside Convert to Cone-beam Projections (it joins the panel after the
// first run) offers its switches as check boxes too.
TEST(YesNoSettings, ConvertsPreProcessingSwitchesAreCheckBoxes)
{
	PluginTest::ensurePlugin();
	MainWindowBase window;
	window.createAlgorithmMenus();
	auto set = PanelTest::plainShots(40);
	SharedImageSet* frames = set.get();
	window.dataModel()->add(std::move(set), "shots");
	window.selectData({frames});
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.openAlgorithm("CT.ConvertToConeBeamData"));
	ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
	ASSERT_NE(panel->computeButton(), nullptr);
	panel->onCompute();
	QCoreApplication::processEvents();
	QCoreApplication::processEvents();
	int boxes = 0;
	for (const char* key : {"performLogConversion", "performGainCorrection", "normalize", "forceCPU", "loadDownsample"})
	{
		QWidget* editor = panel->editorOf(std::string("ReconLoader/") + key);
		if (!editor)
			continue;
		EXPECT_NE(qobject_cast<QCheckBox*>(editor), nullptr) << key << " is not a check box";
		++boxes;
	}
	EXPECT_GE(boxes, 3) << "the pre-processing block is in the panel after a run";
}

// A step that carries a whole reconstruction (beam hardening compensation) describes the nested solver's and
// data term's switches as yes/no, as the reconstruction's own panel does at its top level; where the panel
// shows one, it is a check box.
TEST(YesNoSettings, NestedBlocksSwitchesAreYesNo)
{
	PluginTest::ensurePlugin();
	MainWindowBase window;
	window.createAlgorithmMenus();
	std::unique_ptr<SharedImageSet> set = PanelTest::legacySet(4);
	SharedImageSet* projections = set.get();
	window.dataModel()->add(std::move(set), "projections");
	window.selectData({projections});
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.openAlgorithm("CT.BeamHardeningCompensation"));
	ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
	Properties configuration;
	panel->algorithm()->configuration(&configuration);
	const std::vector<ParameterDescription> all = describeParameters(configuration);
	for (const char* key : {"reconAlgorithm/forcePositivity", "reconAlgorithm/OptimizationProblem/DataTerm/interpolateInputApply",
							"reconAlgorithm/OptimizationProblem/DataTerm/useMaskInputApply"})
	{
		const auto d = std::find_if(all.begin(), all.end(), [&](const ParameterDescription& p) { return p.key == key; });
		ASSERT_NE(d, all.end()) << key;
		EXPECT_EQ(d->type, "yes/no") << key;
		if (QWidget* editor = panel->editorOf(key))
		{
			EXPECT_NE(qobject_cast<QCheckBox*>(editor), nullptr) << key << " is not a check box";
		}
	}
}
