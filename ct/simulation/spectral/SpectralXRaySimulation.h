#pragma once

#include <map>
#include <string>
#include <tuple>

namespace Ostrelan::CT
{
	/// Spectral X-ray simulation of projections through a CT volume and surface meshes, with tube,
	/// pre-filter and detector models. This header holds its material tables; the materials are
	/// identified by the ids of the X-ray data repository.
	class SpectralXRaySimulation
	{
	public:
		/// Detector layer materials, the keys of m_detectorDict.
		enum DetectorMaterials
		{
			DetectorNone = 0,
			AmorphousSelenium = 1,
			AmorphousSilicon = 2,
			BismuthGermaniumOxide = 3,
			CadmiumTelluride = 4,
			CadmiumTungstate = 5,
			CadmiumZincTelluride = 6,
			CesiumIodide = 7,
			GadoliniumOxysulfide = 8,
			Silicon = 9,
			SodiumIodide = 10
		};

		/// Pre-filter materials, the keys of m_prefilterDict.
		enum PrefilterMaterials
		{
			PrefilterNone = 0,
			Aluminum = 1,
			Beryllium = 2,
			Carbon = 3,
			Copper = 4,
			Gold = 5,
			Lead = 6,
			PTFE = 7,
			Silver = 8,
			Tin = 9,
			Titanium = 10,
			Tungsten = 11
		};

		/// (display name, material id of the X-ray data repository, density in g/mm³)
		using MaterialInfo = std::tuple<std::string, std::string, float>;

		/// Built once when the library is loaded, in key order; never changed afterwards.
		static std::map<DetectorMaterials, MaterialInfo> m_detectorDict;
		static std::map<PrefilterMaterials, MaterialInfo> m_prefilterDict;

		/// The entry of a key; throws std::out_of_range for a key the table does not hold.
		static const MaterialInfo& detectorInfo(DetectorMaterials key);
		static const MaterialInfo& prefilterInfo(PrefilterMaterials key);

		/// The display names of a table in key order joined by ", " (the "values" text of a material setting).
		template <class Key>
		static std::string displayNames(const std::map<Key, MaterialInfo>& table)
		{
			std::string text;
			for (const auto& [key, info] : table)
				text += (text.empty() ? "" : ", ") + std::get<0>(info);
			return text;
		}
	};
}
