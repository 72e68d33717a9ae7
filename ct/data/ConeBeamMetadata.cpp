/*
 * Keeps the acquisition geometry of a cone-beam set, either as one legacy geometry or as a list of
 * named generators of which at most one is selected. Selecting a generator, or changing the
 * selected one, recomputes the source and detector data of the parent set's frames. The parent has
 * to be given through setParentData before frames can be written. m_connectedEntry is a raw
 * pointer into m_generators, so code that destroys an entry first drops the connection to it.
 * syncToModernGeometry turns the legacy form into generators, and configuration and configure
 * store and restore the whole state.
 */
#include "ct/data/ConeBeamMetadata.h"

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryGenerator.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/LegacyGeometryAccess.h"
#include "ct/data/ParametricGeometryGenerator.h"
#include "ct/data/RelativeGeneratorMixin.h"
#include "ct/data/RelativePerFrameTransformationGenerator.h"
#include "ct/data/SnapshotGenerator.h"
#include "ct/data/SourceDataComponent.h"

#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kConeBeamMetadataCategory = "CT.ConeBeamMetadata";
		const char* const kNoParent = "Parent data is not a SharedImageSet or is null.";

		bool matricesClose(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
		{
			// Compares squared norms, so 1e-24 stands for a relative difference of 1e-12. Taking
			// the smaller norm keeps the test symmetric, and with <= two zero matrices count as
			// close.
			return (a - b).squaredNorm() <= 1e-24 * std::min(a.squaredNorm(), b.squaredNorm());
		}
	}

	ConeBeamMetadata::ConeBeamMetadata()
	{
		p_selectedGenerator.setAttribute("values", "");
		p_selectedGenerator.setParamType(137);
		p_generatorUsesSelection.setParamType(PropertiesDetail::TypeBool);
		connectIntensityRule();
	}

	// Delegates to the default constructor so that the copy gets its own intensity rule and
	// parameter attributes. The parent is not copied; the copy writes no frames until
	// setParentData is called on it.
	ConeBeamMetadata::ConeBeamMetadata(const ConeBeamMetadata& other)
		: ConeBeamMetadata()
	{
		*this = other;
	}

	ConeBeamMetadata::~ConeBeamMetadata()
	{
		// Connections into the generator entries go before the entries themselves.
		disconnectAll();
		m_generators.clear();
	}

	void ConeBeamMetadata::connectIntensityRule()
	{
		// Runs when I0 changes, so a mode set by hand holds until the next change. Zero, negative
		// and NaN values all fail the comparison and give UnknownI0.
		p_i0.signalValueChanged.connect(this, [this] {
			p_intensityMode = p_i0.value() > 0.0 ? IntensityMode::KnownI0 : IntensityMode::UnknownI0;
		});
	}

	ConeBeamMetadata& ConeBeamMetadata::operator=(const ConeBeamMetadata& other)
	{
		if (this == &other)
			return *this;
		p_reconSize = other.p_reconSize;
		p_intensityMode = other.p_intensityMode;
		clearGenerators();
		// Has to be copied before the generators, because addGenerator refuses them while the
		// legacy flag is set. Otherwise a legacy object could not take over the generators of a
		// modern one.
		m_usingLegacyGeometry = other.m_usingLegacyGeometry;
		for (const auto& entry : other.m_generators)
			if (entry && *entry)
				addGenerator((*entry)->clone(), false);
		// Assigned after the list is filled, since the change handler looks the key up among the
		// entries.
		p_selectedGenerator = other.p_selectedGenerator;
		p_globalScaling = other.p_globalScaling;
		p_i0 = other.p_i0;
		p_folder = other.p_folder;
		m_geometry = other.m_geometry;
		m_persistentIndicesInitialized = other.m_persistentIndicesInitialized;
		return *this;
	}

	// Compares the settings first and the resulting frame matrices last, as those cost the most.
	// Two objects without a parent are equal on their settings alone; one with and one without a
	// parent are never equal.
	bool ConeBeamMetadata::operator==(const ConeBeamMetadata& other) const
	{
		if (m_generators.size() != other.m_generators.size())
			return false;
		for (size_t i = 0; i < m_generators.size(); ++i)
		{
			const GeometryGenerator* a = m_generators[i]->get();
			const GeometryGenerator* b = other.m_generators[i]->get();
			// Generators are compared by position and content. Two entries that hold no generator
			// match, while an empty entry against a filled one does not.
			if ((a == nullptr) != (b == nullptr) || (a && !(*a == *b)))
				return false;
		}
		using Ostrelan::detail::valueDiffers;
		if (valueDiffers(p_reconSize.value(), other.p_reconSize.value()) ||
			p_intensityMode.value() != other.p_intensityMode.value() ||
			valueDiffers(p_selectedGenerator.value(), other.p_selectedGenerator.value()) ||
			valueDiffers(p_globalScaling.value(), other.p_globalScaling.value()) ||
			valueDiffers(p_i0.value(), other.p_i0.value()) || p_folder.value() != other.p_folder.value() ||
			m_usingLegacyGeometry != other.m_usingLegacyGeometry)
			return false;
		if ((m_parent == nullptr) != (other.m_parent == nullptr))
			return false;
		if (!m_parent)
			return true;
		const int n = m_parent->size();
		if (n != other.m_parent->size())
			return false;
		for (int i = 0; i < n; ++i)
		{
			// In legacy mode the frames' components need not reflect the geometry, so the matrices
			// come from m_geometry; otherwise they are read from the frames themselves.
			const Eigen::Matrix4d a = m_usingLegacyGeometry ? m_geometry.matrix(i, n) : GeometryUtils::matrixGlToImage(*m_parent, i);
			const Eigen::Matrix4d b = m_usingLegacyGeometry ? other.m_geometry.matrix(i, n)
															: GeometryUtils::matrixGlToImage(*other.m_parent, i);
			if (!matricesClose(a, b))
				return false;
		}
		return true;
	}

	// Dereferences the component without a check, so the set must already carry one. Use find
	// where that is not certain: it returns null for a null set and for a set without the
	// component.
	ConeBeamMetadata& ConeBeamMetadata::get(SharedImageSet& set) { return *set.components().get<ConeBeamMetadata>(); }

	const ConeBeamMetadata& ConeBeamMetadata::get(const SharedImageSet& set) { return *set.components().get<ConeBeamMetadata>(); }

	ConeBeamMetadata* ConeBeamMetadata::find(SharedImageSet* set) { return set ? set->components().get<ConeBeamMetadata>() : nullptr; }

	// ---- parent and recomputation ----

	void ConeBeamMetadata::setParentData(const Data* data)
	{
		// The const is cast away because the selected generator later writes its results into this
		// set. Null data, or data of another type, gives a null pointer here and is reported
		// below, with the earlier parent left in place.
		auto* set = dynamic_cast<SharedImageSet*>(const_cast<Data*>(data));
		bool topDown = true;
		if (set)
			set->properties().param("topDown", topDown);
		if (set && topDown)
		{
			m_parent = set;
			DataComponentWithParentInterface::setParentData(data);
		}
		else
			LOG_ERROR(kConeBeamMetadataCategory, "SharedImageSet passed to ConeBeamMetadata is invalid.");
		// One connection, however often the parent is given.
		if (m_selectionConnection)
			m_selectionConnection->disconnect();
		m_selectionConnection = p_selectedGenerator.signalValueChanged.connect(this, [this] { onSelectedGeneratorChanged(); });
		// A generator may have been selected before there was a parent, so its frames are written
		// now.
		applySelectedGenerator();
	}

	void ConeBeamMetadata::onSelectedGeneratorChanged()
	{
		// The persistent indices are reset once, at the first selection made with a parent, and
		// before the generator computes its frames. Later selections leave them as they are.
		if (m_parent && !m_persistentIndicesInitialized && p_selectedGenerator.value())
		{
			GeometryUtils::resetPersistentIndexAndRange(*m_parent);
			m_persistentIndicesInitialized = true;
		}
		applySelectedGenerator();
	}

	// Precondition: a key is selected, as the value is dereferenced unchecked. Returns null, with
	// the error logged, both for a key not in the list and for an entry that holds no generator;
	// purpose only completes the message.
	const GeometryGenerator* ConeBeamMetadata::selectedGeneratorObject(const char* purpose) const
	{
		const GeneratorEntry* entry = p_generator(*p_selectedGenerator.value());
		if (!entry)
			return nullptr;
		if (!*entry)
		{
			LOG_ERROR(kConeBeamMetadataCategory, "The selected generator " << entry->name() << " holds no generator (its kind is unknown); "
														   << purpose << " is not possible.");
			return nullptr;
		}
		return entry->get();
	}

	void ConeBeamMetadata::applySelectedGenerator()
	{
		if (!p_selectedGenerator.value())
		{
			// Nothing is selected: no entry may rewrite the frames any more.
			if (m_generatorConnection)
				m_generatorConnection->disconnect();
			m_generatorConnection.reset();
			m_connectedEntry = nullptr;
			return;
		}
		GeneratorEntry* entry = p_generator(*p_selectedGenerator.value());
		if (!entry)
		{
			if (m_generatorConnection)
				m_generatorConnection->disconnect();
			m_generatorConnection.reset();
			m_connectedEntry = nullptr;
			return;
		}
		// Connects again only when the entry is a different one or the connection is gone, so that
		// repeated calls do not stack up handlers and recompute the frames several times per
		// change.
		if (m_connectedEntry != entry || !m_generatorConnection || !m_generatorConnection->isConnected())
		{
			if (m_generatorConnection)
				m_generatorConnection->disconnect();
			m_generatorConnection = entry->signalValueChanged.connect(this, [this] { onGeneratorChanged(); });
			m_connectedEntry = entry;
		}
		// The entry stays connected although nothing is written for a set without per-frame
		// components, so a later change of the generator still reaches onGeneratorChanged.
		if (!m_parent || m_parent->elementwiseComponents().size() == 0)
			return;
		if (const GeometryGenerator* generator = selectedGeneratorObject("computing the frame geometry"))
			writeAllFrames(*generator);
	}

	bool ConeBeamMetadata::writeAllFrames(const GeometryGenerator& generator)
	{
		std::vector<GeometryUtils::FullGeometryRepresentation> frames;
		try
		{
			// All frames are computed into a local list before the set is touched. A generator
			// that throws halfway therefore leaves the old geometry whole instead of a mix of old
			// and new frames.
			frames = generator.computeFullGeometryRepresentation(*m_parent);
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kConeBeamMetadataCategory, "The frame geometry could not be computed; no frame was changed: " << e.what());
			return false;
		}
		++m_recomputations;
		return GeometryUtils::applyFullGeometryRepresentation(*m_parent, frames);
	}

	void ConeBeamMetadata::onGeneratorChanged()
	{
		if (m_updateDelayed)
		{
			// Only remembers that something changed; however many changes arrive,
			// delayGeneratorUpdateEnd announces them once.
			m_updatePending = true;
			return;
		}
		if (!m_parent || !p_selectedGenerator.value())
			return;
		const GeometryGenerator* generator = selectedGeneratorObject("computing the frame geometry");
		if (!generator)
			return;
		if (!p_generatorUsesSelection.value())
		{
			writeAllFrames(*generator);
			return;
		}
		const Selection selection = m_parent->selection();
		// Bounds of the frames to visit. With frames 2 and 5 selected the loop runs from 2 to 5
		// and isSelected drops 3 and 4. Without a selection it covers the whole set, which
		// EmptyIsAll then accepts frame by frame. The extra test against size() guards against a
		// selection that reaches past the last frame.
		const int first = selection.isNone() ? 0 : selection.firstSelected();
		const int last = selection.isNone() ? m_parent->size() - 1 : selection.lastSelected();
		std::vector<std::pair<int, GeometryUtils::FullGeometryRepresentation>> frames;
		try
		{
			for (int i = first; i <= last && i < m_parent->size(); ++i)
				if (selection.isSelected(i, Selection::EmptyIsAll))
					frames.emplace_back(i, generator->computeFullGeometryRepresentation(*m_parent, i));
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kConeBeamMetadataCategory, "The frame geometry could not be computed; no frame was changed: " << e.what());
			return;
		}
		// Every computed frame is checked before the first one is written, so one unusable frame
		// leaves the set unchanged.
		for (const auto& [i, r] : frames)
		{
			std::string problem;
			if (!GeometryUtils::isUsableGeometry(r, problem))
			{
				LOG_ERROR(kConeBeamMetadataCategory, "The generator gives frame " << i << " no usable geometry (" << problem
																  << "); no frame was changed.");
				return;
			}
		}
		++m_recomputations;
		for (const auto& [i, r] : frames)
			GeometryUtils::applyFullGeometryRepresentation(*m_parent, r, i);
	}

	void ConeBeamMetadata::delayGeneratorUpdateBegin() { m_updateDelayed = true; }

	void ConeBeamMetadata::delayGeneratorUpdateEnd()
	{
		// Cleared before the signal goes out. With the flag still set, onGeneratorChanged would
		// just mark the update as pending again and the frames would never be recomputed.
		m_updateDelayed = false;
		if (m_updatePending && p_selectedGenerator.value())
			if (GeneratorEntry* entry = p_generator(*p_selectedGenerator.value()))
				entry->signalValueChanged.emitSignal();
		m_updatePending = false;
	}

	// ---- generator list ----

	std::vector<std::string> ConeBeamMetadata::generatorKeys() const
	{
		std::vector<std::string> keys;
		for (const auto& e : m_generators)
			keys.push_back(e->name());
		return keys;
	}

	std::string ConeBeamMetadata::newKey(const std::string& id) const
	{
		const std::vector<std::string> keys = generatorKeys();
		const std::set<std::string> used(keys.begin(), keys.end());
		// Takes the lowest free number for the id: with A-0 and A-2 in use the result is A-1. The
		// number of a removed generator is thus given out again, so a key does not identify a
		// generator for good.
		for (int n = 0;; ++n)
		{
			std::string key = id + "-" + std::to_string(n);
			if (!used.count(key))
				return key;
		}
	}

	void ConeBeamMetadata::refreshSelectedGeneratorAttributes()
	{
		// Offers the current keys as a comma-separated list of choices, for example "A-0,B-0". It
		// has to be called after every change of the list, and an empty list makes the parameter
		// read-only.
		std::string values;
		for (const auto& e : m_generators)
			values += (values.empty() ? "" : ",") + e->name();
		p_selectedGenerator.setAttribute("values", values);
		p_selectedGenerator.setAttribute("read-only", m_generators.empty() ? "true" : "false");
	}

	ConeBeamMetadata::GeneratorEntry* ConeBeamMetadata::p_generator(const std::string& key)
	{
		// std::as_const picks the const overload; without it the call would recurse into itself
		// forever.
		return const_cast<GeneratorEntry*>(std::as_const(*this).p_generator(key));
	}

	const ConeBeamMetadata::GeneratorEntry* ConeBeamMetadata::p_generator(const std::string& key) const
	{
		// Should two entries share a name, the first one wins. Names from newKey are unique, but
		// configure takes them from the stored blocks as they are.
		for (const auto& e : m_generators)
			if (e->name() == key)
				return e.get();
		LOG_ERROR(kConeBeamMetadataCategory, "Generator with key " << key << " not found.");
		return nullptr;
	}

	ConeBeamMetadata::GeneratorEntry* ConeBeamMetadata::selectedGenerator()
	{
		return p_selectedGenerator.value() ? p_generator(*p_selectedGenerator.value()) : nullptr;
	}

	const ConeBeamMetadata::GeneratorEntry* ConeBeamMetadata::selectedGenerator() const
	{
		return p_selectedGenerator.value() ? p_generator(*p_selectedGenerator.value()) : nullptr;
	}

	std::string ConeBeamMetadata::addGenerator(std::unique_ptr<GeometryGenerator> generator, bool select)
	{
		if (!generator)
			return {};
		// The legacy geometry and generators exclude each other: in legacy mode the call is
		// refused with an empty key. syncToModernGeometry clears the flag before it adds its
		// generators.
		if (m_usingLegacyGeometry)
		{
			LOG_ERROR(kConeBeamMetadataCategory, "Cannot add a geometry generator to ConeBeamMetadata when using legacy geometry representation.");
			return {};
		}
		const std::string key = newKey(generator->id());
		m_generators.push_back(std::make_unique<GeneratorEntry>(key, std::move(generator), this));
		refreshSelectedGeneratorAttributes();
		if (select)
		{
			if (!m_parent)
			{
				LOG_ERROR(kConeBeamMetadataCategory, kNoParent);
				return {};
			}
			p_selectedGenerator = std::optional<std::string>(key);
			// The selection handler has written the frames when the key was new; writing the same values
			// again announces nothing.
			if (const GeometryGenerator* g = selectedGeneratorObject("computing the frame geometry"))
				writeAllFrames(*g);
		}
		signalChanged.emitSignal();
		return key;
	}

	std::string ConeBeamMetadata::addGenerator(std::unique_ptr<GeometryGenerator> generator, bool select, bool snapshotFirst)
	{
		std::string key;
		{
			// Holds back the signals of the inner calls, so that listeners hear of the snapshot
			// and the new generator together, once, after the block has ended.
			SignalBlocker blocker(signalChanged);
			if (!m_parent)
			{
				LOG_ERROR(kConeBeamMetadataCategory, kNoParent);
				return {};
			}
			// The snapshot is built from the set before the new generator can overwrite the
			// frames, and is added unselected, so that the earlier geometry stays available in the
			// list.
			if (snapshotFirst)
				addGenerator(std::make_unique<SnapshotGenerator>(*m_parent), false);
			key = addGenerator(std::move(generator), select);
		}
		signalChanged.emitSignal();
		return key;
	}

	void ConeBeamMetadata::removeGenerator(const std::string& key)
	{
		{
			SignalBlocker blocker(signalChanged);
			const GeneratorEntry* entry = p_generator(key);
			if (!entry)
				return;
			const bool wasSelected = p_selectedGenerator.value() && *p_selectedGenerator.value() == key;
			// Has to happen before the erase, which destroys the entry and would leave
			// m_connectedEntry dangling.
			if (m_connectedEntry == entry)
			{
				if (m_generatorConnection)
					m_generatorConnection->disconnect();
				m_generatorConnection.reset();
				m_connectedEntry = nullptr;
			}
			m_generators.erase(std::find_if(m_generators.begin(), m_generators.end(),
											[&](const auto& e) { return e.get() == entry; }));
			// With the selection empty no generator drives the frames any more; they keep the
			// geometry last written to them.
			if (wasSelected)
				p_selectedGenerator = std::optional<std::string>();
		}
		refreshSelectedGeneratorAttributes();
		signalChanged.emitSignal();
	}

	void ConeBeamMetadata::clearGenerators()
	{
		{
			SignalBlocker blocker(signalChanged);
			// Deselects while the entries still exist, then disconnects, then destroys them, so
			// that no handler meets a key or pointer whose entry is gone.
			if (p_selectedGenerator.value())
				p_selectedGenerator = std::optional<std::string>();
			if (m_generatorConnection)
				m_generatorConnection->disconnect();
			m_generatorConnection.reset();
			m_connectedEntry = nullptr;
			m_generators.clear();
		}
		refreshSelectedGeneratorAttributes();
		signalChanged.emitSignal();
	}

	// ---- modes ----

	void ConeBeamMetadata::enableModernGeometry()
	{
		// The mode changes even without a parent; only the creation of the per-frame components
		// needs the set.
		m_usingLegacyGeometry = false;
		if (!m_parent)
		{
			LOG_ERROR(kConeBeamMetadataCategory, kNoParent);
			return;
		}
		for (int i = 0; i < m_parent->size(); ++i)
		{
			SourceDataComponent::getOrCreate(*m_parent, i);
			DetectorDataComponent::getOrCreate(*m_parent, i);
		}
	}

	namespace
	{
		/// How the legacy geometry becomes generators: the frames written first, an optional parametric
		/// generator, and the per-frame world transformations that take the frames (or the parametric
		/// generator's frames) to the legacy ones.
		struct ModernGeometryPlan
		{
			std::vector<GeometryUtils::FullGeometryRepresentation> frames;
			std::unique_ptr<ParametricGeometryGenerator> parametric;
			std::vector<Eigen::Matrix4d> perFrame;
			// Set when at least one transformation differs from the identity or the legacy
			// geometry has iso matrices; otherwise no per-frame generator is added.
			bool needsPerFrame = false;
		};

		bool sameIntrinsics(const GeometryUtils::FullGeometryRepresentation& a, const GeometryUtils::FullGeometryRepresentation& b)
		{
			const Eigen::Vector3d& sa = a.locationSourceInDetectorSpace;
			const Eigen::Vector3d& sb = b.locationSourceInDetectorSpace;
			// The tolerance is relative with an absolute floor: a source 1000 away may differ by
			// 1e-6, one closer than 1 by 1e-9.
			if ((sa - sb).norm() > 1e-9 * std::max(1.0, sa.norm()))
				return false;
			// Two frames without a detector descriptor agree; a descriptor on one side only is a
			// difference.
			if (!a.detectorDescriptor || !b.detectorDescriptor)
				return !a.detectorDescriptor && !b.detectorDescriptor;
			const Eigen::Vector3d ea = a.detectorDescriptor->extent(), eb = b.detectorDescriptor->extent();
			return (ea - eb).head<2>().norm() <= 1e-9 * ea.head<2>().norm();
		}

		/// The world transformation X with base · X = target for each frame; false (with the first frame whose
		/// camera differs in more than its placement) when a frame cannot be reached that way.
		bool perFrameTransformations(const std::vector<GeometryUtils::FullGeometryRepresentation>& base,
									 const std::vector<GeometryUtils::FullGeometryRepresentation>& target, ModernGeometryPlan& plan,
									 int& failedFrame)
		{
			plan.perFrame.clear();
			for (size_t i = 0; i < target.size(); ++i)
			{
				if (!sameIntrinsics(base[i], target[i]))
				{
					failedFrame = int(i);
					return false;
				}
				// Solves base · X = target. If the base shifts by 5 along z and the target by 7, X
				// is a shift by 2. Identities are stored as well, so that the index in perFrame
				// stays the frame number; base must hold at least as many frames as target.
				const Eigen::Matrix4d X = base[i].matrixWorldToDetector.inverse() * target[i].matrixWorldToDetector;
				plan.needsPerFrame = plan.needsPerFrame || (X - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff() > 1e-10;
				plan.perFrame.push_back(X);
			}
			return true;
		}

		/// Plans the switch; false, reported, when the legacy geometry has a feature the generators cannot
		/// express.
		bool planModernGeometry(const ConeBeamGeometry& geometry, int n, ModernGeometryPlan& plan)
		{
			const char* const refused = "Cannot switch the legacy geometry to the per-frame geometry: ";
			const std::vector<GeometryUtils::FullGeometryRepresentation> legacy =
				GeometryUtils::convertConeBeamGeometryToPerFrameGeometry(geometry, n);
			for (int i = 0; i < n; ++i)
			{
				std::string problem;
				if (!GeometryUtils::isUsableGeometry(legacy[size_t(i)], problem))
				{
					LOG_ERROR(kConeBeamMetadataCategory, refused << "it gives frame " << i << " no usable geometry (" << problem
												 << "); nothing was changed.");
					return false;
				}
			}
			// The starting point for all cases. A geometry of plain matrices without iso matrices
			// keeps exactly these frames and needs no generator at all.
			plan.frames = legacy;
			int failed = -1;
			if (!geometry.m_useMatrices)
			{
				// Regenerates the frames from the parameters alone and measures what is left over
				// against the legacy frames. That remainder goes into the per-frame
				// transformations, provided the two cameras differ only in placement.
				plan.parametric = std::make_unique<ParametricGeometryGenerator>(geometry);
				std::vector<GeometryUtils::FullGeometryRepresentation> generated;
				for (int i = 0; i < n; ++i)
				{
					const Eigen::Vector3d extent = legacy[size_t(i)].detectorDescriptor->extent();
					generated.push_back(plan.parametric->frameGeometry(Eigen::Vector2i(i, n), extent.head<2>()));
				}
				if (!perFrameTransformations(generated, legacy, plan, failed))
				{
					LOG_ERROR(kConeBeamMetadataCategory, refused << "the detector of frame " << failed
												 << " sits differently before its source than a ParametricGeometryGenerator "
													"can place it (per-frame detector records); nothing was changed.");
					return false;
				}
			}
			else if (!geometry.m_frameIsoMatrices.empty())
			{
				// The frames without their per-frame iso matrices, which the per-frame generator then adds.
				ConeBeamGeometry withoutIso = geometry;
				withoutIso.m_frameIsoMatrices.clear();
				plan.frames = GeometryUtils::convertConeBeamGeometryToPerFrameGeometry(withoutIso, n);
				if (!perFrameTransformations(plan.frames, legacy, plan, failed))
				{
					LOG_ERROR(kConeBeamMetadataCategory, refused << "the per-frame iso matrix of frame " << failed
												 << " is not a rigid motion; nothing was changed.");
					return false;
				}
			}
			// Iso matrices ask for the per-frame generator even when they are all identities, so
			// they remain editable after the switch.
			plan.needsPerFrame = plan.needsPerFrame || !geometry.m_frameIsoMatrices.empty();
			return true;
		}
	}

	void ConeBeamMetadata::syncToModernGeometry()
	{
		if (!m_usingLegacyGeometry)
			return;
		if (!m_parent)
		{
			// Without a parent there are no frames to convert: the mode and the reconstruction
			// size are still switched, but no generators are made.
			enableModernGeometry();
			p_reconSize = LegacyGeometryAccess::reconSize(m_geometry);
			LOG_ERROR(kConeBeamMetadataCategory, kNoParent);
			return;
		}
		// Everything is computed and checked before anything changes: a refused switch leaves the legacy mode.
		const int n = m_parent->size();
		ModernGeometryPlan plan;
		if (!planModernGeometry(m_geometry, n, plan))
			return;
		// Has to come before addGenerator, which refuses generators in legacy mode. It also
		// creates the source and detector components of the frames.
		enableModernGeometry();
		p_reconSize = LegacyGeometryAccess::reconSize(m_geometry);
		GeometryUtils::applyFullGeometryRepresentation(*m_parent, plan.frames);
		if (m_geometry.m_useFanBeam)
			DetectorPropertiesDataComponent::getOrCreate(*m_parent).p_curvature = DetectorPropertiesDataComponent::FANFLAT;
		// Selecting the parametric generator rewrites the frames to its own geometry, which is the
		// base that plan.perFrame was computed against.
		if (plan.parametric)
			addGenerator(std::move(plan.parametric), true);
		if (plan.needsPerFrame)
		{
			// Transformations of the frames' world placement: the legacy per-frame offsets, iso matrices and
			// motion, and whatever else of the legacy frames the parametric generator does not reproduce.
			auto perFrame = std::make_unique<RelativePerFrameTransformationGenerator>(*m_parent);
			// Filled in before the generator joins the list, so setting the transformations
			// triggers no recomputation. The loop stops at the shorter of the two lists.
			for (int k = 0; k < perFrame->numTransformationSetups() && size_t(k) < plan.perFrame.size(); ++k)
				perFrame->transformationSetup(k).p_transformation = plan.perFrame[size_t(k)];
			addGenerator(std::move(perFrame), true);
		}
	}

	// ---- persistence ----

	void ConeBeamMetadata::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		Properties* geometryBlock = properties->subProperties("Geometry", true);
		m_geometry.configuration(geometryBlock);
		const double scaling = p_globalScaling.value();
		if (scaling != 1.0 || std::isnan(scaling))
			geometryBlock->setParam("intensityScale", 0.5 / scaling);
		properties->setParam("usingLegacyGeometry", m_usingLegacyGeometry);
		// Lets configure check that it found as many generator blocks as were stored.
		properties->setParam("numGenerators", uint64_t(m_generators.size()));
		properties->setParamAttributes("numGenerators", "hidden: true");
	}

	void ConeBeamMetadata::configure(const Properties* properties)
	{
		if (!properties)
			return;
		const Properties* geometryBlock = properties->subProperties("Geometry");
		if (!geometryBlock)
		{
			geometryBlock = properties->subProperties("Recon3DPars");
			if (geometryBlock)
				LOG_ERROR(kConeBeamMetadataCategory, "Recon3DPars is deprecated");
		}
		if (geometryBlock)
		{
			m_geometry.configure(geometryBlock);
			double intensityScale = 0.0;
			if (geometryBlock->param("intensityScale", intensityScale))
			{
				// Zero would give an infinite scaling, so such values are reported and the current
				// scaling stays.
				if (intensityScale == 0.0 || !std::isfinite(intensityScale))
					LOG_ERROR(kConeBeamMetadataCategory, "Ignoring the intensity scale " << intensityScale
																		  << ": it gives no finite global scaling.");
				else
					p_globalScaling = 0.5 / intensityScale;
			}
		}
		std::vector<const Properties*> blocks;
		// Generator blocks are recognised by "Generator" in their name and kept in stored order,
		// which becomes the order of the list.
		for (const Properties* block : properties->subPropertiesAll())
			if (block->name().find("Generator") != std::string::npos)
				blocks.push_back(block);
		properties->param("usingLegacyGeometry", m_usingLegacyGeometry);
		uint64_t count = 0;
		// The list is rebuilt only when the stored count matches the blocks found; otherwise the
		// present generators stay.
		if (properties->param("numGenerators", count) && count == blocks.size())
		{
			// Changes of the connected entry during the rebuild are collected, so the frames are
			// not recomputed from a half-restored list.
			delayGeneratorUpdateBegin();
			if (m_generators.size() > count)
			{
				if (m_connectedEntry)
				{
					// The connected entry may go; the next application connects anew.
					if (m_generatorConnection)
						m_generatorConnection->disconnect();
					m_generatorConnection.reset();
					m_connectedEntry = nullptr;
				}
				m_generators.resize(count);
			}
			for (size_t i = 0; i < count; ++i)
			{
				const Properties* block = blocks[i];
				// An entry with the same name at the same position is kept along with its
				// connection. Only the name is compared, not the stored id.
				if (i < m_generators.size() && m_generators[i]->name() == block->name())
					continue;
				std::string storedId;
				block->param("id", storedId);
				std::unique_ptr<GeometryGenerator> generator = detail::createGeneratorById(storedId);
				// The entry keeps its block's name even if it holds no generator, so the positions
				// in the list still match the stored ones. selectedGeneratorObject reports such an
				// entry once it is used.
				auto entry = std::make_unique<GeneratorEntry>(block->name(), std::move(generator), this);
				if (i < m_generators.size())
				{
					// The assignment below destroys the old entry, so a connection to it has to go
					// first.
					if (m_connectedEntry == m_generators[i].get())
					{
						if (m_generatorConnection)
							m_generatorConnection->disconnect();
						m_generatorConnection.reset();
						m_connectedEntry = nullptr;
					}
					m_generators[i] = std::move(entry);
				}
				else
					m_generators.push_back(std::move(entry));
			}
			refreshSelectedGeneratorAttributes();
			delayGeneratorUpdateEnd();
		}
		bool selectionDiffers = true;
		{
			// Holds the selection handler back while the parameters are loaded, so that it does
			// not run on partly restored settings.
			SignalBlocker blocker(p_selectedGenerator.signalValueChanged);
			std::string stored;
			properties->param("selectedGenerator", stored);
			// Compared before Configurable::configure overwrites the selection. With nothing
			// selected so far it counts as different, and the handler then runs once the loading
			// is complete.
			selectionDiffers = !p_selectedGenerator.value() || *p_selectedGenerator.value() != stored;
			Configurable::configure(properties);
		}
		if (selectionDiffers)
			p_selectedGenerator.signalValueChanged.emitSignal();
	}
}
