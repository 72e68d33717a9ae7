/*
 * Simulates X-ray projections of an optional CT volume and a list of meshes. A run builds a
 * normalised spectrum, projects all objects into two-channel images of integrated basis-material
 * densities, turns these into intensities, and then optionally adds noise and takes the negative
 * logarithm. One projection set, m_projections, lives as long as the object: between runs it holds
 * 1×1 frames that carry the geometry, and during a run it is enlarged, used as scratch space for
 * the meshes and filled with the result. The selected geometry generator decides the frames'
 * geometry, and parameter signals keep the set, the matrix loader and the generator's geometry in
 * step.
 */
#include "ct/simulation/spectral/SpectralXRaySimulation.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamDisplayOptions.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/GeometryAlgorithm.h"
#include "ct/data/GeometryGenerator.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/ParametricGeometryGenerator.h"
#include "ct/data/ProjectionUtils.h"
#include "ct/data/SourceDataComponent.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/registry/Registries.h"
#include "ct/simulation/spectral/CTToDensity.h"
#include "ct/simulation/spectral/CTToMuRhoBasis.h"
#include "ct/simulation/spectral/SpectralData.h"
#include "ct/simulation/spectral/SpectralIntensity.h"
#include "ct/simulation/spectral/SpectralLayers.h"
#include "ct/simulation/spectral/SpectralScript.h"
#include "host/core/Log.h"
#include "host/gl/GlFilterSet.h"
#include "host/gl/GlNoiseFilter.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/DataList.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <exception>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.SpectralXRaySimulation";
		// The order fixes the channels of the integrated densities: channel 0 is water, channel 1
		// aluminium. projectVolume, addMeshes and the intensity conversion all rely on it, so a
		// change here has to be made in each of them.
		const std::vector<std::string> kBasisMaterials = {"H2O", "Al"};

		std::string printed(float value)
		{
			char text[64];
			std::snprintf(text, sizeof(text), "%f", double(value));
			return text;
		}

		/// A float frame of the descriptor: a GPU image while a context is current, else a CPU image.
		std::shared_ptr<SharedImage> newFrame(const ImageDescriptor& descriptor)
		{
			if (GL::hasCurrentContext())
				return std::make_shared<SharedImage>(std::make_unique<GlImage>(descriptor, 0, nullptr));
			return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(descriptor)));
		}

		/// The entry of a stored material code, or null; looked up without the map's subscript (which would
		/// insert into the process-wide table) and without forming an enumeration value outside its range.
		template <typename Key>
		const SpectralXRaySimulation::MaterialInfo* materialEntry(const std::map<Key, SpectralXRaySimulation::MaterialInfo>& table, int code)
		{
			for (const auto& [key, info] : table)
				if (int(key) == code)
					return &info;
			return nullptr;
		}

		template <typename Key>
		int storedCode(const Parameter<Key>& setting)
		{
			// The enumeration converts to int on return, which is the form materialEntry compares,
			// so a code outside the table can still be looked up and logged.
			return *setting.operator->();
		}

		/// Puts a material setting back to its previous value when the stored code is not in its table.
		template <typename Key>
		void refuseUnknownMaterial(Parameter<Key>& setting, Key previous, const std::map<Key, SpectralXRaySimulation::MaterialInfo>& table)
		{
			// Runs after the new settings have been read, so the caller has to save the previous
			// value beforehand. A code found in the table leaves the setting as it is.
			const int code = storedCode(setting);
			if (materialEntry(table, code))
				return;
			LOG_WARN(kCategory, "Unknown material code " << code << " for \"" << setting.name() << "\"; keeping " << int(previous) << ".");
			setting = previous;
		}
	}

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

	// Each entry holds the display name, the name under which the attenuation table is loaded, and
	// the density. assembleSpectrum picks the last two by position, so the order inside an entry
	// matters. The None entry is never applied as a layer.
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
		// Unlike the subscript operator, at() throws std::out_of_range for an unknown key and
		// leaves the shared table unchanged.
		return m_detectorDict.at(key);
	}

	const SpectralXRaySimulation::MaterialInfo& SpectralXRaySimulation::prefilterInfo(PrefilterMaterials key)
	{
		return m_prefilterDict.at(key);
	}

	SpectralXRaySimulation::SpectralXRaySimulation(const SharedImageSet* volume, std::vector<Mesh*> meshes)
		: m_volume(volume)
		, m_meshes(std::move(meshes))
	{
		// The steps below depend on their order. The projection set must exist before the
		// generator and the sub-algorithms that refer to it, modern geometry must be on before
		// createDefaultGenerator, which gives up on legacy geometry, and connectReactions
		// dereferences the matrix loader made by createSubAlgorithms.
		setUpAttributes();
		createMeshSettings();
		p_photonsPerPixel.setAttribute("hidden", "true");
		p_addNoise.signalValueChanged.connect(this, [this] { p_photonsPerPixel.setAttribute("hidden", p_addNoise.value() ? "false" : "true"); });

		m_projections = Utils::makeConeBeamData();
		ConeBeamMetadata::get(*m_projections).enableModernGeometry();
		// One pixel per frame is enough while only the geometry is needed; run() allocates the
		// real size.
		initializeProjectionFrames(*m_projections, p_frames.value(), 1, 1, p_detectorSizeX.value(), p_detectorSizeY.value(), &m_loadedGeometry);
		ConeBeamDisplayOptions& display = ConeBeamDisplayOptions::getOrCreate(*m_projections);
		display.p_renderMode3d = ConeBeamDisplayOptions::Outline;
		display.p_renderSource = true;
		createDefaultGenerator();
		createSubAlgorithms();
		connectReactions();
		// Emitted by hand once the reaction is connected, so that the visibility of the settings
		// matches the initial mode without a change by the user.
		p_simulationMode.signalValueChanged.emitSignal();
	}

	SpectralXRaySimulation::~SpectralXRaySimulation()
	{
		// The sub-algorithms point into the working set and the loaded list: they go first.
		p_geometryAlg.setValue(nullptr);
		p_matrixIOAlg.setValue(nullptr);
		m_projections.reset();
	}

	void SpectralXRaySimulation::setUpAttributes()
	{
		p_simulationMode.setAttribute("values", "Polychromatic, Monochromatic");
		p_simulationMode.setParamType(8);
		for (Parameter<float>* size : {&p_detectorSizeX, &p_detectorSizeY})
		{
			size->setAttribute("min", "0.1");
			size->setAttribute("suffix", " mm");
			size->setAttribute("decimals", "2");
		}
		for (Parameter<int>* pixels : {&p_width, &p_height})
		{
			pixels->setAttribute("min", "1");
			pixels->setAttribute("suffix", " pixel");
		}
		p_frames.setAttribute("min", "1");
		p_tubeVoltage.setAttribute("min", printed(10.f));
		p_tubeVoltage.setAttribute("max", printed(500.f));
		p_tubeVoltage.setAttribute("suffix", " kV");
		p_tubeVoltage.setAttribute("decimals", "1");
		p_energyResolution.setAttribute("suffix", " keV");
		// Stays hidden in both modes, as updateModeVisibility does not touch it; the value is
		// still used when a spectrum is loaded or generated.
		p_energyResolution.setAttribute("hidden", "true");
		p_energyResolution.setAttribute("decimals", "1");
		p_anodeAngle.setAttribute("suffix", " °");
		p_anodeAngle.setAttribute("decimals", "1");
		const std::string prefilterNames = displayNames(m_prefilterDict);
		const std::pair<Parameter<PrefilterMaterials>*, Parameter<float>*> prefilters[] = {{&p_prefilterMaterial0, &p_prefilterThickness0},
																						   {&p_prefilterMaterial1, &p_prefilterThickness1}};
		for (int i = 0; i < 2; ++i)
		{
			auto [material, thickness] = prefilters[i];
			material->setAttribute("values", prefilterNames);
			material->setAttribute("label", "Prefilter #" + std::to_string(i + 1));
			material->setParamType(8);
			thickness->setAttribute("label", "Thickness prefilter #" + std::to_string(i + 1));
			thickness->setAttribute("suffix", " mm");
			thickness->setAttribute("decimals", "2");
			thickness->setAttribute("min", "0.0");
		}
		p_detectorMaterial.setAttribute("values", displayNames(m_detectorDict));
		p_detectorMaterial.setParamType(8);
		p_detectorThickness.setAttribute("suffix", " mm");
		p_detectorThickness.setAttribute("decimals", "2");
		p_detectorThickness.setAttribute("min", "0.0");
		p_xrayEnergy.setAttribute("label", "X-ray energy");
		p_xrayEnergy.setAttribute("min", printed(10.f));
		p_xrayEnergy.setAttribute("max", printed(500.f));
		p_xrayEnergy.setAttribute("suffix", " keV");
		p_xrayEnergy.setAttribute("decimals", "1");
	}

	void SpectralXRaySimulation::createMeshSettings()
	{
		// Room for every mesh first: a registered parameter must never move.
		p_meshMaterials.reserve(m_meshes.size());
		p_meshDensities.reserve(m_meshes.size());
		for (size_t i = 0; i < m_meshes.size(); ++i)
		{
			// A null mesh gets its settings too, with an empty name in the labels, so that index i
			// means the same mesh in m_meshes, p_meshMaterials and p_meshDensities.
			const std::string name = m_meshes[i] ? m_meshes[i]->name() : std::string();
			Parameter<std::string>& material = p_meshMaterials.emplace_back("meshMaterial" + std::to_string(i), std::string(), this);
			material = std::string("Al");
			material.setAttribute("label", name + " material");
			Parameter<float>& density = p_meshDensities.emplace_back("meshDensity" + std::to_string(i), 0.f, this);
			// Mesh densities are entered in g/cm³, while the material tables above use g/mm³;
			// addMeshes applies the factor 0.001.
			density = 2.7f;
			density.setAttribute("label", name + " density");
			density.setAttribute("suffix", " g/cm³");
			density.setAttribute("decimals", "2");
			density.setAttribute("min", "0.0");
		}
	}

	void SpectralXRaySimulation::createDefaultGenerator()
	{
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*m_projections);
		// A generator that is already selected is kept, and legacy geometry gets none.
		if (metadata.selectedGenerator() || metadata.usingLegacyGeometry())
			return;
		// The generator is not fitted to the projections: their frames still hold placeholder geometry (every
		// source at one point), from which no trajectory can be fitted, and every number is set right below.
		std::unique_ptr<GeometryGenerator> generator =
			Singleton<GeometryGeneratorFactory>::instance().create("ParametricGeometryGenerator", std::nullopt);
		if (auto* parametric = dynamic_cast<ParametricGeometryGenerator*>(generator.get()))
		{
			parametric->p_sourceDetDistance = 1200.0;
			parametric->p_sourcePatDistance = 500.0;
			parametric->p_angleRange = 180.0;
			parametric->p_detRotation = 0.0;
			parametric->p_detShear = Eigen::Vector2d::Zero();
			parametric->p_detSrcXShift = 0.0;
		}
		else
			LOG_ERROR(kCategory, "Failed to create default ParametricGeometryGenerator.");
		if (!generator)
			return;
		metadata.addGenerator(std::move(generator), true, false);
		// Kept as a member because takeOverResult applies it again after the frames have been
		// rebuilt.
		if (const auto* selected = metadata.selectedGenerator(); selected && selected->get())
			m_generatorGeometry = selected->get()->computeFullGeometryRepresentation(*m_projections);
	}

	void SpectralXRaySimulation::createSubAlgorithms()
	{
		// The editor works on this very set, so m_projections must remain the same object for as
		// long as the editor exists. This is why results are cloned out of it and not moved.
		auto geometry = std::make_unique<GeometryAlgorithm>(*m_projections);
		geometry->setFactoryInfo(FactoryInfo("", "Geometry", DataList()));
		p_geometryAlg = std::move(geometry);

		// The loader writes its matrices straight into m_loadedGeometry. It gets the real pixel
		// counts and spacing from the settings, because the frames of the working set are only 1×1
		// between runs.
		auto loader = std::make_unique<ProjectionMatrixIoAlgorithm>(&m_loadedGeometry);
		loader->p_frames = p_frames.value();
		loader->p_width = p_width.value();
		loader->p_height = p_height.value();
		loader->p_pixelSpacing = Eigen::Vector2d(double(p_detectorSizeX.value()) / p_width.value(), double(p_detectorSizeY.value()) / p_height.value());
		loader->p_mode.setAttribute("hidden", "true");
		loader->setFactoryInfo(FactoryInfo("", "Matrix IO", DataList()));
		p_matrixIOAlg = std::move(loader);
	}

	void SpectralXRaySimulation::connectReactions()
	{
		// The loader is updated before the frames, so a later load already expects the new frame
		// count. The width, height and detector size reactions below follow the same pattern and
		// also renew the loader's pixel spacing.
		p_frames.signalValueChanged.connect(this, [this] {
			p_matrixIOAlg->p_frames = p_frames.value();
			refreshFrames();
		});
		p_width.signalValueChanged.connect(this, [this] {
			p_matrixIOAlg->p_width = p_width.value();
			updateLoaderPixelSpacing();
			refreshFrames();
		});
		p_height.signalValueChanged.connect(this, [this] {
			p_matrixIOAlg->p_height = p_height.value();
			updateLoaderPixelSpacing();
			refreshFrames();
		});
		for (Parameter<float>* size : {&p_detectorSizeX, &p_detectorSizeY})
			size->signalValueChanged.connect(this, [this] {
				updateLoaderPixelSpacing();
				refreshFrames();
			});
		p_matrixIOAlg->signalOutputChanged.connect(this, [this] { onMatricesLoaded(); });
		// Changes of the geometry editor reach signalParametersChanged through its sub-property.
		p_simulationMode.signalValueChanged.connect(this, [this] { updateModeVisibility(); });
	}

	void SpectralXRaySimulation::updateModeVisibility()
	{
		// The tube, filter and detector settings and the single photon energy exclude each other:
		// one group is shown exactly when the other is hidden.
		const bool polychromatic = p_simulationMode.value() == Polychromatic;
		const char* tube = polychromatic ? "false" : "true";
		for (ParameterBase* p : std::initializer_list<ParameterBase*>{&p_tubeVoltage, &p_anodeAngle, &p_prefilterMaterial0, &p_prefilterThickness0,
																	   &p_prefilterMaterial1, &p_prefilterThickness1, &p_detectorMaterial,
																	   &p_detectorThickness, &p_energyIntegratingDetector})
			p->setAttribute("hidden", tube);
		p_xrayEnergy.setAttribute("hidden", polychromatic ? "true" : "false");
	}

	void SpectralXRaySimulation::updateLoaderPixelSpacing()
	{
		// Detector size over pixel count, per axis: 300 mm over 600 pixels gives 0.5 mm. Changing
		// either one changes the spacing, so the reactions for both call this.
		p_matrixIOAlg->p_pixelSpacing =
			Eigen::Vector2d(double(p_detectorSizeX.value()) / p_width.value(), double(p_detectorSizeY.value()) / p_height.value());
	}

	void SpectralXRaySimulation::refreshFrames()
	{
		// Passing the list clears m_loadedGeometry and refills it with placeholders, so it again
		// has one entry per frame. Matrices loaded earlier are no longer in it afterwards.
		initializeProjectionFrames(*m_projections, p_frames.value(), 1, 1, p_detectorSizeX.value(), p_detectorSizeY.value(), &m_loadedGeometry);
		const auto* selected = ConeBeamMetadata::get(*m_projections).selectedGenerator();
		if (!selected || !selected->get())
			return;
		m_generatorGeometry = selected->get()->computeFullGeometryRepresentation(*m_projections);
		// The representations are matched to frames by index, so they are applied only when there
		// is exactly one per frame; otherwise the frames keep their placeholder geometry.
		if (m_generatorGeometry.size() == size_t(m_projections->size()))
			GeometryUtils::applyFullGeometryRepresentation(*m_projections, m_generatorGeometry);
		else
			LOG_ERROR(kCategory, "Mismatch between number of frames and FullGeometryRepresentation vector");
	}

	void SpectralXRaySimulation::onMatricesLoaded()
	{
		if (p_matrixIOAlg->status() != 0)
		{
			LOG_ERROR(kCategory, "Failed to load projection matrices. ");
			return;
		}
		// The matrices go into the frames first, because the snapshot generator is created from
		// the set and would otherwise be given the old geometry.
		GeometryUtils::applyFullGeometryRepresentation(*m_projections, m_loadedGeometry);
		if (selectSnapshot())
			p_geometryAlg->p_loadMatrices = true;
	}

	bool SpectralXRaySimulation::selectSnapshot()
	{
		std::unique_ptr<GeometryGenerator> snapshot =
			Singleton<GeometryGeneratorFactory>::instance().create("SnapshotGenerator", std::cref(*m_projections));
		// Without a snapshot the previously selected generator stays in charge, and run() would
		// compute its geometry and not the loaded one; hence the false result.
		if (!snapshot)
			return false;
		ConeBeamMetadata::get(*m_projections).addGenerator(std::move(snapshot), true, false);
		return true;
	}

	bool SpectralXRaySimulation::setGeometry(std::vector<GeometryUtils::FullGeometryRepresentation>& geometry)
	{
		// Checked before anything is changed, so a refused list leaves both the stored geometry
		// and the frames as they were.
		if (geometry.size() != size_t(p_frames.value()))
		{
			LOG_ERROR(kCategory, "Mismatch between provided number of frames and FullGeometryRepresentation vector");
			return false;
		}
		// The caller may pass m_loadedGeometry itself; copying is then pointless and is skipped.
		if (&geometry != &m_loadedGeometry)
			m_loadedGeometry = geometry;
		GeometryUtils::applyFullGeometryRepresentation(*m_projections, m_loadedGeometry);
		return selectSnapshot();
	}

	bool SpectralXRaySimulation::createCompatible(const DataList& data, Algorithm** out)
	{
		// At most one CT volume is accepted, and meshes alone are enough. A null out only asks
		// whether the data fit, without creating an algorithm.
		const std::vector<SharedImageSet*> volumes = data.getImages(Data::Volume, Data::CT);
		if (volumes.size() >= 2)
			return false;
		const std::vector<Mesh*> meshes = data.getSurfaces();
		if (volumes.empty() && meshes.empty())
			return false;
		if (out)
			*out = new SpectralXRaySimulation(volumes.empty() ? nullptr : volumes.front(), meshes);
		return true;
	}

	void SpectralXRaySimulation::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// Saved before the base class overwrites the settings, so that a code missing from its
		// table can be rolled back to the value it replaced.
		const PrefilterMaterials prefilter0 = p_prefilterMaterial0.value();
		const PrefilterMaterials prefilter1 = p_prefilterMaterial1.value();
		const DetectorMaterials detector = p_detectorMaterial.value();
		Algorithm::configure(properties);
		refuseUnknownMaterial(p_prefilterMaterial0, prefilter0, m_prefilterDict);
		refuseUnknownMaterial(p_prefilterMaterial1, prefilter1, m_prefilterDict);
		refuseUnknownMaterial(p_detectorMaterial, detector, m_detectorDict);
		const Properties* geometry = properties->subProperties("geometryAlg");
		bool loadMatrices = false;
		// The flag is read from the stored properties and not from the geometry editor. Loading
		// runs after Algorithm::configure, when the loader has received its own settings.
		if (geometry && p_matrixIOAlg && geometry->param("loadMatrices", loadMatrices) && loadMatrices)
		{
			p_matrixIOAlg->compute();
			// A successful load sets this flag in onMatricesLoaded; it is cleared again once the
			// load has been carried out here.
			p_geometryAlg->p_loadMatrices = false;
		}
	}

	void SpectralXRaySimulation::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Algorithm::configuration(properties);
		for (const char* block : {"matrixIOAlg", "geometryAlg"})
			if (Properties* sub = properties->subProperties(block))
			{
				// This is a copy, so the added attribute takes effect only through setAttributes
				// below.
				Properties::Attributes attributes = sub->attributes();
				attributes.emplace_back("hidden", "true");
				sub->setAttributes(attributes);
			}
	}

	OwningDataList SpectralXRaySimulation::takeOutput()
	{
		OwningDataList list;
		list.add(std::move(m_output));
		return list;
	}

	void SpectralXRaySimulation::initializeProjectionFrames(SharedImageSet& set, int count, int width, int height, float detectorSizeX,
															float detectorSizeY, std::vector<GeometryUtils::FullGeometryRepresentation>* list)
	{
		// Surplus frames are cut from the end; the loop below then replaces those that remain and
		// adds the missing ones, so the set ends with exactly count frames.
		if (set.size() > count)
			set.remove(count, set.size() - count);
		ImageDescriptor descriptor(PixelType::Float, width, height, 1, 1);
		// The pixel spacing follows from the detector size, so the physical detector is the same
		// at any resolution: 400 mm is one 400 mm pixel in a 1×1 frame and 0.5 mm per pixel at
		// width 800.
		descriptor.setSpacing(Eigen::Vector3d(double(detectorSizeX / float(width)), double(detectorSizeY / float(height)), 1.0), true);
		if (list)
			list->clear();
		for (int i = 0; i < count; ++i)
		{
			if (i < set.size())
				set.replace(i, newFrame(descriptor));
			else
				set.add(newFrame(descriptor));
			// The source is a copy, so the location set next reaches only the list entry, while
			// the detector is a reference and its index and range are stored in the frame itself.
			SourceDataComponent source(*SourceDataComponent::getOrCreate(set, i));
			source.p_locationSourceInDetectorSpace = Eigen::Vector3d(0.0, 0.0, 1200.0);
			DetectorDataComponent& detector = *DetectorDataComponent::getOrCreate(set, i);
			detector.p_persistentIndexAndRange = Eigen::Vector2i(i, count);
			if (list)
				list->emplace_back(source, detector, ImageDescriptorWorld(descriptor, set.get(i)->matrixToWorld()));
		}
	}

	void SpectralXRaySimulation::compute()
	{
		// Every early exit leaves a non-zero status: 1 for a failure, or Cancelled when stepDone
		// has set it. Only a complete run reaches the 0 at the end.
		setStatus(1);
		LOG_INFO(kCategory, "Starting spectral X-ray simulation...");
		bool ok = false;
		try
		{
			ok = run();
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kCategory, "The spectral X-ray simulation failed: " << e.what());
		}
		catch (...)
		{
			LOG_ERROR(kCategory, "The spectral X-ray simulation failed with an unknown exception.");
		}
		if (!ok)
			return;
		LOG_INFO(kCategory, "Spectral X-ray simulation completed successfully");
		setStatus(0);
	}

	bool SpectralXRaySimulation::run()
	{
		const int frames = p_frames.value(), width = p_width.value(), height = p_height.value();
		// The sizes are tested as not greater than zero, which also refuses NaN;
		// initializeProjectionFrames divides by width and height.
		if (frames < 1 || width < 1 || height < 1 || !(p_detectorSizeX.value() > 0.f) || !(p_detectorSizeY.value() > 0.f))
		{
			LOG_ERROR(kCategory, "\"frames\", \"width\", \"height\" and the detector size must be positive.");
			return false;
		}
		// No list is passed, so the geometry in m_loadedGeometry survives the run.
		initializeProjectionFrames(*m_projections, frames, width, height, p_detectorSizeX.value(), p_detectorSizeY.value());
		const auto* selected = ConeBeamMetadata::get(*m_projections).selectedGenerator();
		if (!selected || !selected->get())
			return false;
		if (!GL::hasCurrentContext())
		{
			LOG_ERROR(kCategory, "The simulation needs a current OpenGL context.");
			return false;
		}
		// Tested before the expensive projections, since addNoise divides by this number at the
		// very end.
		if (p_addNoise.value() && p_photonsPerPixel.value() < 1)
		{
			LOG_ERROR(kCategory, "\"photonsPerPixel\" must be at least 1 for photon noise; it is " << p_photonsPerPixel.value() << ".");
			return false;
		}
		// Computed anew because the frames have just gone from 1×1 to full size. The density
		// images below get the same geometry, so both sets describe the same rays.
		m_generatorGeometry = selected->get()->computeFullGeometryRepresentation(*m_projections);
		if (!GeometryUtils::applyFullGeometryRepresentation(*m_projections, m_generatorGeometry))
		{
			LOG_ERROR(kCategory, "The selected geometry generator gave no usable geometry for the frames.");
			return false;
		}

		std::unique_ptr<SharedImageSet> intDensity = Utils::makeConeBeamData();
		// Two channels per frame, one for each basis material.
		const ImageDescriptor layout(PixelType::Float, width, height, 1, 2);
		for (int i = 0; i < frames; ++i)
			intDensity->add(newFrame(layout));
		if (!GeometryUtils::applyFullGeometryRepresentation(*intDensity, m_generatorGeometry))
			return false;
		ConeBeamMetadata::get(*intDensity).enableModernGeometry();

		Progress::Task task(progress(), 3 + int(m_meshes.size()), "Simulating X-ray projections...");
		std::vector<float> energies, weights;
		if (!assembleSpectrum(energies, weights) || !projectVolume(*intDensity) || !stepDone(task))
			return false;
		if (!addMeshes(*intDensity, energies, weights, task))
			return false;
		// Writes the result over m_projections, which addMeshes has used as scratch until now.
		if (!Spectral::intDensityToIntensity(kBasisMaterials, energies, weights, *intDensity, *m_projections) || !stepDone(task))
			return false;
		// Frees the two-channel images before noise and cloning need memory of their own.
		intDensity.reset();
		// Noise must come before the logarithm, because photon counts follow the intensities and
		// not their logarithms.
		if (p_addNoise.value() && !addNoise())
			return false;
		if (p_logConversion.value())
			convertToLog();
		takeOverResult();
		return true;
	}

	bool SpectralXRaySimulation::stepDone(Progress::Task& task)
	{
		// The step is counted before the cancel test, so work already done shows in the progress.
		// The Cancelled status set below lets a caller tell this false result from a failure.
		task.incrementStep();
		if (!task.wasCanceled())
			return true;
		LOG_INFO(kCategory, "Spectral X-ray simulation cancelled.");
		setStatus(Cancelled);
		return false;
	}

	bool SpectralXRaySimulation::assembleSpectrum(std::vector<float>& energies, std::vector<float>& weights) const
	{
		if (p_simulationMode.value() == Monochromatic)
		{
			// A single bin of weight 1 lets the monochromatic mode share the rest of the pipeline;
			// filters and detector are not applied to it.
			energies = {p_xrayEnergy.value()};
			weights = {1.f};
		}
		else
		{
			const float dE = p_energyResolution.value(), kV = p_tubeVoltage.value(), angle = p_anodeAngle.value();
			// A stored spectrum is preferred; the Python script is the fallback when none can be
			// loaded for these tube settings.
			if (!Spectral::loadXRaySpectrum(dE, kV, angle, energies, weights))
			{
				LOG_INFO(kCategory, "Trying to use python script to generate missing spectrum");
				if (!Spectral::generateXRaySpectrum(dE, kV, angle, energies, weights))
					return false;
			}
			const std::pair<int, float> prefilters[] = {{storedCode(p_prefilterMaterial0), p_prefilterThickness0.value()},
														{storedCode(p_prefilterMaterial1), p_prefilterThickness1.value()}};
			// None and codes missing from the table are both skipped. The filters multiply the
			// weights, so their order makes no difference beyond rounding, and a thickness of 0
			// gives the factor 1.
			for (const auto& [code, thickness] : prefilters)
				if (const MaterialInfo* entry = code != PrefilterNone ? materialEntry(m_prefilterDict, code) : nullptr)
					Spectral::applyPrefilter(energies, std::get<1>(*entry), thickness, std::get<2>(*entry), weights);
			const int detector = storedCode(p_detectorMaterial);
			if (const MaterialInfo* entry = detector != DetectorNone ? materialEntry(m_detectorDict, detector) : nullptr)
				Spectral::applyDetector(energies, std::get<1>(*entry), p_detectorThickness.value(), std::get<2>(*entry),
										p_energyIntegratingDetector.value(), weights);
		}
		// Dividing by the sum makes an unattenuated ray come out as intensity 1: weights 2 and 6
		// become 0.25 and 0.75. The test below also stops NaN, infinity and a spectrum absorbed
		// completely.
		double sum = 0.0;
		for (float w : weights)
			sum += double(w);
		const float total = float(sum);
		if (!(total > 0.f) || !std::isfinite(total))
		{
			LOG_ERROR(kCategory, "The spectrum carries no photons after the pre-filters and the detector (weights sum to " << sum
																											  << "); nothing is simulated.");
			return false;
		}
		for (float& w : weights)
			w /= total;
		return true;
	}

	bool SpectralXRaySimulation::projectVolume(SharedImageSet& intDensity) const
	{
		using namespace ImageMath;
		// With meshes alone the densities start at zero, because addMeshes adds to whatever the
		// images hold.
		if (!m_volume)
		{
			Array<SharedImageSet> l(&intDensity);
			return l.tryAssign(Scalar<float>(0.f));
		}
		// Density times each basis weight, in g/mm³, converted inside the projector at every ray sample.
		const Array<SharedImageSet const> ct(m_volume, false, MagFilter::Nearest, Wrap::ClampToEdge, {0.f, 0.f, 0.f, 0.f});
		const auto density = ct.unaryExpr(Spectral::CTToDensity());
		const auto water = ct.binaryExpr(Scalar<int>(1), Spectral::CTToMuRhoBasis());
		const auto aluminium = ct.binaryExpr(Scalar<int>(0), Spectral::CTToMuRhoBasis());
		// The factor turns g/cm³ into g/mm³, so a sample of density 1 and basis weight 1
		// contributes 0.001 per mm. Water comes first to match kBasisMaterials.
		const auto basisDensities = Scalar<float>(0.001f) * combineChannels(density * water, density * aluminium);
		const GlCBCTProjector projector(*m_volume, intDensity);
		const CT::Status status = projector.apply(basisDensities.polyWrapper(), *m_volume, intDensity, nullptr);
		if (status != CT::Status::Success)
		{
			LOG_ERROR(kCategory, "The forward projection of the CT volume failed (status " << int(status) << ").");
			return false;
		}
		return true;
	}

	bool SpectralXRaySimulation::addMeshes(SharedImageSet& intDensity, const std::vector<float>& energies, const std::vector<float>& weights,
										   Progress::Task& task)
	{
		using namespace ImageMath;
		// l holds the sums over all objects, while p views m_projections, which serves as the
		// scratch image of one mesh at a time.
		Array<SharedImageSet> l(&intDensity), p(m_projections.get());
		for (size_t j = 0; j < m_meshes.size(); ++j)
		{
			Mesh* mesh = m_meshes[j];
			if (!mesh)
				continue;
			if (!mesh->isManifold())
				LOG_WARN(kCategory, "Mesh " << mesh->name() << " is not manifold, forward projection may not be valid.");
			Utils::meshForwardProjection(*mesh, *m_projections);
			// The fit uses the final normalised weights, so the energies that count most in the
			// detected signal also dominate the match.
			const Eigen::Matrix<float, 2, 1> c =
				Spectral::decomposeMuRho(p_meshMaterials[j].value(), kBasisMaterials[0], kBasisMaterials[1], energies, weights);
			// decomposeMuRho reports a failed load as (0, 0); a vector this short would make the
			// mesh vanish from the result without notice.
			if (double(std::sqrt(c[0] * c[0] + c[1] * c[1])) < 1e-6)
			{
				LOG_ERROR(kCategory, "Basis material decomposition of mesh failed");
				return false;
			}
			const float density = p_meshDensities[j].value();
			for (size_t k = 0; k < 2; ++k)
			{
				// The scale is basis coefficient times density in g/mm³. With coefficients (0, 1)
				// and 2.7 g/cm³, channel 0 gets nothing and channel 1 gets 0.0027 times the
				// projected value, so 10 adds 0.027.
				const float scale = c[int(k)] * 0.001f * density;
				if (!l.channelSwizzle({k}).tryAdd(Scalar<float>(scale) * p))
					return false;
			}
			// Sets the scratch images back to zero so that this mesh does not leak into the next
			// one.
			if (!p.tryAssign(p * Scalar<float>(0.f)) || !stepDone(task))
				return false;
		}
		return true;
	}

	bool SpectralXRaySimulation::addNoise()
	{
		GlFilterSet filters(m_projections.get(), GlFilterSet::Noise, nullptr);
		auto* noise = dynamic_cast<GlNoiseFilter*>(filters.filter());
		if (!noise)
		{
			LOG_ERROR(kCategory, "The photon noise filter is not available.");
			return false;
		}
		// Poisson counts of mean I·N divided by N, N = "photonsPerPixel"; the filter's own seed sequence.
		noise->setMode(GlNoiseFilter::Poisson);
		noise->setIntensityScale(1.0 / double(p_photonsPerPixel.value()));
		if (!filters.filterAllInPlace())
			return false;
		using namespace ImageMath;
		Array<SharedImageSet> p(m_projections.get());
		// A pixel without counts would have an infinite logarithm. The lower bound caps the
		// converted value at −ln(1e-12), about 27.6, and the upper bound keeps the intensity
		// finite.
		return p.tryAssign(p.max(1e-12f).min(FLT_MAX));
	}

	void SpectralXRaySimulation::convertToLog()
	{
		using namespace ImageMath;
		Array<SharedImageSet> p(m_projections.get());
		// Thanks to the normalised weights, an unattenuated ray of intensity 1 becomes 0, and an
		// intensity of 0.5 becomes about 0.693.
		p.assign(-p.log());
	}

	void SpectralXRaySimulation::takeOverResult()
	{
		// A clone leaves m_projections in place for the geometry editor, which holds a reference
		// to it.
		m_output = m_projections->clone();
		ConeBeamDisplayOptions& display = ConeBeamDisplayOptions::getOrCreate(*m_output);
		display.p_renderMode3d = ConeBeamDisplayOptions::Image;
		display.p_renderSource = true;
		// Shrinks the working set back to 1×1 frames. The new frames carry placeholder geometry,
		// so the geometry of this run is applied again afterwards.
		initializeProjectionFrames(*m_projections, p_frames.value(), 1, 1, p_detectorSizeX.value(), p_detectorSizeY.value());
		GeometryUtils::applyFullGeometryRepresentation(*m_projections, m_generatorGeometry);
	}
}
