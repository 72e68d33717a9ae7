/*
 * Holds the parts of the relative generator template that do not depend on its base class, which
 * keeps the metadata, snapshot and registry headers out of the template's header.
 */
#include "ct/data/RelativeGeneratorMixin.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/SnapshotGenerator.h"
#include "ct/registry/Registries.h"

#include "host/lib/SharedImageSet.h"

#include <stdexcept>

namespace Ostrelan::CT::detail
{
	std::unique_ptr<GeometryGenerator> initialWrappedGenerator(const SharedImageSet& set)
	{
		// The selected entry may be absent or empty; both cases fall through to the snapshot.
		// Cloning keeps later changes away from the set's own generator.
		if (const ConeBeamMetadata* metadata = set.components().get<ConeBeamMetadata>())
			if (const ConeBeamMetadata::GeneratorEntry* selected = metadata->selectedGenerator(); selected && *selected)
				return (*selected)->clone();
		return std::make_unique<SnapshotGenerator>(set);
	}

	std::unique_ptr<GeometryGenerator> createGeneratorById(const std::string& id)
	{
		return Singleton<GeometryGeneratorFactory>::instance().create(id, std::nullopt);
	}

	void throwMissingWrappedGenerator(const std::string& kind)
	{
		throw std::runtime_error(kind + " has no wrapped generator to compute the frame geometry from.");
	}
}
