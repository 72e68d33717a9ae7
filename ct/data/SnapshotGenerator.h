#pragma once

#include "ct/data/FullGeometryRepresentationWrapper.h"
#include "ct/data/GeometryGenerator.h"

#include "host/core/SubProperty.h"

#include <memory>
#include <vector>

namespace Ostrelan::CT
{
	/// Freezes the per-frame geometry of a set and hands it back unchanged; frames find their stored
	/// geometry by persistent index ("storedGeometry-" and the index).
	class SnapshotGenerator : public GeometryGenerator
	{
	public:
		using Entry = SubProperty<FullGeometryRepresentationWrapper>;

		SnapshotGenerator() = default;
		/// Captures every frame; a frame without source or detector component is stored with defaults
		/// and reported.
		explicit SnapshotGenerator(const SharedImageSet& set);
		SnapshotGenerator(const SnapshotGenerator& other);
		SnapshotGenerator& operator=(const SnapshotGenerator& other);
		~SnapshotGenerator() override;

		std::unique_ptr<GeometryGenerator> clone() const override;
		std::string id() const override { return "SnapshotGenerator"; }
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		int numStoredGeometries() const { return int(m_entries.size()); }
		const FullGeometryRepresentationWrapper& storedGeometry(int i) const { return m_entries[size_t(i)]->value(); }
		FullGeometryRepresentationWrapper& storedGeometry(int i) { return m_entries[size_t(i)]->value(); }

	protected:
		bool isEqual(const GeometryGenerator& other) const override;

	private:
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set,
																						int frame) const override;
		Entry& appendEntry(const FullGeometryRepresentationWrapper& wrapper);

		std::vector<std::unique_ptr<Entry>> m_entries;
	};
}
