#pragma once

#include "ct/data/FullGeometryRepresentation.h"
#include "ct/data/GeometryAlgorithm.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/core/SubProperty.h"
#include "host/lib/Algorithm.h"
#include "host/lib/Progress.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class Mesh;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Simulated X-ray projections of a CT volume (Hounsfield units) and of surface meshes, polychromatic
	/// (tube spectrum, two pre-filters, a detector layer) or at one photon energy, optionally with photon
	/// noise and log conversion. Everything in the beam is reduced to the basis materials water ("H2O",
	/// channel 0) and aluminium ("Al", channel 1): the CT volume through the CT-number operators inside the
	/// projector, each mesh through the decomposition of its material onto the two bases.
	///
	/// The acquisition geometry lives in a working projection set of one 1 × 1 pixel frame per projection
	/// whose cone-beam metadata holds the geometry generators (a parametric circular scan by default; a
	/// snapshot after matrices were loaded or `setGeometry`). `compute` lays those frames out at full size,
	/// simulates, hands a copy over as output and shrinks them again. Status: 1 on entry and on every
	/// failure (logged under "CT.SpectralXRaySimulation"), 3 when cancelled through the progress (checked
	/// after the volume, after each mesh and after the intensities), 0 on success; a run that does not
	/// succeed leaves no new output.
	class SpectralXRaySimulation : public Algorithm, public SignalReceiver
	{
	public:
		enum SimulationMode
		{
			Polychromatic = 0,
			Monochromatic = 1
		};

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

		/// volume may be null (meshes only); the meshes are borrowed, as is the volume.
		SpectralXRaySimulation(const SharedImageSet* volume, std::vector<Mesh*> meshes);
		~SpectralXRaySimulation() override;

		/// At most one CT volume and any number of meshes, at least one of the two.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Settings and both sub-algorithm blocks; a material code outside its table is refused (warning)
		/// and the previous value kept. A geometry block whose "loadMatrices" is on loads the matrices again.
		void configure(const Properties* properties) override;
		/// Settings and both sub-algorithm blocks, the blocks hidden.
		void configuration(Properties* properties) const override;
		void compute() override;
		/// The output of the last successful run, once; an empty slot otherwise.
		OwningDataList takeOutput() override;

		/// Installs a per-frame geometry of exactly "frames" entries and selects a snapshot of it. False
		/// (logged, nothing changed) for another length, or when no snapshot generator could be made.
		bool setGeometry(std::vector<GeometryUtils::FullGeometryRepresentation>& geometry);

		SharedImageSet* projections() const { return m_projections.get(); }
		const SharedImageSet* volume() const { return m_volume; }
		const std::vector<GeometryUtils::FullGeometryRepresentation>& generatorGeometry() const { return m_generatorGeometry; }

		/// Lays out count single-channel float frames of width × height pixels spanning the detector, drops
		/// frames beyond count, numbers the frames (i, count); with a list, fills it with the default frame
		/// geometry (source at (0, 0, 1200) in detector space).
		static void initializeProjectionFrames(SharedImageSet& set, int count, int width, int height, float detectorSizeX,
											   float detectorSizeY, std::vector<GeometryUtils::FullGeometryRepresentation>* list = nullptr);

		/// The display names of a table in key order joined by ", " (the "values" text of a material setting).
		template <class Key>
		static std::string displayNames(const std::map<Key, MaterialInfo>& table)
		{
			std::string text;
			for (const auto& [key, info] : table)
				text += (text.empty() ? "" : ", ") + std::get<0>(info);
			return text;
		}

		Parameter<SimulationMode> p_simulationMode{"simulationMode", Monochromatic, this};
		Parameter<float> p_detectorSizeX{"detectorSizeX", 300.f, this};
		Parameter<float> p_detectorSizeY{"detectorSizeY", 300.f, this};
		Parameter<int> p_width{"width", 512, this};
		Parameter<int> p_height{"height", 512, this};
		Parameter<int> p_frames{"frames", 400, this};
		Parameter<bool> p_visualizeGeometry{"visualizeGeometry", true, this};
		/// "meshMaterial" + i and "meshDensity" + i (g/cm³) of mesh i, registered after "geometryAlg".
		std::vector<Parameter<std::string>> p_meshMaterials;
		std::vector<Parameter<float>> p_meshDensities;
		Parameter<bool> p_logConversion{"logConversion", true, this};
		Parameter<float> p_tubeVoltage{"tubeVoltage", 120.f, this};
		Parameter<float> p_energyResolution{"energyResolution", 1.f, this};
		Parameter<float> p_anodeAngle{"anodeAngle", 7.f, this};
		Parameter<PrefilterMaterials> p_prefilterMaterial0{"prefilterMaterial0", Aluminum, this};
		Parameter<float> p_prefilterThickness0{"prefilterThickness0", 5.f, this};
		Parameter<PrefilterMaterials> p_prefilterMaterial1{"prefilterMaterial1", PrefilterNone, this};
		Parameter<float> p_prefilterThickness1{"prefilterThickness1", 0.f, this};
		Parameter<DetectorMaterials> p_detectorMaterial{"detectorMaterial", CesiumIodide, this};
		Parameter<float> p_detectorThickness{"detectorThickness", 1.f, this};
		Parameter<bool> p_energyIntegratingDetector{"energyIntegratingDetector", true, this};
		Parameter<float> p_xrayEnergy{"xrayEnergy", 120.f, this};
		Parameter<bool> p_addNoise{"addNoise", false, this};
		Parameter<int> p_photonsPerPixel{"photonsPerPixel", 10000, this};
		SubProperty<std::unique_ptr<ProjectionMatrixIoAlgorithm>> p_matrixIOAlg{"matrixIOAlg", nullptr, this};
		SubProperty<std::unique_ptr<GeometryAlgorithm>> p_geometryAlg{"geometryAlg", nullptr, this};

	private:
		void setUpAttributes();
		void createMeshSettings();
		void createDefaultGenerator();
		void createSubAlgorithms();
		void connectReactions();
		void updateModeVisibility();
		void updateLoaderPixelSpacing();
		void refreshFrames();
		void onMatricesLoaded();
		/// Selects a snapshot of the working set's current geometry; false when none could be made.
		bool selectSnapshot();

		/// The run without its boundary; false (logged) on any failure.
		bool run();
		bool assembleSpectrum(std::vector<float>& energies, std::vector<float>& weights) const;
		bool projectVolume(SharedImageSet& intDensity) const;
		bool addMeshes(SharedImageSet& intDensity, const std::vector<float>& energies, const std::vector<float>& weights, Progress::Task& task);
		/// Counts a finished step; false (status 3, logged) when the progress asks to stop.
		bool stepDone(Progress::Task& task);
		bool addNoise();
		void convertToLog();
		void takeOverResult();

		std::vector<GeometryUtils::FullGeometryRepresentation> m_generatorGeometry;
		std::vector<GeometryUtils::FullGeometryRepresentation> m_loadedGeometry;
		const SharedImageSet* m_volume = nullptr;
		std::vector<Mesh*> m_meshes;
		std::unique_ptr<SharedImageSet> m_output;
		std::unique_ptr<SharedImageSet> m_projections;
	};
}
