/*
 * Checks the CT algorithm catalogue against the expected table kCatalogue, and how the plug-in
 * adds it to the process-wide FactoryRegistry and removes it. The first and third tests build a
 * catalogue of their own; the second goes through a plug-in object and compares the registry
 * before, during and after that object's life. It expects exactly one annotation factory during
 * that life and none afterwards, so it fails if another is still registered in the same process.
 */
#include "ct/data/GeometryAlgorithm.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/plugin/CTAlgorithmFactory.h"
#include "ct/plugin/CTPlugin.h"
#include "tests/ct/plugin/CatalogueTable.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace Ostrelan;

namespace CTAlgorithmFactoryTest
{
	namespace
	{
		using CT::CatalogueTest::kCatalogue;

		class InitialisablePlugin : public CT::CTPlugin
		{
		public:
			using CT::CTPlugin::init;
		};
	}

	// Every row is registered, in the fixed order, with the prefixed id and the exact menu path, and nothing
	// else is.
	TEST(CTAlgorithmFactory, EntriesAreTheFullTableInItsFixedOrder)
	{
		// Pins the table's own size, since a row dropped from both the table and the factory would
		// pass the walk below.
		ASSERT_EQ(kCatalogue.size(), 26u);
		CT::CTAlgorithmFactory catalogue;
		const auto& entries = catalogue.algorithmDescriptors();
		size_t next = 0;
		for (const AlgorithmFactory::Descriptor& d : entries)
		{
			// Walks both lists in step. With rows A, B, C and only A and C registered, entry C
			// reports B as missing, then matches. An unknown or misplaced id runs next to the end,
			// and the assertion after the loop stops the test.
			while (next < kCatalogue.size() && "CT." + kCatalogue[next].id != d.id)
			{
				ADD_FAILURE() << kCatalogue[next].id << " is not registered";
				++next;
			}
			ASSERT_LT(next, kCatalogue.size()) << d.id << " is not in the catalogue or out of order";
			EXPECT_EQ(d.name, kCatalogue[next].menuPath);
			EXPECT_EQ(d.flags, 0);
			// The io flag is expected on this one id and on no other.
			EXPECT_EQ(d.io, kCatalogue[next].id == "ConeBeamReconLoaderExtra") << d.id;
			++next;
		}
		// Rows after the last registered entry are never reached by the loop above.
		for (; next < kCatalogue.size(); ++next)
			ADD_FAILURE() << kCatalogue[next].id << " is not registered";
		// The two geometry classes keep their ids, which cross over their class names.
		EXPECT_EQ(catalogue.algorithmId<CT::GeometryAlgorithm>(), "CT.ConeBeamGeometryAlgorithm");
		EXPECT_EQ(catalogue.algorithmId<CT::ConeBeamGeometryAlgorithm>(), "CT.ConeBeamGeometry");
	}

	TEST(CTAlgorithmFactory, PluginHandsTheCatalogueToTheHostAndTakesItBackWhenDeleted)
	{
		// Compared as a difference, so factories registered earlier don't matter.
		const size_t before = FactoryRegistry::get().algorithmFactories().size();
		{
			InitialisablePlugin plugin;
			ASSERT_EQ(plugin.init(), 0);
			// A repeated init replaces the catalogue instead of adding a second one.
			ASSERT_EQ(plugin.init(), 0);
			const auto factories = FactoryRegistry::get().algorithmFactories();
			ASSERT_EQ(factories.size(), before + 1);
			EXPECT_EQ(factories.back()->prefix(), "CT");
			EXPECT_NE(factories.back()->algorithmDescriptor("CT.ConeBeamGeometryAlgorithm"), nullptr);
			EXPECT_EQ(FactoryRegistry::get().dataAnnotationFactories().size(), 1u);
		}
		EXPECT_EQ(FactoryRegistry::get().algorithmFactories().size(), before);
		EXPECT_TRUE(FactoryRegistry::get().dataAnnotationFactories().empty());
	}

	// The entries that move sets between plain and cone-beam data build their algorithms through the catalogue.
	TEST(CTAlgorithmFactory, ConeBeamSetEntriesBuildOnFittingData)
	{
		CT::CTAlgorithmFactory catalogue;
		auto a = CT::TestSets::makeProjections(3), b = CT::TestSets::makeProjections(3);
		auto plain = std::make_unique<SharedImageSet>();
		plain->add(MemImage::create(ImageDescriptor(PixelType::UByte, 8, 4)));
		// The lists are built from raw pointers; a, b and plain keep ownership and must outlive
		// them.
		const DataList twoSets({a.get(), b.get()}), onePlain({plain.get()});
		for (const char* id : {"CT.CombineConeBeamData", "CT.CopyConeBeamGeometryAlgorithm"})
		{
			const std::unique_ptr<Algorithm> algorithm = catalogue.instantiateAlgorithm(id, twoSets);
			ASSERT_TRUE(algorithm) << id;
			EXPECT_EQ(algorithm->factoryInfo().id, id);
			EXPECT_FALSE(catalogue.instantiateAlgorithm(id, onePlain)) << id;
		}
		const std::unique_ptr<Algorithm> convert = catalogue.instantiateAlgorithm("CT.ConvertToConeBeamData", onePlain);
		ASSERT_TRUE(convert);
		EXPECT_EQ(convert->factoryInfo().name, "Convert to Cone-beam Projections");
		// The reverse case: a set that already holds cone-beam projections is refused.
		EXPECT_FALSE(catalogue.instantiateAlgorithm("CT.ConvertToConeBeamData", DataList({a.get()})));
	}
}
