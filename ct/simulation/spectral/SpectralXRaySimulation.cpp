#include "ct/simulation/spectral/SpectralXRaySimulation.h"

namespace Ostrelan::CT
{
	// Densities in g/mm³ (g/cm³ × 0.001).
	std::map<SpectralXRaySimulation::DetectorMaterials, SpectralXRaySimulation::MaterialInfo> SpectralXRaySimulation::m_detectorDict = {
		{DetectorNone, {"None", "None", 0.0f}},
		{AmorphousSelenium, {"Amorphous Selenium", "Se", 0.00436f}},
		{AmorphousSilicon, {"Amorphous Silicon", "Si", 0.0022f}},
		{BismuthGermaniumOxide, {"Bismuth Germanium Oxide", "Bismuth_Germanium_oxide", 0.00713f}},
		{CadmiumTelluride, {"Cadmium Telluride", "Cadmium_Telluride", 0.00585f}},
		{CadmiumTungstate, {"Cadmium Tungstate", "Cadmium_Tungstate", 0.0079f}},
		{CadmiumZincTelluride, {"Cadmium Zinc Telluride", "Cadmium_Zinc_Telluride", 0.00578f}},
		{CesiumIodide, {"Cesium Iodide", "Cesium_Iodide", 0.00451f}},
		{GadoliniumOxysulfide, {"Gadolinium Oxysulfide", "Gadolinium_Oxysulfide", 0.00744f}},
		{Silicon, {"Silicon", "Si", 0.00233f}},
		{SodiumIodide, {"Sodium Iodide", "Sodium_Iodide", 0.00367f}},
	};

	std::map<SpectralXRaySimulation::PrefilterMaterials, SpectralXRaySimulation::MaterialInfo> SpectralXRaySimulation::m_prefilterDict = {
		{PrefilterNone, {"None", "None", 0.0f}},
		{Aluminum, {"Aluminum", "Al", 0.0027f}},
		{Beryllium, {"Beryllium", "Be", 0.00185f}},
		{Carbon, {"Carbon", "C", 0.00226f}},
		{Copper, {"Copper", "Cu", 0.00894f}},
		{Gold, {"Gold", "Au", 0.01928f}},
		{Lead, {"Lead", "Pb", 0.01135f}},
		{PTFE, {"PTFE", "Polytetrafluoroethylene_(Teflon)", 0.0022f}},
		{Silver, {"Silver", "Ag", 0.0105f}},
		{Tin, {"Tin", "Sn", 0.00729f}},
		{Titanium, {"Titanium", "Ti", 0.004506f}},
		{Tungsten, {"Tungsten", "W", 0.01925f}},
	};

	const SpectralXRaySimulation::MaterialInfo& SpectralXRaySimulation::detectorInfo(DetectorMaterials key)
	{
		return m_detectorDict.at(key);
	}

	const SpectralXRaySimulation::MaterialInfo& SpectralXRaySimulation::prefilterInfo(PrefilterMaterials key)
	{
		return m_prefilterDict.at(key);
	}
}
