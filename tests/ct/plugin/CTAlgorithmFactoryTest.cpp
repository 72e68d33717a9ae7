#include "ct/plugin/CTAlgorithmFactory.h"
#include "ct/plugin/CTPlugin.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace Ostrelan;

namespace
{
	/// The catalogue's fixed order: id and menu path of every algorithm the plug-in offers.
	const std::vector<std::pair<std::string, std::string>> kCatalogue = {
		{"ConeBeamGeometry", "CT;Legacy;Cone-beam Geometry"},
		{"ConeBeamReconLoaderExtra", "IO;CT;CBCT Raw Folder"},
		{"ConeBeamGeometryAlgorithm", "CT;Geometry"},
		{"ConeBeamCalibration", "CT;Cone-beam Calibration"},
		{"ProjectionPreProcessing", "CT;Projection Preprocessing"},
		{"ConvertToConeBeamData", "CT;Convert to Cone-beam Projections"},
		{"CombineConeBeamData", "CT;Combine Cone-beam Data"},
		{"CopyConeBeamGeometryAlgorithm", "CT;Copy Cone-Beam Geometry"},
		{"SheppLogan", "CT;Shepp-Logan Phantom"},
		{"RadonTransform", "CT;Radon Transform"},
		{"ConeBeamSimulation", "CT;Cone-beam Simulation"},
		{"BeamHardeningCompensation", "CT;Beam Hardening Compensation"},
		{"MetalArtifactReduction", "CT;Metal Artifact Reduction"},
		{"GeometrySelfCalibration", "CT;Geometry Self-calibration"},
		{"Reconstruction", "CT;CT Reconstruction"},
		{"AutoFocusMotionCompensationAlgorithm", "CT;Auto Focus Motion Compensation Algorithm"},
		{"RingArtifactReduction", "CT;Ring Artifact Reduction"},
		{"HUCalibration", "CT;Hounsfield Calibration"},
		{"CBCTPostProcessing", "CT;Post Processing"},
		{"Gl2D3DRegistration", "CT;Advanced;2D-3D Registration"},
		{"Eos2D3DRegistration", "CT;EOS 2D-3D Registration"},
		{"XRay2D3DRegistration", "CT;XRay 2D-3D Registration"},
		{"SyntheticCTFromMesh", "CT;Synthetic CT From Mesh"},
		{"Mesh2D3DRegistration", "CT;Mesh 2D-3D Registration"},
		{"GridBasedDistortionCorrection", "CT;Grid Based Distortion Correction"},
		{"ProjectionMatrixIoAlgorithm", "CT;Projection Matrix IO Algorithm"},
	};

	class InitialisablePlugin : public CT::CTPlugin
	{
	public:
		using CT::CTPlugin::init;
	};
}

// The catalogue grows as algorithm classes come into being; whatever it holds must keep the fixed
// order, the prefixed ids and the exact menu paths.
TEST(CTAlgorithmFactory, EntriesFollowTheFixedOrderWithPrefixedIdsAndPaths)
{
	CT::CTAlgorithmFactory catalogue;
	const auto& entries = catalogue.algorithmDescriptors();
	ASSERT_FALSE(entries.empty());
	size_t next = 0;
	for (const AlgorithmFactory::Descriptor& d : entries)
	{
		while (next < kCatalogue.size() && "CT." + kCatalogue[next].first != d.id)
			++next;
		ASSERT_LT(next, kCatalogue.size()) << d.id << " is not in the catalogue or out of order";
		EXPECT_EQ(d.name, kCatalogue[next].second);
		EXPECT_EQ(d.flags, 0);
		EXPECT_EQ(d.io, kCatalogue[next].first == "ConeBeamReconLoaderExtra") << d.id;
		++next;
	}
}

TEST(CTAlgorithmFactory, PluginHandsTheCatalogueToTheHostAndTakesItBackWhenDeleted)
{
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
	EXPECT_FALSE(catalogue.instantiateAlgorithm("CT.ConvertToConeBeamData", DataList({a.get()})));
}
