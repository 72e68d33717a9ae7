// The detector and pre-filter tables of the spectral simulation.

#include "ct/simulation/spectral/SpectralData.h"
#include "ct/simulation/spectral/SpectralXRaySimulation.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using Sim = SpectralXRaySimulation;

// Checks the static material tables against literal expectations and against the attenuation
// loader: display names in key order, single entries with their densities, look-ups just past the
// last key, and the loading of each attenuation id. The tables are read without building a
// simulation, so the tests share no state and can run in any order.
TEST(SpectralMaterialTables, DisplayNamesInKeyOrder)
{
	EXPECT_EQ(Sim::displayNames(Sim::m_prefilterDict),
			  "None, Aluminum, Beryllium, Carbon, Copper, Gold, Lead, PTFE, Silver, Tin, Titanium, Tungsten");
	EXPECT_EQ(Sim::displayNames(Sim::m_detectorDict),
			  "None, Amorphous Selenium, Amorphous Silicon, Bismuth Germanium Oxide, Cadmium Telluride, Cadmium Tungstate, "
			  "Cadmium Zinc Telluride, Cesium Iodide, Gadolinium Oxysulfide, Silicon, Sodium Iodide");
	EXPECT_EQ(Sim::m_detectorDict.size(), 11u);
	EXPECT_EQ(Sim::m_prefilterDict.size(), 12u);
}

TEST(SpectralMaterialTables, EntriesAndDensities)
{
	EXPECT_EQ(Sim::detectorInfo(Sim::DetectorNone), (Sim::MaterialInfo{"None", "None", 0.0f}));
	EXPECT_EQ(Sim::prefilterInfo(Sim::PrefilterNone), (Sim::MaterialInfo{"None", "None", 0.0f}));
	// Two detector entries share the silicon data and differ in density.
	EXPECT_EQ(Sim::detectorInfo(Sim::AmorphousSilicon), (Sim::MaterialInfo{"Amorphous Silicon", "Si", 0.0022f}));
	EXPECT_EQ(Sim::detectorInfo(Sim::Silicon), (Sim::MaterialInfo{"Silicon", "Si", 0.00233f}));
	EXPECT_EQ(Sim::prefilterInfo(Sim::PTFE), (Sim::MaterialInfo{"PTFE", "Polytetrafluoroethylene_(Teflon)", 0.0022f}));
	EXPECT_EQ(Sim::detectorInfo(Sim::CesiumIodide), (Sim::MaterialInfo{"Cesium Iodide", "Cesium_Iodide", 0.00451f}));
	// The physical densities of these four materials (g/cm³ × 0.001).
	EXPECT_EQ(std::get<2>(Sim::prefilterInfo(Sim::Tungsten)), 0.01925f);
	EXPECT_EQ(std::get<2>(Sim::prefilterInfo(Sim::Titanium)), 0.004506f);
	EXPECT_EQ(std::get<2>(Sim::detectorInfo(Sim::BismuthGermaniumOxide)), 0.00713f);
	EXPECT_EQ(std::get<2>(Sim::detectorInfo(Sim::CadmiumZincTelluride)), 0.00578f);

	// With 11 detector and 12 pre-filter entries, 11 and 12 are the first codes past the end; such
	// a look-up must throw instead of handing back a default entry.
	EXPECT_THROW(Sim::detectorInfo(static_cast<Sim::DetectorMaterials>(11)), std::out_of_range);
	EXPECT_THROW(Sim::prefilterInfo(static_cast<Sim::PrefilterMaterials>(12)), std::out_of_range);
}

TEST(SpectralMaterialTables, EveryMaterialIdHasAttenuationData)
{
	// Opened before the first load, so that the count at the end covers both tables and the
	// aluminium load.
	LogRecorder rec(3);
	auto check = [](const auto& table) {
		for (const auto& [key, info] : table)
		{
			// Key 0 is the "None" entry, whose id names no material and so has no data to load.
			if (key == 0)
				continue;
			std::vector<float> mu;
			EXPECT_TRUE(Spectral::loadMuRho(std::get<1>(info), {10, 60, 150}, mu)) << std::get<1>(info);
		}
	};
	check(Sim::m_detectorDict);
	check(Sim::m_prefilterDict);
	std::vector<float> mu;
	EXPECT_TRUE(Spectral::loadMuRho("Al", {60}, mu)); // the default mesh material
	EXPECT_EQ(rec.count(), 0u);
}
