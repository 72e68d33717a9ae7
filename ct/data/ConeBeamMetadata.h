#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/ProjectionIntensityRecord.h"

#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/core/SubProperty.h"
#include "host/lib/DataComponent.h"
#include "host/lib/DataComponentWithParentInterface.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class GeometryGenerator;

	/// The component that makes an image set a cone-beam projection set. It holds the geometry either as
	/// the legacy parametric `ConeBeamGeometry` (the mode of a new component) or, in the modern mode, as
	/// a list of named geometry generators of which the selected one writes every frame's source and
	/// detector components. It also keeps the intensity settings of the projections.
	///
	/// Exactly one connection exists to the selected generator: it moves with the selection, so a
	/// generator that is no longer selected never rewrites the frames.
	class ConeBeamMetadata : public DataComponent<ConeBeamMetadata>,
							 public DataComponentWithParentInterface,
							 public SignalReceiver,
							 public ProjectionIntensityRecord
	{
	public:
		enum class IntensityMode
		{
			KnownI0 = 0,  ///< "i0" > 0
			UnknownI0 = 1 ///< no unattenuated intensity given
		};
		using GeneratorEntry = SubProperty<std::unique_ptr<GeometryGenerator>>;

		ConeBeamMetadata();
		ConeBeamMetadata(const ConeBeamMetadata& other);
		ConeBeamMetadata& operator=(const ConeBeamMetadata& other);
		~ConeBeamMetadata() override;

		std::string id() const override { return "ConeBeamMetadata"; }
		bool operator==(const ConeBeamMetadata& other) const;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		void setParentData(const Data* parent) override;

		/// The set's metadata; the set must carry one (checked by `Utils::isConeBeamData`).
		static ConeBeamMetadata& get(SharedImageSet& set);
		static const ConeBeamMetadata& get(const SharedImageSet& set);
		/// The set's metadata, or null for a null set or one without metadata.
		static ConeBeamMetadata* find(SharedImageSet* set);

		/// Adds a generator under a new key (its id, "-" and the smallest free number); empty key on failure.
		std::string addGenerator(std::unique_ptr<GeometryGenerator> generator, bool select);
		/// The same, optionally adding a snapshot of the current geometry first.
		std::string addGenerator(std::unique_ptr<GeometryGenerator> generator, bool select, bool snapshotFirst);
		void removeGenerator(const std::string& key);
		void clearGenerators();
		int numGenerators() const { return int(m_generators.size()); }
		/// The keys in list order.
		std::vector<std::string> generatorKeys() const;

		GeneratorEntry* selectedGenerator();
		const GeneratorEntry* selectedGenerator() const;
		GeneratorEntry* p_generator(const std::string& key);
		const GeneratorEntry* p_generator(const std::string& key) const;

		bool usingLegacyGeometry() const { return m_usingLegacyGeometry; }
		void enableModernGeometry();
		void disableModernGeometry() { m_usingLegacyGeometry = true; }
		void syncToModernGeometry();

		ConeBeamGeometry& geometry() { return m_geometry; }
		const ConeBeamGeometry& geometry() const { return m_geometry; }

		/// Holds back recomputations caused by generator changes until the matching end, which recomputes
		/// once when any change arrived meanwhile.
		void delayGeneratorUpdateBegin();
		void delayGeneratorUpdateEnd();

		double i0() const { return p_i0.value(); }
		void setI0(double value) override { p_i0 = value; }
		double globalScaling() const override { return p_globalScaling.value(); }
		void setGlobalScaling(double value) override { p_globalScaling = value; }

		/// The parent set, null until a valid one was given.
		SharedImageSet* parentSet() const { return m_parent; }
		/// How often frames were recomputed from a generator (whole set or selected frames), for observers.
		int recomputationCount() const { return m_recomputations; }

		Parameter<std::optional<std::string>> p_selectedGenerator{"selectedGenerator", std::nullopt, this};
		Parameter<bool> p_generatorUsesSelection{"generatorUsesSelection", true, this};
		Parameter<double> p_reconSize{"reconSize", 0.0, this};
		Parameter<IntensityMode> p_intensityMode{"intensityMode", IntensityMode::UnknownI0, this};
		Parameter<double> p_globalScaling{"globalScaling", 1.0, this};
		Parameter<double> p_i0{"i0", 0.0, this};
		Parameter<std::string> p_folder{"folder", std::string(), this};

	private:
		void connectIntensityRule();
		void refreshSelectedGeneratorAttributes();
		std::string newKey(const std::string& id) const;
		void onSelectedGeneratorChanged();
		/// Connects the selected entry and writes every frame from it.
		void applySelectedGenerator();
		void onGeneratorChanged();
		/// Computes every frame from the generator and writes them all; nothing is written on failure.
		bool writeAllFrames(const GeometryGenerator& generator);
		const GeometryGenerator* selectedGeneratorObject(const char* purpose) const;

		std::vector<std::unique_ptr<GeneratorEntry>> m_generators;
		bool m_usingLegacyGeometry = true;
		ConeBeamGeometry m_geometry;
		SharedImageSet* m_parent = nullptr;
		bool m_persistentIndicesInitialized = false;
		bool m_updateDelayed = false;
		bool m_updatePending = false;
		int m_recomputations = 0;
		std::shared_ptr<SignalConnection> m_selectionConnection;
		std::shared_ptr<SignalConnection> m_generatorConnection;
		const GeneratorEntry* m_connectedEntry = nullptr;
	};
}
