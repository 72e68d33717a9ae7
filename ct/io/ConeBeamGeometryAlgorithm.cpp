#include "ct/io/ConeBeamGeometryAlgorithm.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	ConeBeamGeometryAlgorithm::ConeBeamGeometryAlgorithm(SharedImageSet& data)
		: m_data(&data)
	{
		// The catalogue only offers cone-beam data; another caller's set without metadata leaves an algorithm
		// without geometry, whose configure and configuration then do nothing but the "matrices" text.
		if (ConeBeamMetadata* metadata = data.components().get<ConeBeamMetadata>())
			m_geometry = &metadata->geometry();
		else
			LOG_ERROR("CT.ConeBeamGeometryAlgorithm", "The projections carry no cone-beam metadata: there is no geometry to edit.");
	}

	ConeBeamGeometryAlgorithm::ConeBeamGeometryAlgorithm(ConeBeamGeometry* geometry)
		: m_geometry(geometry)
	{
	}

	ConeBeamGeometryAlgorithm::ConeBeamGeometryAlgorithm(ConeBeamGeometry& geometry)
		: ConeBeamGeometryAlgorithm(&geometry)
	{
	}

	ConeBeamGeometryAlgorithm::~ConeBeamGeometryAlgorithm() = default;

	SharedImageSet* ConeBeamGeometryAlgorithm::fittingSet(const DataList& data)
	{
		if (data.size() != 1)
			return nullptr;
		SharedImageSet* set = data.getImage(Data::ImageSet, Data::XRay);
		if (!set)
			set = data.getImage(Data::Image2D, Data::XRay);
		return set && Utils::isConeBeamData(*set) ? set : nullptr;
	}

	bool ConeBeamGeometryAlgorithm::isCompatible(const DataList& data) { return fittingSet(data) != nullptr; }

	ConeBeamGeometryAlgorithm* ConeBeamGeometryAlgorithm::create(const DataList& data)
	{
		SharedImageSet* set = fittingSet(data);
		return set ? new ConeBeamGeometryAlgorithm(*set) : nullptr;
	}

	std::optional<std::vector<Eigen::Vector2i>> ConeBeamGeometryAlgorithm::outputFrameSizes() const
	{
		return m_data ? Utils::frameSizes(*m_data) : std::nullopt;
	}

	void ConeBeamGeometryAlgorithm::configure(const Properties* properties)
	{
		if (!properties || !m_geometry)
			return;
		m_geometry->configure(properties);
		if (!m_data)
			return;
		if (!properties->contains("matrices") || !properties->param("matrices", m_matrices) || m_matrices.empty())
			return;
		loadMatrices();
		// The keys of this configuration win over what the file set.
		m_geometry->configure(properties);
	}

	void ConeBeamGeometryAlgorithm::loadMatrices()
	{
		// A failed load is reported by the loader and leaves the geometry as it was; the configuration goes on.
		ProjectionMatrixIoAlgorithm loader(m_geometry);
		const SharedImage* first = m_data->empty() ? nullptr : m_data->get(0);
		loader.p_width = first ? first->descriptor().width : 0;
		loader.p_height = first ? first->descriptor().height : 0;
		loader.p_frames = m_data->size();
		loader.p_mode = ProjectionMatrixIoAlgorithm::Load;
		loader.p_path = Filesystem::Path(m_matrices);
		loader.compute();
	}

	void ConeBeamGeometryAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		if (m_geometry)
			m_geometry->configuration(properties);
		properties->setParam("matrices", m_matrices);
	}
}
