// The spectral simulation: settings and set-up, the run's layout and failures, and its physics against
// published attenuation coefficients (NIST XCOM: water 0.2059 cm²/g and aluminium 0.2778 cm²/g at 60 keV).

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamDisplayOptions.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/GeometryAlgorithm.h"
#include "ct/data/GeometryGenerator.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/ProjectionUtils.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "ct/simulation/spectral/SpectralData.h"
#include "ct/simulation/spectral/SpectralLayers.h"
#include "ct/simulation/spectral/SpectralXRaySimulation.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/host/lib/MeshTestUtils.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Mesh.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using Sim = SpectralXRaySimulation;

namespace
{
	// Runs whole simulations on small synthetic scenes and compares settings, log records, frame
	// layout and pixel values with expectations worked out separately. Water volumes and cube
	// meshes form the scenes, smallScan shrinks the detector to 9 × 9 pixels, and the two
	// central-ray helpers give the measured value and the path length behind the expected one. The
	// output of a run can be taken once, so both helpers call compute() afresh. A LogRecorder has
	// to exist before the action whose records a test looks at.
	constexpr const char* kCategory = "CT.SpectralXRaySimulation";
	constexpr double kWaterMuRho60 = 20.59; // mm²/g
	constexpr double kAlMuRho60 = 27.78;	// mm²/g

	// Settings of the polychromatic mode, expected hidden in the monochromatic one. The key
	// "energyResolution" is not among them because it stays hidden even when the others are shown.
	const std::vector<std::string> kTubeKeys = {"tubeVoltage",		   "anodeAngle",		"prefilterMaterial0",
												"prefilterThickness0", "prefilterMaterial1", "prefilterThickness1",
												"detectorMaterial",	   "detectorThickness", "energyIntegratingDetector"};

	class SpectralSimulationTest : public ::testing::Test
	{
	protected:
		// The plugin is set up before the context is tested. A fatal failure here keeps the test
		// body from running, so no test starts a projection without a current GL context.
		void SetUp() override
		{
			PluginTest::ensurePlugin();
			ASSERT_TRUE(GL::hasCurrentContext());
		}
	};

	// Linear search by name. An unknown key gives null, which is how the per-mesh test shows that
	// no mesh settings exist without meshes.
	ParameterBase* findParameter(const Configurable& owner, const std::string& key)
	{
		for (ParameterBase* p : owner.parameters())
			if (p->name() == key)
				return p;
		return nullptr;
	}

	// A missing key fails the test and then counts as shown, so the remaining checks still run
	// without touching a null pointer.
	bool hidden(const Configurable& owner, const std::string& key)
	{
		const ParameterBase* p = findParameter(owner, key);
		EXPECT_NE(p, nullptr) << key;
		return p && p->attribute("hidden") == "true";
	}

	/// A cubic CT volume of n³ voxels of the given size, centred at the origin: 0 HU inside a cube of the
	/// given edge (mm), −1024 HU around it.
	std::unique_ptr<SharedImageSet> waterCube(int n, double voxel, double edge)
	{
		auto image = TypedImage<float>::create(n, n, n, 1);
		image->setSpacing(Eigen::Vector3d::Constant(voxel), true);
		// Index of the volume centre, which falls between two voxels for even n: 14.5 for n = 30.
		const double c = 0.5 * (n - 1);
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					// The distance is taken from the voxel centre. With 5 mm voxels and a 100 mm
					// edge an offset must stay below 10 voxels, so 0.5 to 9.5 on either side count
					// as inside, which gives 20 voxels or exactly 100 mm.
					const bool inside = std::abs(x - c) * voxel < 0.5 * edge && std::abs(y - c) * voxel < 0.5 * edge && std::abs(z - c) * voxel < 0.5 * edge;
					image->at(x, y, z) = inside ? 0.f : -1024.f;
				}
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	// Reads through valueDouble and copies to float, so the result does not depend on the stored
	// pixel type and stays valid after the image set is gone.
	std::vector<float> outputFrame(const SharedImageSet& set, int frame)
	{
		const MemImage* mem = set.mem(frame);
		std::vector<float> values(mem->size());
		for (size_t k = 0; k < values.size(); ++k)
			values[k] = float(mem->valueDouble(k));
		return values;
	}

	/// One frame of 9 × 9 pixels over a 90 mm detector, the central ray through the iso-centre.
	void smallScan(Sim& sim, int frames = 1)
	{
		// 90 mm over 9 pixels gives 10 mm pixels. The odd count matters: it puts the centre of
		// pixel 4 on the detector centre, whereas an even count would put a pixel border there.
		sim.p_frames = frames;
		sim.p_width = 9;
		sim.p_height = 9;
		sim.p_detectorSizeX = 90.f;
		sim.p_detectorSizeY = 90.f;
	}

	/// Runs and returns the central pixel of frame 0 of the output (NaN when the run failed).
	double centralValue(Sim& sim)
	{
		// Each call is a new run, so settings changed between two calls take effect in the second
		// value.
		sim.compute();
		EXPECT_EQ(sim.status(), 0);
		OwningDataList out = sim.takeOutput();
		std::unique_ptr<SharedImageSet> set = out.extractFirstImage();
		if (!set)
			return std::nan("");
		// Pixel (4, 4) is element 4 · 9 + 4 = 40 of the row-wise frame, which is the centre only
		// for the 9 × 9 detector of smallScan.
		return outputFrame(*set, 0)[4 * 9 + 4];
	}

	/// Length of the central ray of frame 0 inside the axis-aligned cube of the given edge about the origin.
	double centralRayLengthInCube(Sim& sim, double edge)
	{
		// The same pixel that centralValue reads, so path length and measured value belong to one
		// ray.
		std::vector<Eigen::Vector2d> centre = {Eigen::Vector2d(4.0, 4.0)};
		sim.compute(); // lays out the frames at full size with this run's geometry
		// The output is back-projected, not the working set, because a run leaves the latter with
		// frames of 1 × 1 pixel. This uses up the output; a later pixel value needs another run.
		const auto rays = CT::Utils::backproject(*sim.takeOutput().extractFirstImage(), 0, centre, ImageMath::CoordinateType::Pixel);
		EXPECT_EQ(rays.size(), 1u);
		return rays.empty() ? 0.0 : MeshTest::rayLengthInCube(rays[0], edge);
	}
}

// Visibility has to follow each assignment directly, without a run. The noise switch is turned on
// and off again, since showing a setting and hiding it are separate cases.
TEST_F(SpectralSimulationTest, ModeAndNoiseSettingsShowAndHide)
{
	Sim sim(nullptr, {});
	EXPECT_EQ(sim.p_simulationMode.value(), Sim::Monochromatic);
	EXPECT_FALSE(hidden(sim, "xrayEnergy"));
	for (const std::string& key : kTubeKeys)
		EXPECT_TRUE(hidden(sim, key)) << key;
	sim.p_simulationMode = Sim::Polychromatic;
	EXPECT_TRUE(hidden(sim, "xrayEnergy"));
	for (const std::string& key : kTubeKeys)
		EXPECT_FALSE(hidden(sim, key)) << key;
	EXPECT_TRUE(hidden(sim, "energyResolution"));

	EXPECT_TRUE(hidden(sim, "photonsPerPixel"));
	sim.p_addNoise = true;
	EXPECT_FALSE(hidden(sim, "photonsPerPixel"));
	sim.p_addNoise = false;
	EXPECT_TRUE(hidden(sim, "photonsPerPixel"));

	// The choices are the same text that displayNames gives for the pre-filter table, so a
	// material added to the table changes this expectation too.
	EXPECT_EQ(findParameter(sim, "prefilterMaterial0")->attribute("values"),
			  "None, Aluminum, Beryllium, Carbon, Copper, Gold, Lead, PTFE, Silver, Tin, Titanium, Tungsten");
	EXPECT_EQ(findParameter(sim, "tubeVoltage")->attribute("min"), "10.000000");
	EXPECT_EQ(findParameter(sim, "xrayEnergy")->attribute("max"), "500.000000");
}

TEST_F(SpectralSimulationTest, PerMeshSettingsFollowTheSubAlgorithms)
{
	Mesh liver = MeshTest::cube(10.f), stent = MeshTest::cube(5.f);
	liver.setName("Liver");
	stent.setName("Stent");
	Sim sim(nullptr, {&liver, &stent});
	std::vector<std::string> keys;
	for (const ParameterBase* p : sim.parameters())
		keys.push_back(p->name());
	// The whole tail after the geometry editor is compared, so the order (material, then density,
	// mesh by mesh) is fixed and another setting registered behind it would fail the test.
	const auto geometry = std::find(keys.begin(), keys.end(), "geometryAlg");
	ASSERT_NE(geometry, keys.end());
	EXPECT_EQ(std::vector<std::string>(geometry + 1, keys.end()),
			  (std::vector<std::string>{"meshMaterial0", "meshDensity0", "meshMaterial1", "meshDensity1"}));
	EXPECT_EQ(sim.p_meshMaterials[0].value(), "Al");
	EXPECT_EQ(sim.p_meshMaterials[0].attribute("label"), "Liver material");
	// The setting is in g/cm³. The attenuation tests work in millimetres and therefore use 2.7 ·
	// 10⁻³ g/mm³ for the same density.
	EXPECT_EQ(sim.p_meshDensities[0].value(), 2.7f);
	EXPECT_EQ(sim.p_meshDensities[0].attribute("label"), "Liver density");
	EXPECT_EQ(sim.p_meshDensities[0].attribute("suffix"), " g/cm³");
	EXPECT_EQ(sim.p_meshMaterials[1].attribute("label"), "Stent material");

	Sim none(nullptr, {});
	EXPECT_EQ(findParameter(none, "meshMaterial0"), nullptr);
}

// createCompatible is asked in both its forms: with a null target it only answers, with a pointer
// it also creates the algorithm. The two answers must agree for each list.
TEST_F(SpectralSimulationTest, CompatibleWithOneVolumeAndAnyMeshes)
{
	auto v1 = waterCube(4, 1.0, 2.0), v2 = waterCube(4, 1.0, 2.0);
	Mesh m1 = MeshTest::cube(1.f), m2 = MeshTest::cube(1.f), m3 = MeshTest::cube(1.f);
	struct Case
	{
		std::vector<Data*> data;
		bool accepted;
	};
	const Case cases[] = {{{v1.get()}, true},
						  {{&m1, &m2}, true},
						  {{v1.get(), &m1, &m2, &m3}, true},
						  {{v1.get(), v2.get()}, false},
						  {{}, false}};
	for (const Case& c : cases)
	{
		const DataList list(c.data);
		EXPECT_EQ(Sim::createCompatible(list, nullptr), c.accepted) << c.data.size();
		// Starts as null so that a refused list can be told from an accepted one by the pointer
		// alone.
		Algorithm* made = nullptr;
		EXPECT_EQ(Sim::createCompatible(list, &made), c.accepted);
		EXPECT_EQ(made != nullptr, c.accepted);
		// The created algorithm belongs to the caller; for refused lists this deletes null, which
		// does nothing.
		delete made;
	}
}

TEST_F(SpectralSimulationTest, DetectorChangesReachTheLoaderAndTheWorkingSet)
{
	Sim sim(nullptr, {});
	ASSERT_EQ(sim.projections()->size(), 400);
	sim.p_width = 256;
	ASSERT_NE(sim.p_matrixIOAlg.get(), nullptr);
	// 300 mm / 256 pixels = 1.171875 mm, so the loader must receive the spacing derived from the
	// new width and not just the width itself.
	EXPECT_DOUBLE_EQ(sim.p_matrixIOAlg->p_pixelSpacing.value().x(), 1.171875);
	EXPECT_EQ(sim.p_matrixIOAlg->p_width.value(), 256);
	EXPECT_EQ(sim.projections()->size(), 400);
	sim.p_frames = 5;
	EXPECT_EQ(sim.p_matrixIOAlg->p_frames.value(), 5);
	// Going from 400 to 5 frames must shorten the working set and renumber what remains: the range
	// stored with each frame changes to 5, not only the number of frames.
	ASSERT_EQ(sim.projections()->size(), 5);
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(DetectorDataComponent::getOrCreate(*sim.projections(), i)->p_persistentIndexAndRange.value(), Eigen::Vector2i(i, 5));
	EXPECT_EQ(sim.generatorGeometry().size(), 5u);
}

TEST_F(SpectralSimulationTest, SetGeometryNeedsOneEntryPerFrame)
{
	Sim sim(nullptr, {});
	std::vector<GeometryUtils::FullGeometryRepresentation> geometry = sim.generatorGeometry();
	ASSERT_EQ(geometry.size(), 400u);
	// One entry short, 399 for 400 frames. The full list is then accepted by the same object, so a
	// refusal leaves it usable.
	std::vector<GeometryUtils::FullGeometryRepresentation> shorter(geometry.begin(), geometry.end() - 1);
	LogRecorder log;
	EXPECT_FALSE(sim.setGeometry(shorter));
	EXPECT_TRUE(log.contains(4, kCategory, "Mismatch between provided number of frames and FullGeometryRepresentation vector"));
	EXPECT_TRUE(sim.setGeometry(geometry));
	// An accepted geometry is not merely stored: it becomes the selected generator of the working
	// set, as a snapshot.
	const auto* selected = ConeBeamMetadata::get(*sim.projections()).selectedGenerator();
	ASSERT_TRUE(selected && selected->get());
	EXPECT_EQ(selected->get()->id(), "SnapshotGenerator");
}

TEST_F(SpectralSimulationTest, ConfigurationRestoresEverySetting)
{
	Mesh liver = MeshTest::cube(10.f);
	Sim first(nullptr, {&liver});
	first.p_simulationMode = Sim::Polychromatic;
	first.p_width = 64;
	first.p_tubeVoltage = 90.f;
	first.p_prefilterMaterial1 = Sim::Copper;
	first.p_detectorMaterial = Sim::SodiumIodide;
	first.p_addNoise = true;
	first.p_photonsPerPixel = 77;
	first.p_meshMaterials[0] = std::string("Ti");
	first.p_meshDensities[0] = 4.5f;
	Properties stored;
	first.configuration(&stored);
	ASSERT_NE(stored.subProperties("geometryAlg"), nullptr);

	// Built with the same mesh, because the stored keys include a material and a density per mesh,
	// here meshMaterial0 and meshDensity0.
	Sim second(nullptr, {&liver});
	second.configure(&stored);
	// Storing the restored simulation again and comparing the complete property sets also covers
	// the settings that are not checked one by one below.
	Properties again;
	second.configuration(&again);
	EXPECT_TRUE(stored == again);
	EXPECT_EQ(second.p_meshMaterials[0].value(), "Ti");
	EXPECT_EQ(second.p_photonsPerPixel.value(), 77);
	EXPECT_FALSE(hidden(second, "photonsPerPixel"));

	// A material code outside its table is refused and the previous value kept.
	Properties bad;
	// The detector table has 11 entries, so 42 has none. The refusal shows up as a warning naming
	// the key.
	bad.setParam("detectorMaterial", 42);
	LogRecorder log;
	second.configure(&bad);
	EXPECT_EQ(second.p_detectorMaterial.value(), Sim::SodiumIodide);
	EXPECT_TRUE(log.contains(3, kCategory, "detectorMaterial"));
	// Looking up the unknown code must not have added an entry to the shared table, as the index
	// operator of a map would.
	EXPECT_EQ(Sim::m_detectorDict.size(), 11u);
}

TEST_F(SpectralSimulationTest, FrameSetUpDropsExtraFramesAndNumbersTheRest)
{
	auto set = CT::Utils::makeConeBeamData();
	// Six frames to begin with, so that the second call has three to drop and has to resize and
	// renumber the others.
	Sim::initializeProjectionFrames(*set, 6, 2, 2, 10.f, 20.f);
	std::vector<GeometryUtils::FullGeometryRepresentation> list;
	Sim::initializeProjectionFrames(*set, 3, 4, 5, 10.f, 20.f, &list);
	ASSERT_EQ(set->size(), 3);
	ASSERT_EQ(list.size(), 3u);
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(DetectorDataComponent::getOrCreate(*set, i)->p_persistentIndexAndRange.value(), Eigen::Vector2i(i, 3));
		EXPECT_EQ(list[size_t(i)].locationSourceInDetectorSpace, Eigen::Vector3d(0, 0, 1200));
		const ImageDescriptor& d = set->get(i)->descriptor();
		EXPECT_EQ(d.width, 4);
		EXPECT_EQ(d.pixelType, PixelType::Float);
		// Size over pixel count along each axis: 10 mm / 4 = 2.5 mm, and 20 mm / 5 = 4 mm below.
		EXPECT_DOUBLE_EQ(d.spacing.x(), 2.5);
		EXPECT_DOUBLE_EQ(d.spacing.y(), 4.0);
	}
}

// Uses a detector with different sizes and pixel counts in x and y, so that swapped axes would
// show: 300 mm / 4 = 75 mm and 200 mm / 2 = 100 mm.
TEST_F(SpectralSimulationTest, RunLayoutOutputAndShrunkWorkingSet)
{
	Mesh slab = MeshTest::cube(10.f);
	Sim sim(nullptr, {&slab});
	sim.p_frames = 3;
	sim.p_width = 4;
	sim.p_height = 2;
	sim.p_detectorSizeX = 300.f;
	sim.p_detectorSizeY = 200.f;
	LogRecorder log;
	sim.compute();
	EXPECT_EQ(sim.status(), 0);
	EXPECT_TRUE(log.contains(2, kCategory, "Starting spectral X-ray simulation..."));
	EXPECT_TRUE(log.contains(2, kCategory, "Spectral X-ray simulation completed successfully"));
	std::unique_ptr<SharedImageSet> out = sim.takeOutput().extractFirstImage();
	ASSERT_NE(out, nullptr);
	ASSERT_EQ(out->size(), 3);
	for (int i = 0; i < 3; ++i)
	{
		const ImageDescriptor& d = out->get(i)->descriptor();
		EXPECT_EQ(d.pixelType, PixelType::Float);
		EXPECT_EQ(d.channels, 1);
		EXPECT_EQ(d.width, 4);
		EXPECT_EQ(d.height, 2);
		EXPECT_NEAR(d.spacing.x(), 75.0, 1e-9);
		EXPECT_NEAR(d.spacing.y(), 100.0, 1e-9);
		EXPECT_NEAR(d.spacing.z(), 1.0, 1e-9);
	}
	const auto* display = out->components().get<ConeBeamDisplayOptions>();
	ASSERT_NE(display, nullptr);
	EXPECT_EQ(display->p_renderMode3d.value(), ConeBeamDisplayOptions::Image);
	EXPECT_TRUE(display->p_renderSource.value());
	// After the run the working set keeps its three frames, but each is a single pixel as large as
	// the detector. The physical extent of 300 × 200 mm survives while the full-size pixels do
	// not.
	ASSERT_EQ(sim.projections()->size(), 3);
	for (int i = 0; i < 3; ++i)
	{
		const ImageDescriptor& d = sim.projections()->get(i)->descriptor();
		EXPECT_EQ(d.width, 1);
		EXPECT_EQ(d.height, 1);
		EXPECT_NEAR(d.spacing.x(), 300.0, 1e-9);
		EXPECT_NEAR(d.spacing.y(), 200.0, 1e-9);
	}
	EXPECT_EQ(sim.takeOutput().extractFirstImage(), nullptr) << "the output is handed over once";
}

TEST_F(SpectralSimulationTest, WithoutSelectedGeneratorTheRunStops)
{
	Mesh slab = MeshTest::cube(10.f);
	Sim sim(nullptr, {&slab});
	sim.p_frames = 2;
	ConeBeamMetadata::get(*sim.projections()).clearGenerators();
	LogRecorder log;
	sim.compute();
	EXPECT_EQ(sim.status(), 1);
	// The start message is the only record of this category, so here the run tells of the missing
	// generator through its status alone.
	EXPECT_EQ(log.count(kCategory), 1u);
	EXPECT_TRUE(log.contains(2, kCategory, "Starting spectral X-ray simulation..."));
	EXPECT_EQ(sim.takeOutput().extractFirstImage(), nullptr);
}

TEST_F(SpectralSimulationTest, MonochromaticAttenuationMatchesPublishedCoefficients)
{
	auto water = waterCube(30, 5.0, 100.0); // 20 voxels of water along each axis
	Mesh slab = MeshTest::cube(10.f);
	slab.setName("Slab");

	Sim volumeOnly(water.get(), {});
	smallScan(volumeOnly);
	volumeOnly.p_xrayEnergy = 60.f;
	const double waterPath = centralRayLengthInCube(volumeOnly, 100.0);
	EXPECT_NEAR(waterPath, 100.0, 1.0) << "the central ray crosses the water along an axis";
	// μ/ρ · ρ · ℓ with mm²/g, g/mm³ and mm has no unit: 20.59 · 0.001018 · 100 ≈ 2.096. The output
	// is compared with this directly, as it is the negative logarithm of the transmission.
	const double waterExpected = kWaterMuRho60 * 1.018e-3 * waterPath;
	const double waterValue = centralValue(volumeOnly);
	EXPECT_NEAR(waterValue, waterExpected, 0.02 * waterExpected);

	Sim meshOnly(nullptr, {&slab});
	smallScan(meshOnly);
	meshOnly.p_xrayEnergy = 60.f;
	const double slabPath = centralRayLengthInCube(meshOnly, 10.0);
	// 27.78 · 0.0027 · 10 ≈ 0.750 for a ray straight through the slab; the check below confirms
	// the path length before the pixel value is judged.
	const double alExpected = kAlMuRho60 * 2.7e-3 * slabPath;
	EXPECT_NEAR(alExpected, 0.750, 0.02);
	const double alValue = centralValue(meshOnly);
	EXPECT_NEAR(alValue, alExpected, 0.02 * alExpected);

	Sim both(water.get(), {&slab});
	smallScan(both);
	both.p_xrayEnergy = 60.f;
	// Transmissions multiply along a ray, so at a single energy their logarithms add: about 2.096
	// + 0.750 = 2.846. With a spectrum this sum would not hold exactly.
	EXPECT_NEAR(centralValue(both), waterValue + alValue, 1e-3 * (waterValue + alValue));

	// Pre-filters and the detector play no part at one energy.
	both.p_prefilterMaterial0 = Sim::Lead;
	both.p_prefilterThickness0 = 3.f;
	both.p_detectorMaterial = Sim::AmorphousSelenium;
	EXPECT_NEAR(centralValue(both), waterValue + alValue, 1e-5);
}

TEST_F(SpectralSimulationTest, PolychromaticUnattenuatedBeamGivesOne)
{
	Mesh far = MeshTest::cube(1.f);
	// Five metres along z, out of the way of the beam, so that the pixels see the open beam
	// although the simulation has a mesh.
	far.setMatrixToWorld(Eigen::Affine3d(Eigen::Translation3d(0.0, 0.0, 5000.0)).matrix());
	Sim sim(nullptr, {&far});
	smallScan(sim, 2);
	sim.p_simulationMode = Sim::Polychromatic;
	// Without the logarithm a pixel holds the transmitted fraction, which is 1 for the open beam;
	// with it the expected value would be 0. The spectrum must therefore be normalised to a sum of
	// one.
	sim.p_logConversion = false;
	sim.compute();
	ASSERT_EQ(sim.status(), 0);
	std::unique_ptr<SharedImageSet> out = sim.takeOutput().extractFirstImage();
	ASSERT_NE(out, nullptr);
	for (int f = 0; f < out->size(); ++f)
		for (float v : outputFrame(*out, f))
			EXPECT_NEAR(v, 1.0, 1e-5);
}

TEST_F(SpectralSimulationTest, PhotonNoiseHasPoissonMeanAndVariance)
{
	Mesh far = MeshTest::cube(1.f);
	far.setMatrixToWorld(Eigen::Affine3d(Eigen::Translation3d(0.0, 0.0, 5000.0)).matrix());
	Sim sim(nullptr, {&far});
	sim.p_frames = 2;
	// 2 frames of 64 × 64 pixels give 8192 samples, enough for narrow limits on mean and variance.
	sim.p_width = 64;
	sim.p_height = 64;
	sim.p_logConversion = false;
	sim.p_addNoise = true;
	sim.p_photonsPerPixel = 100;
	sim.compute();
	ASSERT_EQ(sim.status(), 0);
	std::unique_ptr<SharedImageSet> out = sim.takeOutput().extractFirstImage();
	ASSERT_NE(out, nullptr);
	std::vector<double> v;
	for (int f = 0; f < out->size(); ++f)
		for (float x : outputFrame(*out, f))
			v.push_back(x);
	const double n = double(v.size());
	const double mean = std::accumulate(v.begin(), v.end(), 0.0) / n;
	double var = 0.0;
	for (double x : v)
		var += (x - mean) * (x - mean);
	// Division by n − 1, since the mean was estimated from the same samples.
	var /= n - 1.0;
	// A Poisson count with mean 100, divided by 100, has mean 1 and variance 100 / 100² = 0.01.
	// The limit is three standard errors of the mean, 3 · √(0.01 / 8192) ≈ 0.0033.
	EXPECT_NEAR(mean, 1.0, 3.0 * std::sqrt(0.01 / n));
	// The sample variance scatters by about √(2 / 8192) ≈ 1.6 %, so a limit of 10 % leaves ample
	// room for chance.
	EXPECT_NEAR(var, 0.01, 0.001);
}

TEST_F(SpectralSimulationTest, ClampAfterNoiseBoundsTheLogarithm)
{
	Mesh slab = MeshTest::cube(40.f);
	Sim sim(nullptr, {&slab});
	smallScan(sim);
	sim.p_addNoise = true;
	sim.p_photonsPerPixel = 10;
	// With no transmission the Poisson count is zero as well, and the logarithm of zero would be
	// infinite. Only a lower bound applied after the noise keeps the pixel finite.
	sim.p_meshDensities[0] = 1e6f; // nothing gets through the slab
	const double value = centralValue(sim);
	// The bound is the float 1e-12, so the largest possible output is −ln(10⁻¹²) = 12 · ln 10 ≈
	// 27.631.
	EXPECT_NEAR(value, -std::log(double(1e-12f)), 1e-3);
	EXPECT_NEAR(value, 27.631, 1e-3);
}

TEST_F(SpectralSimulationTest, RefusedRunsEndWithStatusOneAndNoOutput)
{
	Mesh first = MeshTest::cube(10.f), later = MeshTest::cube(10.f);
	struct Case
	{
		// Part of the error text that the run must log; the setter beside it makes one otherwise
		// valid simulation fail.
		const char* message;
		std::function<void(Sim&)> set;
	};
	const Case cases[] = {
		// Later meshes are not processed after a decomposition failure.
		{"Basis material decomposition of mesh failed", [](Sim& sim) { sim.p_meshMaterials[0] = std::string("NoSuchMaterial"); }},
		{"photonsPerPixel",
		 [](Sim& sim) {
			 // The photon count is a setting of the noise, so the noise has to be on for a count
			 // of zero to matter.
			 sim.p_addNoise = true;
			 sim.p_photonsPerPixel = 0;
		 }},
		{"must be positive", [](Sim& sim) { sim.p_width = 0; }},
		// A lead pre-filter of a metre absorbs every photon: no spectrum is left to normalise.
		{"carries no photons",
		 [](Sim& sim) {
			 // Needed for this case, as pre-filters have no influence on a monochromatic run.
			 sim.p_simulationMode = Sim::Polychromatic;
			 sim.p_prefilterMaterial0 = Sim::Lead;
			 sim.p_prefilterThickness0 = 1000.f;
		 }},
	};
	for (const Case& c : cases)
	{
		Sim sim(nullptr, {&first, &later});
		// Comes before the setter of the case: the other way round it would set the width back to
		// 9 and undo the zero width.
		smallScan(sim);
		c.set(sim);
		LogRecorder log;
		sim.compute();
		EXPECT_EQ(sim.status(), 1) << c.message;
		EXPECT_TRUE(log.contains(4, kCategory, c.message));
		EXPECT_EQ(sim.takeOutput().extractFirstImage(), nullptr) << c.message;
	}
}

TEST_F(SpectralSimulationTest, NonManifoldMeshIsWarnedAboutAndStillProjected)
{
	Mesh open = MeshTest::cube(10.f);
	std::vector<Eigen::Vector3i> triangles = open.triangles();
	// Without one triangle the cube has a hole, whose three edges border a single triangle each
	// instead of two.
	triangles.pop_back();
	open.setGeometry(open.vertices(), triangles);
	open.setName("Open");
	ASSERT_FALSE(open.isManifold());
	Sim sim(nullptr, {&open});
	smallScan(sim);
	LogRecorder log;
	const double value = centralValue(sim);
	EXPECT_TRUE(log.contains(3, kCategory, "Mesh Open is not manifold, forward projection may not be valid."));
	// Only the sign is checked, because path lengths through an open surface need not be right.
	EXPECT_GT(value, 0.0);
}

// Matrices saved from one simulation are loaded by a stored configuration whose geometry editor had just
// loaded matrices: the loaded geometry is installed as a selected snapshot and the flag goes back off.
TEST_F(SpectralSimulationTest, StoredConfigurationLoadsMatricesAgain)
{
	const std::string folder = ::testing::TempDir() + "/spectral-matrices";
	Mesh slab = MeshTest::cube(10.f);
	Sim source(nullptr, {&slab});
	source.p_frames = 4;
	std::vector<GeometryUtils::FullGeometryRepresentation> geometry = source.generatorGeometry();
	// Fixes the geometry as a snapshot before saving, so that the saved matrices come from the
	// very list that the loaded ones are compared with.
	ASSERT_TRUE(source.setGeometry(geometry));
	source.p_matrixIOAlg->p_mode = ProjectionMatrixIoAlgorithm::Save;
	source.p_matrixIOAlg->p_path = Filesystem::Path(folder);
	source.p_matrixIOAlg->compute();
	ASSERT_EQ(source.p_matrixIOAlg->status(), 0);

	Properties stored;
	// The loaded geometry needs one entry per frame, so the target gets the same four frames as
	// the source.
	stored.setParam("frames", 4);
	Properties* loader = stored.subProperties("matrixIOAlg", true);
	// Saving was given the folder, loading is given one matrix file inside it.
	loader->setParam("path", folder + "/P_CV.txt");
	stored.subProperties("geometryAlg", true)->setParam("loadMatrices", true);

	Sim target(nullptr, {&slab});
	LogRecorder log;
	target.configure(&stored);
	EXPECT_FALSE(log.contains(4, kCategory, "Failed to load projection matrices. "));
	const auto* selected = ConeBeamMetadata::get(*target.projections()).selectedGenerator();
	ASSERT_TRUE(selected && selected->get());
	EXPECT_EQ(selected->get()->id(), "SnapshotGenerator");
	EXPECT_FALSE(target.p_geometryAlg->p_loadMatrices.value());
	const auto loaded = GeometryUtils::perFrameGeometry(*target.projections());
	ASSERT_EQ(loaded.size(), 4u);
	// The same source in the world and the same detector orientation (the detector origin may move).
	auto sourceInWorld = [](const GeometryUtils::FullGeometryRepresentation& g) {
		// Takes the source from detector to world coordinates, which makes it independent of where
		// the detector origin lies. The eval() returns a plain vector; without it the lambda would
		// return an expression that refers to temporaries already destroyed.
		return (g.matrixWorldToDetector.inverse() * g.locationSourceInDetectorSpace.homogeneous()).head<3>().eval();
	};
	for (size_t i = 0; i < 4; ++i)
	{
		EXPECT_TRUE(sourceInWorld(loaded[i]).isApprox(sourceInWorld(geometry[i]), 1e-6))
			<< i << ": " << sourceInWorld(loaded[i]).transpose() << " / " << sourceInWorld(geometry[i]).transpose();
		const Eigen::Matrix3d rotation = loaded[i].matrixWorldToDetector.topLeftCorner<3, 3>();
		EXPECT_TRUE(rotation.isApprox(geometry[i].matrixWorldToDetector.topLeftCorner<3, 3>(), 1e-9)) << i;
	}

	// A path that does not exist: the hand-over reports the failure and keeps the geometry.
	Properties missing;
	missing.subProperties("matrixIOAlg", true)->setParam("path", folder + "/none.txt");
	missing.subProperties("geometryAlg", true)->setParam("loadMatrices", true);
	target.configure(&missing);
	// The request to load is used up by a failed attempt as well, so it does not stay set in the
	// geometry editor.
	EXPECT_FALSE(target.p_geometryAlg->p_loadMatrices.value());
}

TEST_F(SpectralSimulationTest, CancelledRunHandsNothingOver)
{
	Mesh slab = MeshTest::cube(10.f);
	Sim sim(nullptr, {&slab});
	smallScan(sim);
	Progress progress;
	// Cancelled before the start, so the outcome does not depend on timing.
	progress.cancel();
	sim.setProgress(&progress);
	sim.compute();
	EXPECT_EQ(sim.status(), Algorithm::Cancelled);
	EXPECT_EQ(sim.takeOutput().extractFirstImage(), nullptr);
	// The same simulation must complete once the request is withdrawn: a cancelled run may not
	// leave it in a state that blocks the next.
	progress.resetCancel();
	sim.compute();
	EXPECT_EQ(sim.status(), 0);
}

// A CT volume that the projector cannot take (here double values, which neither the GPU nor the
// float work set of the projector reads) must end the run instead of leaving undefined densities.
TEST_F(SpectralSimulationTest, ProjectorFailureEndsTheRun)
{
	auto image = TypedImage<double>::create(8, 8, 8, 1);
	// Plain 0 HU throughout, so the values themselves give no reason for a refusal.
	for (size_t i = 0; i < image->size(); ++i)
		(*image)[i] = 0.0;
	auto volume = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
	volume->setModality(Data::CT);
	Sim sim(volume.get(), {});
	smallScan(sim);
	LogRecorder log;
	sim.compute();
	EXPECT_EQ(sim.status(), 1);
	EXPECT_TRUE(log.contains(4, kCategory, "forward projection of the CT volume failed"));
	EXPECT_EQ(sim.takeOutput().extractFirstImage(), nullptr);
}

// Polychromatic attenuation of an aluminium slab against a plain sum over the filtered tube spectrum:
// I = Σ w(E)·exp(−μ/ρ_Al(E)·ρ·ℓ) / Σ w(E), the spectrum hardened by 5 mm of aluminium and weighted by
// 1 mm of caesium iodide (energy-integrating); with detector "None" the integrating switch has no effect.
TEST_F(SpectralSimulationTest, PolychromaticSlabMatchesTheFilteredSpectrumSum)
{
	Mesh slab = MeshTest::cube(10.f);
	Sim sim(nullptr, {&slab});
	smallScan(sim);
	sim.p_simulationMode = Sim::Polychromatic;
	sim.p_tubeVoltage = 80.f;
	// Measured with a run of the same simulation; the geometry is not changed afterwards, so the
	// length holds for the later runs too.
	const double path = centralRayLengthInCube(sim, 10.0);

	std::vector<float> energies, weights, muAl;
	ASSERT_TRUE(Spectral::loadXRaySpectrum(1.f, 80.f, 7.f, energies, weights));
	// This layer and the detector below repeat the defaults of the simulation, since the test sets
	// only mode and tube voltage. A changed default has to be changed here as well.
	Spectral::applyPrefilter(energies, "Al", 5.f, 0.0027f, weights);
	Spectral::applyDetector(energies, "Cesium_Iodide", 1.f, 0.00451f, true, weights);
	ASSERT_TRUE(Spectral::loadMuRho("Al", energies, muAl));
	double sum = 0.0, attenuated = 0.0;
	for (size_t e = 0; e < energies.size(); ++e)
	{
		sum += weights[e];
		attenuated += weights[e] * std::exp(-double(muAl[e]) * 2.7e-3 * path);
	}
	// Dividing by the sum without the slab cancels the overall scale of the spectrum, so only its
	// shape matters.
	const double expected = -std::log(attenuated / sum);
	EXPECT_NEAR(centralValue(sim), expected, 0.01 * expected);

	sim.p_detectorMaterial = Sim::DetectorNone;
	// Taken while the integrating switch is still on; the next run differs from this one in that
	// switch alone.
	const double integrating = centralValue(sim);
	sim.p_energyIntegratingDetector = false;
	EXPECT_NEAR(centralValue(sim), integrating, 1e-6);
}

// A simulation of a circular trajectory logs no error, from its construction to the end of its run.
TEST_F(SpectralSimulationTest, CircularRunLogsNoError)
{
	Mesh slab = MeshTest::cube(10.f);
	// Opened before the simulation is built, because records logged by the constructor count too.
	LogRecorder log;
	Sim sim(nullptr, {&slab});
	sim.p_frames = 3;
	sim.p_width = 4;
	sim.p_height = 2;
	sim.compute();
	EXPECT_EQ(sim.status(), 0);
	// Compares levels over all categories, not just that of the simulation. Warnings are let
	// through.
	for (const Log::Record& r : log.records())
		EXPECT_LT(r.level, int(Log::ERROR)) << r.category << ": " << r.text;
}
