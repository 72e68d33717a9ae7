/*
 * Connects the geometry settings of one projection set with the actions that change them. The
 * constructor subscribes to the set's selection, the frame components and the metadata, and the
 * handlers pass changes on through announce(). configuration() and configure() go beyond the
 * algorithm's own parameters to the metadata, the focused frame's components and the selected
 * generator. The generator and index actions first ask modernMetadata(), which gives null for
 * legacy data, so such a set has to go through switchToModernGeometry() before they work.
 */
#include "ct/data/GeometryAlgorithm.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryGenerator.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/SourceDataComponent.h"
#include "ct/registry/Registries.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"

#include <charconv>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kGeometryAlgorithmCategory = "CT.GeometryAlgorithm";

		/// False, after an error, while the generator choice is "none".
		bool generatorChosen(const std::string& id)
		{
			// "none" is the entry the constructor adds behind the registered kinds, so it must not
			// reach the factory as an id.
			if (id != "none")
				return true;
			LOG_ERROR(kGeometryAlgorithmCategory, "No generator selected.");
			return false;
		}

		/// Deletes, at any depth, the sub-blocks named prefix + a frame number other than the focus.
		/// A name whose rest is not a decimal number is kept as it is.
		void pruneFrames(Properties& properties, const std::string& prefix, int focus)
		{
			for (Properties* block : properties.subPropertiesAll())
			{
				const std::string& name = block->name();
				// At least one character must follow the prefix; a block named exactly like the
				// prefix is treated as an ordinary block and searched below.
				if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
				{
					int frame = 0;
					const char* begin = name.data() + prefix.size();
					const char* end = name.data() + name.size();
					const auto [ptr, ec] = std::from_chars(begin, end, frame);
					// The number must fill the whole rest of the name. With focus 3 and the prefix
					// "storedGeometry-", the block "storedGeometry-12" is deleted, while
					// "storedGeometry-3" and "storedGeometry-12a" stay.
					if (ec == std::errc() && ptr == end && frame != focus)
						properties.deleteSubProperty(block);
					// A block with the prefix is not searched further, and after a deletion the
					// pointer must not be used again.
					continue;
				}
				pruneFrames(*block, prefix, focus);
			}
		}
	}

	// The set is kept by pointer and has to outlive the algorithm. The metadata is looked up once,
	// here, and may be null: createCompatible() turns such sets away, but a direct construction
	// only logs an error, so the later methods have to allow for null.
	GeometryAlgorithm::GeometryAlgorithm(SharedImageSet& projections)
		: m_projections(&projections)
		, m_metadata(projections.components().get<ConeBeamMetadata>())
	{
		p_plotRelativeTo.setParamType(137);
		p_generatorId.setParamType(9);
		p_loadMatrices.setAttribute("hidden", "true");
		std::string values;
		for (const std::string& id : Singleton<GeometryGeneratorFactory>::instance().availableTypes())
			values += id + ",";
		// Each kind brings its own trailing comma: kinds A and B give "A,B,none", and an empty
		// registry gives just "none".
		p_generatorId.setAttribute("values", values + "none");

		projections.signalSelectionChanged.connect(this, [this] { announce(); });
		connectFrameComponents();
		if (m_metadata)
		{
			m_metadata->p_selectedGenerator.signalValueChanged.connect(this, [this] { onSelectedGeneratorChanged(); });
			// p_plotRelativeTo takes over the attributes of the metadata's generator choice, so
			// that both are presented alike. Only names found there are overwritten; other
			// attributes of p_plotRelativeTo stay as they are.
			m_metadata->signalChanged.connect(this, [this] {
				for (const auto& [name, value] : m_metadata->p_selectedGenerator.attributes())
					p_plotRelativeTo.setAttribute(name, value);
				announce();
			});
		}
		else
			LOG_ERROR(kGeometryAlgorithmCategory, "The projection set carries no ConeBeamMetadata; the geometry cannot be edited.");
		updateModeAttributes();

		// Tested once, at construction: a set that is already modern by then does not get the
		// conversion action.
		if (m_metadata && m_metadata->usingLegacyGeometry())
			registerAction("switchToModernGeometry", "Switch to modern geometry", [this] { return switchToModernGeometry(); });
		registerAction("installGenerator", "Install generator", [this] { return installGenerator(); });
		registerAction("applyGenerator", "Apply generator", [this] { return applyGenerator(); });
		registerAction("resetPersistentIndexAndRange", "Reset persistent index and range",
					   [this] { return resetPersistentIndexAndRange(); });
		registerAction("removeSelectedGenerator", "Remove selected generator", [this] { return removeSelectedGenerator(); });
		registerAction("clearGenerators", "Clear generators", [this] { return clearGenerators(); });
	}

	// The handlers capture this, and the set they are connected to may live longer than the
	// algorithm, so they must be disconnected before the object goes.
	GeometryAlgorithm::~GeometryAlgorithm() { disconnectAll(); }

	// With a null output the call only tests whether the data fits. Otherwise the new object is
	// handed out as a raw pointer and nothing here keeps hold of it, so the caller has to take
	// ownership.
	bool GeometryAlgorithm::createCompatible(const DataList& data, Algorithm** output)
	{
		if (data.size() != 1)
			return false;
		std::vector<SharedImageSet*> sets = data.getImages(Data::ImageSet, Data::XRay);
		if (sets.size() != 1)
			sets = data.getImages(Data::Image2D, Data::XRay);
		// Every action works on the set's cone-beam metadata, so a set without it does not fit.
		if (sets.size() != 1 || !Utils::isConeBeamData(*sets.front()))
			return false;
		if (output)
			*output = new GeometryAlgorithm(*sets.front());
		return true;
	}

	// Connects only the components that exist at the time of the call and skips frames without
	// them, so it has to run again once a conversion has created new ones.
	void GeometryAlgorithm::connectFrameComponents()
	{
		for (int i = 0; i < m_projections->size(); ++i)
		{
			if (SourceDataComponent* source = SourceDataComponent::get(*m_projections, i))
				source->signalChanged.connect(this, [this] { announce(); });
			if (DetectorDataComponent* detector = DetectorDataComponent::get(*m_projections, i))
				detector->signalChanged.connect(this, [this] { announce(); });
		}
	}

	void GeometryAlgorithm::updateModeAttributes()
	{
		// Missing metadata counts as legacy here, so both plot parameters are locked in that case
		// too.
		const char* readOnly = (!m_metadata || m_metadata->usingLegacyGeometry()) ? "true" : "false";
		p_plotGeometry.setAttribute("read-only", readOnly);
		p_plotRelativeTo.setAttribute("read-only", readOnly);
	}

	// Moves the connection from the entry of the generator selected before to that of the current
	// one. Without the disconnect, changes of a generator that is no longer selected would still
	// be announced. The metadata is not tested for null because the handler is connected only when
	// it exists.
	void GeometryAlgorithm::onSelectedGeneratorChanged()
	{
		if (m_generatorConnection)
			m_generatorConnection->disconnect();
		m_generatorConnection.reset();
		// A choice can be set while no entry is found for it; then no connection is made and the
		// pointer stays empty.
		if (m_metadata->p_selectedGenerator.value())
			if (ConeBeamMetadata::GeneratorEntry* entry = m_metadata->selectedGenerator())
				m_generatorConnection = entry->signalValueChanged.connect(this, [this] { announce(); });
		updateModeAttributes();
		announce();
	}

	ConeBeamMetadata* GeometryAlgorithm::modernMetadata() const
	{
		// A set without metadata is refused with the same message as a legacy set.
		if (!m_metadata || m_metadata->usingLegacyGeometry())
		{
			LOG_ERROR(kGeometryAlgorithmCategory, "This action is not available for legacy geometry.");
			return nullptr;
		}
		return m_metadata;
	}

	Algorithm::Status GeometryAlgorithm::switchToModernGeometry()
	{
		if (!m_metadata)
			return Error;
		m_metadata->syncToModernGeometry();
		// A refused switch (reported by the metadata) leaves the legacy geometry in place.
		if (m_metadata->usingLegacyGeometry())
			return Error;
		// The conversion gives frames their components; their changes now concern this algorithm too.
		connectFrameComponents();
		updateModeAttributes();
		announce();
		return Success;
	}

	Algorithm::Status GeometryAlgorithm::installGenerator()
	{
		ConeBeamMetadata* metadata = modernMetadata();
		if (!metadata || !generatorChosen(p_generatorId.value()))
			return Error;
		// The factory's creators take an optional reference to a const set. The cast and std::cref
		// produce that reference, so the generator is built from this set itself and not from a
		// copy.
		std::unique_ptr<GeometryGenerator> generator = Singleton<GeometryGeneratorFactory>::instance().create(
			p_generatorId.value(), std::cref(static_cast<const SharedImageSet&>(*m_projections)));
		if (!generator)
		{
			LOG_ERROR(kGeometryAlgorithmCategory, "No generator of the kind " << p_generatorId.value() << " could be created.");
			return Error;
		}
		// Ownership of the generator passes to the metadata here. The call answers with a string,
		// and an empty one counts as failure.
		if (metadata->addGenerator(std::move(generator), true, p_storeGeometrySnapshot.value()).empty())
		{
			LOG_ERROR(kGeometryAlgorithmCategory, "The generator could not be installed.");
			return Error;
		}
		return Success;
	}

	// Emits the selection's change signal while the selected value stays the same, so that
	// everything listening to the selection runs again, onSelectedGeneratorChanged() included.
	Algorithm::Status GeometryAlgorithm::applyGenerator()
	{
		ConeBeamMetadata* metadata = modernMetadata();
		if (!metadata || !generatorChosen(p_generatorId.value()))
			return Error;
		metadata->p_selectedGenerator.signalValueChanged.emitSignal();
		return Success;
	}

	Algorithm::Status GeometryAlgorithm::resetPersistentIndexAndRange()
	{
		if (!modernMetadata())
			return Error;
		GeometryUtils::resetPersistentIndexAndRange(*m_projections);
		return Success;
	}

	Algorithm::Status GeometryAlgorithm::removeSelectedGenerator()
	{
		ConeBeamMetadata* metadata = modernMetadata();
		if (!metadata)
			return Error;
		if (!metadata->p_selectedGenerator.value())
		{
			LOG_ERROR(kGeometryAlgorithmCategory, "No generator selected.");
			return Error;
		}
		// Dereferencing the optional is valid only because of the test above.
		metadata->removeGenerator(*metadata->p_selectedGenerator.value());
		return Success;
	}

	Algorithm::Status GeometryAlgorithm::clearGenerators()
	{
		ConeBeamMetadata* metadata = modernMetadata();
		if (!metadata)
			return Error;
		// Read before the clearing, so that the steps below do not depend on what the clearing
		// does to the choice.
		const bool hadSelection = metadata->p_selectedGenerator.value().has_value();
		metadata->clearGenerators();
		if (hadSelection)
		{
			metadata->p_selectedGenerator = std::optional<std::string>();
			// Emitted explicitly, so that listeners are told even if the choice was already empty
			// and the assignment changed nothing.
			metadata->p_selectedGenerator.signalValueChanged.emitSignal();
		}
		return Success;
	}

	// Writes the settings of several objects into one block, and configure() reads them back from
	// the same objects. For a legacy set, or one without metadata, only the algorithm's own
	// parameters are written.
	void GeometryAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		if (!m_metadata || m_metadata->usingLegacyGeometry())
			return;
		m_metadata->p_selectedGenerator.configuration(properties);
		m_metadata->p_generatorUsesSelection.configuration(properties);
		// Of the per-frame components only those of the focused frame are written, which keeps the
		// settings small however many frames the set has.
		const int focus = m_projections->focusIndex();
		if (const SourceDataComponent* source = SourceDataComponent::get(*m_projections, focus))
			source->configuration(properties);
		if (const DetectorDataComponent* detector = DetectorDataComponent::get(*m_projections, focus))
			detector->configuration(properties);
		if (const DetectorPropertiesDataComponent* detectorProperties = DetectorPropertiesDataComponent::get(*m_projections))
			detectorProperties->configuration(properties);
		if (m_metadata->p_selectedGenerator.value())
			if (const ConeBeamMetadata::GeneratorEntry* entry = m_metadata->selectedGenerator(); entry && *entry)
				(*entry)->configuration(properties);
		// Must come last, as only blocks already written can be removed. A generator may write one
		// block per frame; only the focused frame's block is kept, matching the single source and
		// detector written above.
		pruneFrames(*properties, "transformationSetup-", focus);
		pruneFrames(*properties, "storedGeometry-", focus);
	}

	std::optional<std::vector<Eigen::Vector2i>> GeometryAlgorithm::outputFrameSizes() const { return Utils::frameSizes(*m_projections); }

	void GeometryAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		Configurable::configure(properties);
		if (!m_metadata || m_metadata->usingLegacyGeometry())
			return;
		// The choice is read before the generator's settings, because those go to whichever entry
		// is selected by then.
		m_metadata->p_selectedGenerator.configure(properties);
		m_metadata->p_generatorUsesSelection.configure(properties);
		const int focus = m_projections->focusIndex();
		if (SourceDataComponent* source = SourceDataComponent::get(*m_projections, focus))
			source->configure(properties);
		if (DetectorDataComponent* detector = DetectorDataComponent::get(*m_projections, focus))
			detector->configure(properties);
		if (DetectorPropertiesDataComponent* detectorProperties = DetectorPropertiesDataComponent::get(*m_projections))
			detectorProperties->configure(properties);
		// Begin and end enclose the generator's settings, so that many changed values lead to one
		// update instead of one each. The two calls must stay paired, which is why no return
		// stands between them.
		m_metadata->delayGeneratorUpdateBegin();
		if (m_metadata->p_selectedGenerator.value())
			if (ConeBeamMetadata::GeneratorEntry* entry = m_metadata->selectedGenerator(); entry && *entry)
				(*entry)->configure(properties);
		m_metadata->delayGeneratorUpdateEnd();
	}
}
