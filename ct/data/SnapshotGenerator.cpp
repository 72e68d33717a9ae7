/*
 * Keeps a copy of the source and detector geometry of a set's frames, and answers later geometry
 * queries from those copies instead of from the frames' current components. The entries are filled
 * in frame order, but a query finds its entry through the persistent index held in the frame's
 * detector component, so the order of m_entries carries meaning. Entries are also registered as
 * sub-properties, which lets them be saved and loaded: configuration writes their number first,
 * and configure uses it to make room before the values are read.
 */
#include "ct/data/SnapshotGenerator.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"

#include <stdexcept>

namespace Ostrelan::CT
{
	SnapshotGenerator::SnapshotGenerator(const SharedImageSet& set)
		: GeometryGenerator(set)
	{
		const int n = set.size();
		m_entries.reserve(size_t(n));
		for (int i = 0; i < n; ++i)
		{
			FullGeometryRepresentationWrapper wrapper;
			const SourceDataComponent* source = SourceDataComponent::get(set, i);
			const DetectorDataComponent* detector = DetectorDataComponent::get(set, i);
			if (source)
				wrapper.setSource(*source);
			if (detector)
				wrapper.setDetector(*detector);
			// A frame without geometry is reported but still gets an entry. Skipping it would
			// shift the later ones, and entry i would no longer belong to frame i.
			if (!source || !detector)
				LOG_ERROR("CT.SnapshotGenerator", "Frame " << i << " has no per-frame geometry; its snapshot holds the defaults.");
			Entry& entry = appendEntry(wrapper);
			entry->p_sourceComponent->p_locationSourceInDetectorSpace.setAttribute("read-only", "true");
			entry->p_detectorComponent->p_matrixWorldToDetector.setAttribute("read-only", "true");
			entry->p_detectorComponent->p_persistentIndexAndRange.setAttribute("read-only", "true");
		}
	}

	SnapshotGenerator::SnapshotGenerator(const SnapshotGenerator& other)
		: GeometryGenerator(other)
	{
		m_entries.reserve(other.m_entries.size());
		for (const auto& e : other.m_entries)
		{
			// Entries are duplicated, not shared, so editing one generator's geometry leaves the
			// other alone. This constructor is not given `this`, unlike the one in appendEntry,
			// hence the explicit registration that follows.
			m_entries.push_back(std::make_unique<Entry>(*e));
			registerParameter(m_entries.back().get());
		}
	}

	SnapshotGenerator& SnapshotGenerator::operator=(const SnapshotGenerator& other)
	{
		// Without this test a self-assignment would clear the very entries it is about to copy.
		if (this != &other)
		{
			m_entries.clear();
			m_entries.reserve(other.m_entries.size());
			for (const auto& e : other.m_entries)
			{
				m_entries.push_back(std::make_unique<Entry>(*e));
				registerParameter(m_entries.back().get());
			}
		}
		return *this;
	}

	SnapshotGenerator::~SnapshotGenerator() { m_entries.clear(); }

	std::unique_ptr<GeometryGenerator> SnapshotGenerator::clone() const { return std::make_unique<SnapshotGenerator>(*this); }

	SnapshotGenerator::Entry& SnapshotGenerator::appendEntry(const FullGeometryRepresentationWrapper& wrapper)
	{
		// The name uses the size before the insertion, so the first entry is "storedGeometry-0"
		// and the number in the name equals the position in m_entries.
		m_entries.push_back(std::make_unique<Entry>("storedGeometry-" + std::to_string(m_entries.size()), wrapper, this));
		return *m_entries.back();
	}

	void SnapshotGenerator::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("numStoredGeometries", uint64_t(m_entries.size()));
		properties->setParamAttributes("numStoredGeometries", "hidden: true");
		GeometryGenerator::configuration(properties);
	}

	void SnapshotGenerator::configure(const Properties* properties)
	{
		if (!properties)
			return;
		int count = 0;
		// With 5 entries, a count of 3 keeps entries 0 to 2, while a count of 8 discards all five
		// and makes eight default ones. An equal count leaves the entries as they are.
		if (properties->param("numStoredGeometries", count))
		{
			if (count < 0)
				LOG_ERROR("CT.SnapshotGenerator", "Ignoring a negative number of stored geometries (" << count << ").");
			else if (size_t(count) < m_entries.size())
				m_entries.resize(size_t(count));
			else if (size_t(count) > m_entries.size())
			{
				m_entries.clear();
				m_entries.reserve(size_t(count));
				for (int i = 0; i < count; ++i)
					appendEntry(FullGeometryRepresentationWrapper());
			}
		}
		// Comes after the resizing, so that the entries exist when their values are read.
		Configurable::configure(properties);
	}

	bool SnapshotGenerator::isEqual(const GeometryGenerator& other) const
	{
		const auto* o = dynamic_cast<const SnapshotGenerator*>(&other);
		// Entries are compared by position, so the same geometries in another order are not equal.
		// Two empty generators are.
		if (!o || o->m_entries.size() != m_entries.size())
			return false;
		for (size_t i = 0; i < m_entries.size(); ++i)
		{
			const auto& a = m_entries[i]->value();
			const auto& b = o->m_entries[i]->value();
			if (!(a.p_sourceComponent.value() == b.p_sourceComponent.value()) ||
				!(a.p_detectorComponent.value() == b.p_detectorComponent.value()))
				return false;
		}
		return true;
	}

	GeometryUtils::FullGeometryRepresentation SnapshotGenerator::computeFullGeometryRepresentationImpl(const SharedImageSet& set,
																									   int frame) const
	{
		const DetectorDataComponent* detector = DetectorDataComponent::get(set, frame);
		const SharedImage* image = set.get(frame);
		if (frame < 0 || !detector || !image)
			throw std::runtime_error("SnapshotGenerator: frame " + std::to_string(frame) +
									 " has no DetectorDataComponent to find its stored geometry by.");
		// With 3 stored geometries the indices 0 to 2 are valid; 3 or a negative one throws rather
		// than giving the frame another frame's geometry.
		const int k = detector->p_persistentIndexAndRange.value().x();
		if (k < 0 || size_t(k) >= m_entries.size())
			throw std::runtime_error("SnapshotGenerator: frame " + std::to_string(frame) + " has the persistent index " +
									 std::to_string(k) + ", but " + std::to_string(m_entries.size()) +
									 " geometries are stored.");
		const FullGeometryRepresentationWrapper& stored = m_entries[size_t(k)]->value();
		// Source and detector come from the snapshot, but the world descriptor is that of the
		// image in the given set.
		return GeometryUtils::FullGeometryRepresentation(stored.p_sourceComponent.value(), stored.p_detectorComponent.value(),
														 image->descriptorWorld());
	}
}
