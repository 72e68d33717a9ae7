/*
 * Checks the algorithm that edits cone-beam geometry through named actions. The tests build small
 * projection sets, construct the algorithm on them, run actions by id, and inspect return codes,
 * log messages and the ConeBeamMetadata that belongs to the set. That metadata is the shared
 * state: actions change it, and generator keys, selection and recomputation count are read back
 * from it. Legacy geometry has to be switched to the modern kind before a generator can be
 * installed. The last test covers saving and restoring, where only the stored geometry of the
 * focus frame is written.
 */
#include "ConeBeamTestSets.h"

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/GeometryAlgorithm.h"
#include "ct/data/SnapshotGenerator.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	// Keeps the order of the action list, so comparing the result with a vector checks the order
	// as well as the ids.
	std::vector<std::string> actionIds(const Algorithm& algorithm)
	{
		std::vector<std::string> ids;
		for (const auto& a : algorithm.actions())
			ids.push_back(a.id);
		return ids;
	}

	// Searches depth first and stops at the first match, so a block counts as present at whatever
	// level it sits. The root's own name is not compared.
	bool hasBlock(const Properties& p, const std::string& name)
	{
		for (const Properties* block : p.subPropertiesAll())
			if (block->name() == name || hasBlock(*block, name))
				return true;
		return false;
	}
}

TEST(GeometryAlgorithm, CatalogueEntryAndCompatibility)
{
	EXPECT_STREQ(GeometryAlgorithm::kId, "ConeBeamGeometryAlgorithm");
	EXPECT_STREQ(GeometryAlgorithm::kMenuPath, "CT;Geometry");
	auto set = TestSets::makeProjections(3);
	auto other = TestSets::makeProjections(2);
	// A null second argument only asks whether the list fits. Neither an empty list nor two sets
	// are accepted; exactly one set is used for the positive case.
	EXPECT_FALSE(GeometryAlgorithm::createCompatible(DataList(), nullptr));
	EXPECT_FALSE(GeometryAlgorithm::createCompatible(DataList({set.get(), other.get()}), nullptr));
	Algorithm* created = nullptr;
	EXPECT_TRUE(GeometryAlgorithm::createCompatible(DataList({set.get()}), &created));
	ASSERT_NE(created, nullptr);
	// Comparing addresses shows that the algorithm works on the caller's set and not on a copy.
	// The created object belongs to the caller, hence the delete below.
	const SharedImageSet& image = static_cast<GeometryAlgorithm*>(created)->image();
	EXPECT_EQ(&image, set.get());
	delete created;

	// An X-ray set without cone-beam metadata has nothing to edit.
	SharedImageSet plain;
	plain.add(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4)));
	plain.add(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4)));
	plain.setModality(Data::XRay);
	EXPECT_FALSE(GeometryAlgorithm::createCompatible(DataList({&plain}), nullptr));
}

TEST(GeometryAlgorithm, LegacyDataOffersTheSwitchAndRefusesTheRest)
{
	auto set = TestSets::makeProjections(3);
	ConeBeamMetadata::get(*set).geometry() = TestSets::legacyGeometry(8.0, 6.0, true);
	GeometryAlgorithm algorithm(*set);
	EXPECT_EQ(actionIds(algorithm), (std::vector<std::string>{"switchToModernGeometry", "installGenerator", "applyGenerator",
															   "resetPersistentIndexAndRange", "removeSelectedGenerator",
															   "clearGenerators"}));
	EXPECT_EQ(algorithm.p_plotGeometry.attribute("read-only"), "true");
	EXPECT_EQ(algorithm.p_loadMatrices.attribute("hidden"), "true");
	EXPECT_NE(algorithm.p_generatorId.attribute("values").find("SnapshotGenerator"), std::string::npos);
	// The last five characters are exactly the length of ",none", so this pins "none" as the final
	// choice after the registered generators.
	EXPECT_EQ(algorithm.p_generatorId.attribute("values").substr(algorithm.p_generatorId.attribute("values").size() - 5), ",none");
	{
		LogRecorder rec(0);
		EXPECT_EQ(algorithm.runAction("installGenerator"), Algorithm::Error);
		EXPECT_TRUE(rec.contains(4, "CT.GeometryAlgorithm", "This action is not available for legacy geometry."));
	}
	Properties legacyConfig;
	algorithm.configuration(&legacyConfig);
	EXPECT_EQ(legacyConfig.paramNames().size(), 5u);

	// A geometry without a camera is refused, and the action says so.
	ConeBeamMetadata::get(*set).geometry().m_pars[0] = 0.0;
	// With this entry at zero the switch fails and must leave the set in its legacy state. A
	// nonzero value is put back afterwards so that the next attempt can succeed.
	EXPECT_EQ(algorithm.runAction("switchToModernGeometry"), Algorithm::Error);
	EXPECT_TRUE(ConeBeamMetadata::get(*set).usingLegacyGeometry());
	ConeBeamMetadata::get(*set).geometry().m_pars[0] = 1000.0;

	// Counts emissions of the change signal. The check asks for at least one, so the switch may
	// announce several changes.
	int announced = 0;
	algorithm.signalParametersChanged.connect(nullptr, [&] { ++announced; });
	EXPECT_EQ(algorithm.runAction("switchToModernGeometry"), Algorithm::Success);
	EXPECT_GT(announced, 0);
	EXPECT_FALSE(ConeBeamMetadata::get(*set).usingLegacyGeometry());
	EXPECT_EQ(algorithm.p_plotGeometry.attribute("read-only"), "false");
	// Repeating the switch on a set that is already modern succeeds as well, and the reset action
	// becomes available on the same algorithm object without rebuilding it.
	EXPECT_EQ(algorithm.runAction("switchToModernGeometry"), Algorithm::Success);
	EXPECT_EQ(algorithm.runAction("resetPersistentIndexAndRange"), Algorithm::Success);

	// An algorithm built on the switched set lists five actions, one fewer than the six offered
	// for legacy data.
	GeometryAlgorithm modern(*set);
	EXPECT_EQ(modern.actions().size(), 5u);
}

TEST(GeometryAlgorithm, InstallApplyRemoveAndClear)
{
	auto set = TestSets::makeModernProjections(4);
	ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
	GeometryAlgorithm algorithm(*set);
	{
		LogRecorder rec(0);
		EXPECT_EQ(algorithm.runAction("installGenerator"), Algorithm::Error);
		EXPECT_EQ(algorithm.runAction("applyGenerator"), Algorithm::Error);
		EXPECT_TRUE(rec.contains(4, "CT.GeometryAlgorithm", "No generator selected."));
	}
	algorithm.p_generatorId = "ParametricGeometryGenerator";
	// With this flag set, installing first stores the present geometry as a SnapshotGenerator. The
	// metadata therefore holds two generators, the snapshot in front, while the selection goes to
	// the requested one.
	algorithm.p_storeGeometrySnapshot = true;
	EXPECT_EQ(algorithm.runAction("installGenerator"), Algorithm::Success);
	EXPECT_EQ(metadata.generatorKeys(), (std::vector<std::string>{"SnapshotGenerator-0", "ParametricGeometryGenerator-0"}));
	EXPECT_EQ(metadata.p_selectedGenerator.value(), std::optional<std::string>("ParametricGeometryGenerator-0"));
	EXPECT_EQ(algorithm.p_plotRelativeTo.attribute("values"), "SnapshotGenerator-0,ParametricGeometryGenerator-0");

	// The counter is read after the installation, so the difference of one belongs to
	// applyGenerator alone.
	const int before = metadata.recomputationCount();
	EXPECT_EQ(algorithm.runAction("applyGenerator"), Algorithm::Success);
	EXPECT_EQ(metadata.recomputationCount(), before + 1);

	// An id the registry does not know is a failure, and nothing is added.
	algorithm.p_generatorId = "NoSuchGenerator";
	{
		LogRecorder rec(0);
		EXPECT_EQ(algorithm.runAction("installGenerator"), Algorithm::Error);
		EXPECT_TRUE(rec.contains(4, "CT.GeometryAlgorithm", "NoSuchGenerator"));
	}
	// The snapshot flag is still true here, so a count of 2 also shows that a failed installation
	// leaves no extra snapshot behind.
	EXPECT_EQ(metadata.numGenerators(), 2);

	EXPECT_EQ(algorithm.runAction("removeSelectedGenerator"), Algorithm::Success);
	EXPECT_EQ(metadata.numGenerators(), 1);
	EXPECT_EQ(algorithm.runAction("clearGenerators"), Algorithm::Success);
	EXPECT_EQ(metadata.numGenerators(), 0);
	EXPECT_FALSE(metadata.p_selectedGenerator.value().has_value());
	LogRecorder rec(0);
	EXPECT_EQ(algorithm.runAction("removeSelectedGenerator"), Algorithm::Error);
	EXPECT_TRUE(rec.contains(4, "CT.GeometryAlgorithm", "No generator selected."));
}

TEST(GeometryAlgorithm, ConfigurationCarriesOnlyTheFocusFrame)
{
	// Twelve frames give block names with one and two digits, so a faulty prefix comparison
	// between frames 1, 10 and 11 would show up.
	auto set = TestSets::makeModernProjections(12);
	ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
	metadata.addGenerator(std::make_unique<SnapshotGenerator>(*set), true);
	set->setFocus(2);
	GeometryAlgorithm algorithm(*set);
	Properties p;
	algorithm.configuration(&p);
	EXPECT_TRUE(p.contains("selectedGenerator"));
	EXPECT_TRUE(p.contains("matrixWorldToDetector"));
	EXPECT_TRUE(hasBlock(p, "storedGeometry-2"));
	for (int i : {0, 1, 3, 10, 11})
		EXPECT_FALSE(hasBlock(p, "storedGeometry-" + std::to_string(i))) << i;

	// Names that do not end in a frame number stay, at any depth.
	Properties nested;
	// These blocks are not tied to real frames. With focus on frame 2, only "storedGeometry-7"
	// inside "outer" is dropped. The empty suffix, the letter and the twenty-digit number, which
	// exceeds 64 bits, do not count as frame numbers and are kept.
	nested.addSubProperties("storedGeometry-");
	nested.addSubProperties("storedGeometry-x")->addSubProperties("storedGeometry-5");
	nested.addSubProperties("outer")->addSubProperties("storedGeometry-7");
	nested.addSubProperties("storedGeometry-99999999999999999999");
	// The filter works on the whole tree passed in, including blocks that were there before the
	// call.
	algorithm.configuration(&nested);
	EXPECT_TRUE(hasBlock(nested, "storedGeometry-"));
	EXPECT_TRUE(hasBlock(nested, "storedGeometry-x"));
	EXPECT_TRUE(hasBlock(nested, "storedGeometry-5")) << "a matching name is not searched further";
	EXPECT_FALSE(hasBlock(nested, "storedGeometry-7"));
	EXPECT_TRUE(hasBlock(nested, "storedGeometry-99999999999999999999"));

	// Reading the configuration back recomputes once.
	const int before = metadata.recomputationCount();
	Properties changed = p;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 3.0;
	// Edits the one stored block that was saved, for frame 2. After configure the frame's own
	// matrix must equal m exactly, which shows that the value travelled through the selected
	// snapshot generator into the frame.
	changed.subProperties("storedGeometry-2")->subProperties("detectorComponent")->setParam("matrixWorldToDetector", m);
	algorithm.configure(&changed);
	EXPECT_EQ(metadata.recomputationCount(), before + 1);
	EXPECT_EQ(DetectorDataComponent::get(*set, 2)->p_matrixWorldToDetector.value(), m);
}
