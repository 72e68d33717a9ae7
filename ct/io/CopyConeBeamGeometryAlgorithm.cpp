/*
 * Overwrites the geometry of one cone-beam set with that of another by plain assignment of
 * metadata and components. compute finishes its checks before the first write, so a refused pair
 * leaves the target as it was. The geometry mode shared by both sets then picks the path: legacy
 * sets need a single assignment, while per-frame sets need the metadata and also the components
 * attached to the frames and to the set.
 */
#include "ct/io/CopyConeBeamGeometryAlgorithm.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/SourceDataComponent.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kCopyConeBeamGeometryAlgorithmCategory = "CT.CopyConeBeamGeometryAlgorithm";
	}

	CopyConeBeamGeometryAlgorithm::CopyConeBeamGeometryAlgorithm(SharedImageSet& source, SharedImageSet& target)
		: m_source(source)
		, m_target(target)
	{
	}

	CopyConeBeamGeometryAlgorithm::~CopyConeBeamGeometryAlgorithm() = default;

	bool CopyConeBeamGeometryAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		// Counting the whole list first refuses two X-ray sets that come with a third entry of
		// another kind.
		if (data.size() != 2)
			return false;
		const std::vector<SharedImageSet*> sets = data.getImages(Data::ImageSet, Data::XRay);
		if (sets.size() != 2 || !Utils::isConeBeamData(*sets[0]) || !Utils::isConeBeamData(*sets[1]) ||
			sets[0]->size() != sets[1]->size())
			return false;
		if (algorithm)
			*algorithm = new CopyConeBeamGeometryAlgorithm(*sets[0], *sets[1]);
		return true;
	}

	void CopyConeBeamGeometryAlgorithm::compute()
	{
		setStatus(Running);
		if (!Utils::isConeBeamData(m_source) || !Utils::isConeBeamData(m_target))
		{
			LOG_WARN(kCopyConeBeamGeometryAlgorithmCategory, "Both sets must be cone-beam data; nothing was copied.");
			setStatus(InvalidInput);
			return;
		}
		const ConeBeamMetadata& source = ConeBeamMetadata::get(m_source);
		ConeBeamMetadata& target = ConeBeamMetadata::get(m_target);
		// Once the modes are known to agree, asking the source alone is enough to choose the
		// branch below.
		if (source.usingLegacyGeometry() != target.usingLegacyGeometry())
		{
			LOG_WARN(kCopyConeBeamGeometryAlgorithmCategory, "Incompatible geometries. Please update the geometries to the new format.");
			setStatus(InvalidInput);
			return;
		}
		if (source.usingLegacyGeometry())
		{
			target.geometry() = source.geometry();
			setStatus(Success);
			return;
		}
		if (m_source.size() != m_target.size())
		{
			LOG_WARN(kCopyConeBeamGeometryAlgorithmCategory, "Input SharedImageSets have different frame counts: " << m_source.size() << " vs. "
																						<< m_target.size() << ".");
			setStatus(InvalidInput);
			return;
		}
		// This assignment does not reach the source and detector components, which are stored
		// apart from the metadata; the call after it brings those over.
		target = source;
		copyPerFrameGeometry();
		setStatus(Success);
	}

	void CopyConeBeamGeometryAlgorithm::copyPerFrameGeometry()
	{
		// Frames are paired by index, which relies on the equal counts checked in compute. Where
		// the source has no component, the target keeps whatever it had.
		for (int i = 0; i < m_source.size(); ++i)
		{
			if (const SourceDataComponent* s = SourceDataComponent::get(m_source, i))
				*SourceDataComponent::getOrCreate(m_target, i) = *s;
			if (const DetectorDataComponent* d = DetectorDataComponent::get(m_source, i))
				*DetectorDataComponent::getOrCreate(m_target, i) = *d;
		}
		if (const DetectorPropertiesDataComponent* p = DetectorPropertiesDataComponent::get(m_source))
			DetectorPropertiesDataComponent::getOrCreate(m_target) = *p;
	}
}
