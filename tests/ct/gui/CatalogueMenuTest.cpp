// The main window's menus with the CT plug-in loaded: every catalogue entry once, at its menu path, in
// catalogue order, enabled exactly when its compatibility test accepts the selected data.

#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/plugin/CatalogueTable.h"

#include "host/core/PluginManager.h"
#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace Ostrelan;
using CT::CatalogueTest::kCatalogue;

namespace
{
	const std::string kCatalogueMenuTestLibrary = std::string(OSTRELAN_BINARY_DIR) + "/lib/libOstrelanCT.so";

	/// The titles from the menu bar down to the action: "CT;Legacy;Cone-beam Geometry".
	std::string menuPathOf(QAction* action, QMenuBar* bar)
	{
		std::string path = action->text().toStdString();
		auto* menu = qobject_cast<QMenu*>(action->parent());
		while (menu)
		{
			path = menu->title().remove('&').toStdString() + ";" + path;
			QObject* parent = menu->parent();
			menu = parent == bar ? nullptr : qobject_cast<QMenu*>(parent);
		}
		return path;
	}

	/// The "CT." entries of the window's catalogue actions.
	std::vector<QAction*> ctActions(const MainWindowBase& window)
	{
		std::vector<QAction*> result;
		for (QAction* action : window.algorithmActions())
			if (action->data().toString().startsWith("CT."))
				result.push_back(action);
		return result;
	}
}

TEST(CatalogueMenu, EveryEntryOnceAtItsMenuPathInCatalogueOrder)
{
	PluginManager manager;
	const auto loaded = manager.load(kCatalogueMenuTestLibrary);
	ASSERT_TRUE(loaded.ok()) << loaded.error;
	MainWindowBase window;
	window.createAlgorithmMenus();
	const std::vector<QAction*> actions = ctActions(window);
	ASSERT_FALSE(actions.empty());

	size_t next = 0;
	std::map<std::string, int> seen;
	for (QAction* action : actions)
	{
		const std::string id = action->data().toString().toStdString();
		++seen[id];
		while (next < kCatalogue.size() && "CT." + kCatalogue[next].id != id)
		{
			ADD_FAILURE() << kCatalogue[next].id << " has no menu entry";
			++next;
		}
		ASSERT_LT(next, kCatalogue.size()) << id << " is not in the catalogue or out of order";
		// File algorithms sit under File › Import, without their leading "IO".
		std::string expected = kCatalogue[next].menuPath;
		if (expected.rfind("IO;", 0) == 0)
			expected = "File;Import;" + expected.substr(3);
		EXPECT_EQ(menuPathOf(action, window.menuBar()), expected) << id;
		++next;
	}
	for (; next < kCatalogue.size(); ++next)
		ADD_FAILURE() << kCatalogue[next].id << " has no menu entry";
	for (const auto& [id, count] : seen)
		EXPECT_EQ(count, 1) << id;

	// One "CT" menu on the bar, however many entries share it.
	int ctMenus = 0;
	for (QAction* top : window.menuBar()->actions())
		ctMenus += top->menu() && top->menu()->title() == "CT";
	EXPECT_EQ(ctMenus, 1);
	manager.unloadAll();
}

TEST(CatalogueMenu, EntriesAreEnabledExactlyWhenTheirTestAcceptsTheSelection)
{
	PluginManager manager;
	const auto loaded = manager.load(kCatalogueMenuTestLibrary);
	ASSERT_TRUE(loaded.ok()) << loaded.error;
	{
		MainWindowBase window;
		window.createAlgorithmMenus();
		std::unique_ptr<SharedImageSet> projections = CT::TestSets::makeProjections(4);
		SharedImageSet* raw = projections.get();
		window.dataModel()->add(std::move(projections), "projections");

		const auto descriptorOf = [](const std::string& id) -> const AlgorithmFactory::Descriptor* {
			for (AlgorithmFactory* f : FactoryRegistry::get().algorithmFactories())
				if (const auto* d = f->algorithmDescriptor(id))
					return d;
			return nullptr;
		};
		// What a greyed entry's tip names as the data it needs (each entry is greyed in one of the two
		// selections below).
		const std::map<std::string, std::string> needs = {
			{"CT.ConeBeamGeometry", "one cone-beam projection set"},
			{"CT.ConeBeamReconLoaderExtra", "no selection"},
			{"CT.ConeBeamGeometryAlgorithm", "one cone-beam projection set"},
			{"CT.ConeBeamCalibration", "raw intensities"},
			{"CT.ProjectionPreProcessing", "X-ray image or set of X-ray frames"},
			{"CT.ConvertToConeBeamData", "one or more image sets"},
			{"CT.CombineConeBeamData", "at least two cone-beam projection sets"},
			{"CT.CopyConeBeamGeometryAlgorithm", "two cone-beam projection sets of the same number of frames"},
			{"CT.SheppLogan", "no selection"},
			{"CT.RadonTransform", "2-D image or set of 2-D frames"},
			{"CT.ConeBeamSimulation", "one CT volume"},
			{"CT.BeamHardeningCompensation", "one cone-beam projection set"},
			{"CT.MetalArtifactReduction", "optionally with one CT volume"},
			{"CT.GeometrySelfCalibration", "one cone-beam projection set"},
			{"CT.Reconstruction", "one cone-beam projection set"},
			{"CT.AutoFocusMotionCompensationAlgorithm", "one cone-beam projection set"},
			{"CT.RingArtifactReduction", "one image set"},
			{"CT.HUCalibration", "one CT volume"},
			{"CT.CBCTPostProcessing", "one CT volume and one cone-beam projection set"},
			{"CT.Gl2D3DRegistration", "X-ray shots and one CT volume"},
			{"CT.Eos2D3DRegistration", "exactly two images"},
			{"CT.XRay2D3DRegistration", "one CT volume and one cone-beam projection set"},
			{"CT.SyntheticCTFromMesh", "one surface mesh"},
			{"CT.Mesh2D3DRegistration", "one surface mesh and one X-ray image"},
			{"CT.GridBasedDistortionCorrection", "X-ray image or set of X-ray frames"},
			{"CT.ProjectionMatrixIoAlgorithm", "one cone-beam projection set"},
		};
		std::map<std::string, int> greyed;
		// Nothing selected, then the projection set selected.
		for (const std::vector<Data*>& selection : {std::vector<Data*>{}, std::vector<Data*>{raw}})
		{
			window.selectData(selection);
			const DataList list(selection);
			int enabled = 0;
			for (QAction* action : ctActions(window))
			{
				const auto* d = descriptorOf(action->data().toString().toStdString());
				ASSERT_NE(d, nullptr);
				EXPECT_EQ(action->isEnabled(), d->test(list))
					<< d->id << " with " << selection.size() << " selected";
				enabled += action->isEnabled();
				if (action->isEnabled())
					continue;
				++greyed[d->id];
				const std::string tip = action->toolTip().toStdString();
				const auto need = needs.find(d->id);
				ASSERT_NE(need, needs.end()) << d->id << " has no row";
				EXPECT_TRUE(tip.rfind("Needs other data: it needs ", 0) == 0 && tip.find(need->second) != std::string::npos)
					<< d->id << " with " << selection.size() << " selected: " << tip;
			}
			// Some entries take a projection set, some need no data at all: neither case leaves the
			// menu all on or all off.
			EXPECT_GT(enabled, 0);
			EXPECT_LT(enabled, int(ctActions(window).size()));
		}
		for (const auto& [id, text] : needs)
			EXPECT_EQ(greyed.count(id), 1u) << id << " was never greyed";
	}
	manager.unloadAll();
}

// A reconstructed volume holds no X-ray frames: the window does not offer to convert it to cone-beam
// projections (it used to, for any volume), and the greyed entry says why.
TEST(CatalogueMenu, ConvertingToProjectionsIsNotOfferedForAVolume)
{
	PluginManager manager;
	const auto loaded = manager.load(kCatalogueMenuTestLibrary);
	ASSERT_TRUE(loaded.ok()) << loaded.error;
	{
		MainWindowBase window;
		window.createAlgorithmMenus();
		auto volume = std::make_unique<SharedImageSet>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8, 4)));
		volume->setModality(Data::CT);
		SharedImageSet* raw = volume.get();
		window.dataModel()->add(std::move(volume), "reconstruction");
		window.selectData({raw});
		QAction* convert = nullptr;
		for (QAction* action : ctActions(window))
			if (action->data().toString() == "CT.ConvertToConeBeamData")
				convert = action;
		ASSERT_NE(convert, nullptr);
		EXPECT_FALSE(convert->isEnabled());
		EXPECT_NE(convert->toolTip().toStdString().find("it holds a volume (8 x 8 x 4 voxels), not X-ray frames"), std::string::npos)
			<< convert->toolTip().toStdString();
	}
	manager.unloadAll();
}
